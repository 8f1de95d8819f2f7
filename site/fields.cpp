#include "site/fields.h"

#include "site/query.h"
#include "site/request.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

namespace {

// The values that have flags of their own; --field would set them a second way.
struct OwnFlag {
  std::string_view field;
  std::string_view flag;
};
constexpr OwnFlag kBasicFlags[] = {
    {"firstname", "--first-name"},
    {"lastname", "--last-name"},
    {"email", "--email"},
    {"username", "--username"},
};
// Fields and preferences that --field and --preference can set besides their own flag.
constexpr OwnFlag kShortcuts[] = {
    {"auth", "--auth"},
    {"idnumber", "--idnumber"},
    {kForcePasswordChange, "--force-password-change"},
};

std::string_view ownFlag(std::span<const OwnFlag> flags, std::string_view field) {
  const auto found = std::find_if(flags.begin(), flags.end(), [&](const OwnFlag& f) { return f.field == field; });
  return found == flags.end() ? std::string_view() : found->flag;
}

std::size_t fieldRank(std::string_view name) {
  return static_cast<std::size_t>(std::find(kFieldNames.begin(), kFieldNames.end(), name) - kFieldNames.begin());
}

Result<void> checkFieldName(std::string_view name) {
  if (name == "password") {
    return fail(
        "--field password is not accepted: a command line is visible to every user of the machine; use "
        "MOODLE_PASSWORD or --password-file");
  }
  if (name == "createpassword") {
    return fail("--field createpassword is not accepted: use --create-password to have the site generate the password");
  }
  if (const std::string_view flag = ownFlag(kBasicFlags, name); !flag.empty()) {
    return fail("--field " + std::string(name) + " is not accepted: use " + std::string(flag));
  }
  if (fieldRank(name) == kFieldNames.size()) {
    return fail("unknown field " + std::string(name) + " for --field; the fields are: " + fieldNameList(", "));
  }
  return {};
}

bool isCountryCode(std::string_view value) {
  return value.size() == 2 && std::all_of(value.begin(), value.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The values the site refuses without naming them, or takes and drops.
Result<void> checkFieldValue(const NamedValue& field) {
  if (field.name == "auth" && field.value.empty()) {
    return fail("the field auth is empty: give a sign-in method such as manual or ldap, or leave auth out");
  }
  if (field.name == "country" && !field.value.empty() && !isCountryCode(field.value)) {
    return fail("the country " + field.value +
                " is not a code of two capital letters (FR, DE, GB, ...): the site would store no country");
  }
  return {};
}

// Characters as the database counts them: every byte but UTF-8's continuation bytes starts one.
std::size_t characterCount(std::string_view value) {
  return static_cast<std::size_t>(
      std::count_if(value.begin(), value.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// `what` names the value, never quoting it.
Result<void> checkLimit(const std::string& what, std::string_view value, std::size_t limit) {
  const std::size_t length = characterCount(value);
  if (length <= limit) return {};
  return fail(what + " has " + std::to_string(length) + " characters, and the site's column for it holds " +
              std::to_string(limit) + ": the site would refuse the account with \"Error writing to database\"");
}

// The first name that `values` holds twice.
std::optional<std::string_view> repeatedName(const std::vector<NamedValue>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (values[i].name == values[j].name) return values[i].name;
    }
  }
  return std::nullopt;
}

// `shortcut` is the name's own flag, when it has one besides `flag`.
std::string twiceText(std::string_view what, std::string_view name, std::string_view flag, std::string_view shortcut) {
  std::string text = std::string(what) + " " + std::string(name) + " is given twice";
  if (!shortcut.empty()) text += " (" + std::string(shortcut) + " and " + std::string(flag) + " set the same one)";
  return text + ": give it once";
}

void appendPairs(std::string& form, std::string_view prefix, std::string_view list,
                 const std::vector<NamedValue>& values) {
  for (std::size_t k = 0; k < values.size(); ++k) {
    const std::string item = std::string(prefix) + "[" + std::string(list) + "][" + std::to_string(k) + "]";
    form += "&" + item + "[type]=" + queryEncode(values[k].name);
    form += "&" + item + "[value]=" + queryEncode(values[k].value);
  }
}

}  // namespace

std::string fieldNameList(std::string_view separator) {
  std::string list;
  for (const std::string_view name : kFieldNames) {
    if (!list.empty()) list += separator;
    list += name;
  }
  return list;
}

Result<NamedValue> parseNamedValue(std::string_view text, std::string_view flag) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return fail(std::string(flag) + " takes NAME=VALUE, and no = was given");
  if (equals == 0) return fail(std::string(flag) + " takes NAME=VALUE, and the NAME before the = is empty");
  return NamedValue{std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

Result<void> checkLength(std::string_view field, std::string_view value) {
  const auto limit = std::find_if(kColumnLimits.begin(), kColumnLimits.end(),
                                  [&](const ColumnLimit& column) { return column.field == field; });
  if (limit == kColumnLimits.end()) return {};
  return checkLimit("the value of " + std::string(field), value, limit->characters);
}

Result<void> checkLengths(const AccountDetails& account) {
  for (const auto& [field, value] :
       {std::pair{"username", &account.username}, std::pair{"email", &account.email},
        std::pair{"firstname", &account.firstName}, std::pair{"lastname", &account.lastName}}) {
    if (Result<void> checked = checkLength(field, *value); !checked) return checked;
  }
  for (const NamedValue& field : account.extra.fields) {
    if (Result<void> checked = checkLength(field.name, field.value); !checked) return checked;
  }
  for (const NamedValue& preference : account.extra.preferences) {
    if (Result<void> checked = checkLimit("the name of a preference", preference.name, kPreferenceNameLimit); !checked)
      return checked;
  }
  return {};
}

Result<void> checkFields(const AccountFields& fields) {
  for (const NamedValue& field : fields.fields) {
    if (Result<void> checked = checkFieldName(field.name); !checked) return checked;
  }
  for (const NamedValue& field : fields.fields) {
    if (Result<void> checked = checkFieldValue(field); !checked) return checked;
  }
  if (const auto name = repeatedName(fields.fields)) {
    return fail(twiceText("the field", *name, "--field", ownFlag(kShortcuts, *name)));
  }
  if (const auto name = repeatedName(fields.customFields)) {
    return fail(twiceText("the profile field", *name, "--profile-field", {}));
  }
  if (const auto name = repeatedName(fields.preferences)) {
    return fail(twiceText("the preference", *name, "--preference", ownFlag(kShortcuts, *name)));
  }
  return {};
}

std::string fieldsForm(std::size_t index, const AccountFields& fields) {
  const std::string prefix = "users[" + std::to_string(index) + "]";
  std::vector<const NamedValue*> ordered;
  ordered.reserve(fields.fields.size());
  for (const NamedValue& field : fields.fields) ordered.push_back(&field);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const NamedValue* a, const NamedValue* b) { return fieldRank(a->name) < fieldRank(b->name); });
  std::string form;
  for (const NamedValue* field : ordered) {
    form += "&" + prefix + "[" + queryEncode(field->name) + "]=" + queryEncode(field->value);
  }
  appendPairs(form, prefix, "customfields", fields.customFields);
  appendPairs(form, prefix, "preferences", fields.preferences);
  return form;
}

PasswordKeeper passwordKeeper(std::string_view auth) {
  if (auth.empty()) auth = "manual";
  const auto found = std::find_if(kAuthMethods.begin(), kAuthMethods.end(),
                                  [&](const AuthMethod& method) { return method.name == auth; });
  return found == kAuthMethods.end() ? PasswordKeeper::unknown : found->keeper;
}

std::string_view authOf(const AccountFields& fields) {
  const auto found = std::find_if(fields.fields.begin(), fields.fields.end(),
                                  [](const NamedValue& field) { return field.name == "auth"; });
  return found == fields.fields.end() ? std::string_view() : std::string_view(found->value);
}

Result<PasswordChoice> passwordChoice(bool createPassword, bool noPassword) {
  if (createPassword && noPassword) return fail("--create-password and --no-password contradict each other: give one");
  if (createPassword) return PasswordChoice::create;
  if (noPassword) return PasswordChoice::none;
  return PasswordChoice::automatic;
}

Result<PasswordParameter> passwordParameter(std::string_view auth, bool hasPassword, PasswordChoice choice) {
  if (hasPassword) {
    if (choice == PasswordChoice::create) return fail("--create-password is not accepted together with a password");
    if (choice == PasswordChoice::none) return fail("--no-password is not accepted together with a password");
    return PasswordParameter::password;
  }
  if (choice == PasswordChoice::create) return PasswordParameter::createPassword;
  if (choice == PasswordChoice::none) return PasswordParameter::neither;
  return passwordKeeper(auth) == PasswordKeeper::site ? PasswordParameter::createPassword : PasswordParameter::neither;
}
