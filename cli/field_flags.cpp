/*
 * Turns the account's further fields and the password flags into values, or into a refusal worded
 * with the flags the user typed. Names, values and repeats are judged by misnamedField,
 * checkFieldValues and repeatedField; the code here orders those checks and words the misnamed and
 * repeated cases, looking up a name's own flag in two constant tables. No state is kept between
 * calls.
 */
#include "cli/field_flags.h"

#include "cli/input_names.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>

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

// Gives an empty view when the table has no such field, which callers test to leave the shortcut
// out. A found flag views a string literal, so it stays valid after the call.
std::string_view ownFlag(std::span<const OwnFlag> flags, std::string_view field) {
  const auto found = std::find_if(flags.begin(), flags.end(), [&](const OwnFlag& f) { return f.field == field; });
  return found == flags.end() ? std::string_view() : found->flag;
}

std::string misnamedText(const MisnamedField& field) {
  switch (field.fault) {
    case FieldNameFault::password:
      return "--field password is not accepted: a command line is visible to every user of the machine; use " +
             std::string(kCommandLineNames.password);
    case FieldNameFault::createPassword:
      return "--field createpassword is not accepted: use " + std::string(kCommandLineNames.createPassword) +
             " to have the site generate the password";
    // A name reported as basic needs its row in kBasicFlags: without one, ownFlag gives an empty
    // view and the sentence ends after "use".
    case FieldNameFault::basic:
      return "--field " + field.name + " is not accepted: use " + std::string(ownFlag(kBasicFlags, field.name));
    case FieldNameFault::unknown:
      break;
  }
  return "unknown field " + field.name + " for --field; the fields are: " + fieldNameList(", ");
}

// The flag that sets the list's values, and the name's own flag when it has one besides.
std::string twiceText(const RepeatedField& repeated) {
  std::string_view what = "the field", flag = "--field";
  if (repeated.list == FieldList::customFields) {
    what = "the profile field";
    flag = "--profile-field";
  } else if (repeated.list == FieldList::preferences) {
    what = "the preference";
    flag = "--preference";
  }
  // Profile fields skip the lookup, as no shortcut sets one: a repeated profile field "idnumber"
  // has nothing to do with --idnumber. For the field "idnumber" the text gains "(--idnumber and
  // --field set the same one)".
  const std::string_view shortcut =
      repeated.list == FieldList::customFields ? std::string_view() : ownFlag(kShortcuts, repeated.name);
  std::string text = std::string(what) + " " + repeated.name + " is given twice";
  if (!shortcut.empty()) text += " (" + std::string(shortcut) + " and " + std::string(flag) + " set the same one)";
  return text + ": give it once";
}

}  // namespace

Result<NamedValue> parseNamedValue(std::string_view text, std::string_view flag) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return fail(std::string(flag) + " takes NAME=VALUE, and no = was given");
  if (equals == 0) return fail(std::string(flag) + " takes NAME=VALUE, and the NAME before the = is empty");
  // "city=a=b" gives "city" and "a=b". For "city=" the second substr starts exactly at the end of
  // the text, which is allowed and yields an empty value.
  return NamedValue{std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

Result<void> checkFieldFlags(const AccountFields& fields) {
  // The first fault found ends the check, so a name both misnamed and repeated is reported as
  // misnamed.
  if (const std::optional<MisnamedField> misnamed = misnamedField(fields)) return fail(misnamedText(*misnamed));
  if (Result<void> checked = checkFieldValues(fields); !checked) return checked;
  if (const std::optional<RepeatedField> repeated = repeatedField(fields)) return fail(twiceText(*repeated));
  return {};
}

Result<PasswordChoice> passwordChoice(bool createPassword, bool noPassword) {
  if (createPassword && noPassword) return fail("--create-password and --no-password contradict each other: give one");
  if (createPassword) return PasswordChoice::create;
  if (noPassword) return PasswordChoice::none;
  return PasswordChoice::automatic;
}

Result<void> checkPasswordChoice(bool hasPassword, PasswordChoice choice) {
  // With no password given, every choice passes; with one, only automatic does.
  if (!hasPassword) return {};
  if (choice == PasswordChoice::create) return fail("--create-password is not accepted together with a password");
  if (choice == PasswordChoice::none) return fail("--no-password is not accepted together with a password");
  return {};
}

std::string defaultFaultText(FieldList list, std::string_view name, std::string_view reason) {
  std::string_view what = "field", flag = "--field";
  if (list == FieldList::customFields) {
    what = "profile field";
    flag = "--profile-field";
  } else if (list == FieldList::preferences) {
    what = "preference";
    flag = "--preference";
  }
  // The caller does not say which flag was typed, so both are named: the field "auth" gives
  // "--auth or --field auth".
  const std::string_view shortcut = list == FieldList::customFields ? std::string_view() : ownFlag(kShortcuts, name);
  std::string given = shortcut.empty() ? std::string(flag) + " " + std::string(name)
                                       : std::string(shortcut) + " or " + std::string(flag) + " " + std::string(name);
  // Without a name the text built above would be the flag and a trailing space, so the flag alone
  // replaces it: "the default field that --field gives every row".
  if (name.empty()) given = flag;
  return "the default " + std::string(what) + (name.empty() ? "" : " " + std::string(name)) + " that " + given +
         " gives every row of --accounts cannot be a cell of the file: " + std::string(reason);
}
