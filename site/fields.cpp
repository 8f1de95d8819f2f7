/*
 * Checks the named values given for a new account and turns them into form parameters, working
 * from the constant tables in the header. The checks report the first fault they meet and change
 * nothing, so their results depend on the arguments alone. fieldsForm does no checking: a misnamed
 * or repeated field would still go into the form, so misnamedField, repeatedField and the value
 * checks belong before it. For the password, authOf finds the sign-in method, passwordKeeper looks
 * it up and passwordParameter decides what is sent. The last functions examine e-mail addresses
 * and user names byte by byte.
 */
#include "site/fields.h"

#include "site/query.h"
#include "site/request.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <utility>

namespace {

// The basic values besides the password, which a field would set a second way.
constexpr std::string_view kBasicNames[] = {"firstname", "lastname", "email", "username"};

// A name outside the table gets the rank one past the end, 21. nameFault reads that as unknown,
// and fieldsForm sorts such a name last.
std::size_t fieldRank(std::string_view name) {
  return static_cast<std::size_t>(std::find(kFieldNames.begin(), kFieldNames.end(), name) - kFieldNames.begin());
}

// The special names are tested before the table: none of them is in kFieldNames, so testing that
// first would report password or email as merely unknown.
std::optional<FieldNameFault> nameFault(std::string_view name) {
  if (name == "password") return FieldNameFault::password;
  if (name == "createpassword") return FieldNameFault::createPassword;
  if (std::find(std::begin(kBasicNames), std::end(kBasicNames), name) != std::end(kBasicNames))
    return FieldNameFault::basic;
  if (fieldRank(name) == kFieldNames.size()) return FieldNameFault::unknown;
  return std::nullopt;
}

// Compares plain char ranges, so no locale plays a part: "FR" passes, "fr" and "FRA" do not.
bool isCountryCode(std::string_view value) {
  return value.size() == 2 && std::all_of(value.begin(), value.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The values the site refuses without naming them, or takes and drops.
Result<void> checkFieldValue(const NamedValue& field) {
  // An auth that is present but empty is refused here, although passwordKeeper reads an empty
  // method as manual: there, empty stands for a field that was left out.
  if (field.name == "auth" && field.value.empty()) {
    return fail("the field auth is empty: give a sign-in method such as manual or ldap, or leave auth out");
  }
  // An empty country passes, as it asks for none.
  if (field.name == "country" && !field.value.empty() && !isCountryCode(field.value)) {
    return fail("the country " + field.value +
                " is not a code of two capital letters (FR, DE, GB, ...): the site would store no country");
  }
  return {};
}

// Characters as the database counts them: every byte but UTF-8's continuation bytes starts one.
std::size_t characterCount(std::string_view value) {
  // The cast keeps the mask independent of whether char is signed. For "æ", bytes C3 A6, C3 masks
  // to C0 and counts, A6 masks to 80 and does not: one character.
  return static_cast<std::size_t>(
      std::count_if(value.begin(), value.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// `what` names the value, never quoting it.
Result<void> checkLimit(const std::string& what, std::string_view value, std::size_t limit) {
  const std::size_t length = characterCount(value);
  // A value of exactly the limit passes: 20 characters fit a limit of 20, 21 do not.
  if (length <= limit) return {};
  return fail(what + " has " + std::to_string(length) + " characters, and the site's column for it holds " +
              std::to_string(limit) + ": the site would refuse the account with \"Error writing to database\"");
}

// The first name that `values` holds twice.
std::optional<std::string> repeatedName(const std::vector<NamedValue>& values) {
  // Compares each name with those before it, so the earliest second occurrence wins: a, b, b, a
  // gives b. The cost is quadratic in the length of the list.
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (values[i].name == values[j].name) return values[i].name;
    }
  }
  return std::nullopt;
}

// Sends one value as two parameters sharing an index. With prefix users[0] and list preferences,
// the first gives &users[0][preferences][0][type]=name&users[0][preferences][0][value]=value. The
// brackets stay as they are; just the name and the value are encoded.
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

// List order decides, not the kind of fault: an unknown name ahead of password is the one
// reported. The name is copied, so the result may outlive `fields`.
std::optional<MisnamedField> misnamedField(const AccountFields& fields) {
  for (const NamedValue& field : fields.fields) {
    if (const std::optional<FieldNameFault> fault = nameFault(field.name)) return MisnamedField{*fault, field.name};
  }
  return std::nullopt;
}

Result<void> checkLength(std::string_view field, std::string_view value) {
  const auto limit = std::find_if(kColumnLimits.begin(), kColumnLimits.end(),
                                  [&](const ColumnLimit& column) { return column.field == field; });
  // A field without a row, such as description, passes at any length.
  if (limit == kColumnLimits.end()) return {};
  return checkLimit("the value of " + std::string(field), value, limit->characters);
}

Result<void> checkLengths(const AccountDetails& account) {
  // The pairs hold pointers so that the account's strings are not copied into the list.
  for (const auto& [field, value] :
       {std::pair{"username", &account.username}, std::pair{"email", &account.email},
        std::pair{"firstname", &account.firstName}, std::pair{"lastname", &account.lastName}}) {
    if (Result<void> checked = checkLength(field, *value); !checked) return checked;
  }
  for (const NamedValue& field : account.extra.fields) {
    if (Result<void> checked = checkLength(field.name, field.value); !checked) return checked;
  }
  // Here the name is measured and not the value, whose limit differs between site versions. Custom
  // profile fields are not measured at all.
  for (const NamedValue& preference : account.extra.preferences) {
    if (Result<void> checked = checkLimit("the name of a preference", preference.name, kPreferenceNameLimit); !checked)
      return checked;
  }
  return {};
}

Result<void> checkFieldValues(const AccountFields& fields) {
  for (const NamedValue& field : fields.fields) {
    if (Result<void> checked = checkFieldValue(field); !checked) return checked;
  }
  return {};
}

// Each list is searched by itself, so the same name in two different lists is no repeat.
std::optional<RepeatedField> repeatedField(const AccountFields& fields) {
  for (const auto& [list, values] :
       {std::pair{FieldList::fields, &fields.fields}, std::pair{FieldList::customFields, &fields.customFields},
        std::pair{FieldList::preferences, &fields.preferences}}) {
    if (std::optional<std::string> name = repeatedName(*values)) return RepeatedField{list, std::move(*name)};
  }
  return std::nullopt;
}

std::string fieldsForm(std::size_t index, const AccountFields& fields) {
  const std::string prefix = "users[" + std::to_string(index) + "]";
  // Sorting pointers leaves the caller's list untouched and copies no strings.
  std::vector<const NamedValue*> ordered;
  ordered.reserve(fields.fields.size());
  for (const NamedValue& field : fields.fields) ordered.push_back(&field);
  // The sort must be stable: fields of equal rank, such as repeated names, then keep the order
  // given, and the same input yields the same form.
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
  // Changes just the local view, so an account without auth is looked up as manual, which the site
  // keeps a password for.
  if (auth.empty()) auth = "manual";
  const auto found = std::find_if(kAuthMethods.begin(), kAuthMethods.end(),
                                  [&](const AuthMethod& method) { return method.name == auth; });
  // The match is exact: "LDAP" is not "ldap" and comes out as unknown.
  return found == kAuthMethods.end() ? PasswordKeeper::unknown : found->keeper;
}

// The view points into `fields` and must not outlive it or a change to it. When auth occurs twice,
// the first one counts.
std::string_view authOf(const AccountFields& fields) {
  const auto found = std::find_if(fields.fields.begin(), fields.fields.end(),
                                  [](const NamedValue& field) { return field.name == "auth"; });
  return found == fields.fields.end() ? std::string_view() : std::string_view(found->value);
}

// The order of the tests is the precedence: a given password, then an explicit choice, then the
// method. With no password and the automatic choice, manual leads to createPassword, while ldap
// and an unknown method lead to neither.
PasswordParameter passwordParameter(std::string_view auth, bool hasPassword, PasswordChoice choice) {
  if (hasPassword) return PasswordParameter::password;
  if (choice == PasswordChoice::create) return PasswordParameter::createPassword;
  if (choice == PasswordChoice::none) return PasswordParameter::neither;
  return passwordKeeper(auth) == PasswordKeeper::site ? PasswordParameter::createPassword : PasswordParameter::neither;
}

std::string addressFault(std::string_view email) {
  if (email.find_first_of(" \t") != std::string_view::npos) return "the e-mail address holds a blank";
  const std::size_t at = email.rfind('@');
  if (at == std::string_view::npos) return {};
  if (at == 0) return "the e-mail address has nothing before the @";
  // For "a@" this starts exactly at the end, which substr allows: the domain is empty and fails
  // the dot test below.
  const std::string_view domain = email.substr(at + 1);
  // The dot must lie inside: "b", ".org" and "org." fail, "b.org" passes.
  if (domain.find('.') == std::string_view::npos || domain.starts_with('.') || domain.ends_with('.')) {
    return "the e-mail address has no dot within the part after the @ (it needs a domain such as example.org)";
  }
  return {};
}

bool usernameHoldsBlank(std::string_view username) { return username.find(' ') != std::string_view::npos; }

// Walks whole UTF-8 characters, so that a multi-byte letter is reported in one piece. "Jörg J"
// gives "Jö ": J, ö and the space are unusual, and the second J is already listed.
std::string unusualUsernameCharacters(std::string_view username) {
  std::string unusual;
  for (std::size_t i = 0; i < username.size();) {
    const auto byte = static_cast<unsigned char>(username[i]);
    // One UTF-8 character: its lead byte and the continuation bytes after it.
    std::size_t length = 1;
    while (i + length < username.size() && (static_cast<unsigned char>(username[i + length]) & 0xC0) == 0x80) ++length;
    const std::string_view character = username.substr(i, length);
    // Advances before the tests, by at least one byte, which is what ends the loop.
    i += length;
    // The length test keeps a usual letter followed by stray continuation bytes from passing as
    // usual.
    const bool usual = length == 1 && ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '_' ||
                                       byte == '-' || byte == '.' || byte == '@');
    if (!usual && unusual.find(character) == std::string::npos) unusual += character;
  }
  return unusual;
}
