#pragma once

#include "site/failure.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct NamedValue {
  std::string name;
  std::string value;
};

// Everything an account carries beyond first name, last name, e-mail, user name and password.
struct AccountFields {
  std::vector<NamedValue> fields;        // user fields by their wire name: auth, idnumber, city, ...
  std::vector<NamedValue> customFields;  // custom profile fields by short name
  std::vector<NamedValue> preferences;   // user preferences
};

// Whether the site is to generate the account's password, or to get none: left alone (automatic), an
// empty password is handled by the sign-in method.
enum class PasswordChoice { automatic, create, none };

// The user fields an operator may set besides the five, in the order the form sends them: the order
// in which core_user_create_users describes an account, so a form is the same whatever order the
// options came in.
inline constexpr std::array<std::string_view, 21> kFieldNames = {
    "auth",
    "maildisplay",
    "city",
    "country",
    "timezone",
    "description",
    "firstnamephonetic",
    "lastnamephonetic",
    "middlename",
    "alternatename",
    "interests",
    "idnumber",
    "institution",
    "department",
    "phone1",
    "phone2",
    "address",
    "lang",
    "calendartype",
    "theme",
    "mailformat",
};

// The most characters the site's database column of a field holds. A longer value is not refused by
// the web service but by the database, as "Error writing to database" (dmlwriteexception), which
// names neither the field nor, in a call of several accounts, the account. Read from the Moodle 4.5
// and 5.0 sites' PostgreSQL (information_schema.columns of mdl_user), the same on both: varchar(n)
// of these sizes; description is text, interests become tags, maildisplay and mailformat are numbers.
// varchar(n) counts characters, not bytes: on the sites' UTF8 database 20 "æ" (40 bytes) go into a
// varchar(20), 21 do not ("value too long for type character varying(20)"), as in MySQL's utf8mb4.
struct ColumnLimit {
  std::string_view field;
  std::size_t characters;
};
inline constexpr std::array<ColumnLimit, 21> kColumnLimits = {{
    {"username", 100},
    {"email", 100},
    {"firstname", 100},
    {"lastname", 100},
    {"auth", 20},
    {"idnumber", 255},
    {"institution", 255},
    {"department", 255},
    {"phone1", 20},
    {"phone2", 20},
    {"address", 255},
    {"city", 120},
    {"country", 2},
    {"lang", 30},
    {"calendartype", 30},
    {"theme", 50},
    {"timezone", 100},
    {"firstnamephonetic", 255},
    {"lastnamephonetic", 255},
    {"middlename", 255},
    {"alternatename", 255},
}};
// A preference's name (mdl_user_preferences.name, varchar(255) on both). Its value is a varchar(1333)
// on 4.5 and text on 5.0: a longer value is left for a 4.5 site to refuse, as a 5.0 site takes it.
inline constexpr std::size_t kPreferenceNameLimit = 255;

// Refuses a value longer than the site's column for `field` holds (kColumnLimits; nothing for a
// field without a limit there), naming the field and both lengths, never the value.
Result<void> checkLength(std::string_view field, std::string_view value);

struct AccountDetails;
// checkLength for each value of `account`, and the preferences' names: the first too long.
Result<void> checkLengths(const AccountDetails& account);

// The preference that makes the account change its password at its first sign-in.
inline constexpr std::string_view kForcePasswordChange = "auth_forcepasswordchange";

// The valid field names, separated by `separator` (", " for a message, " " for the completion).
std::string fieldNameList(std::string_view separator);

// Why a name among the account's user fields cannot be sent as one; the front end that took the
// fields words it in its own terms.
enum class FieldNameFault {
  password,        // the password, which has a way of its own and never goes through a field
  createPassword,  // createpassword, which is asked for in a way of its own too
  basic,           // one of the other basic values: firstname, lastname, email, username
  unknown,         // a name outside kFieldNames: the site would refuse it only with a bare "Invalid
                   // parameter value detected"
};

struct MisnamedField {
  FieldNameFault fault;
  std::string name;
};

// The first user field whose name cannot be sent as one.
std::optional<MisnamedField> misnamedField(const AccountFields& fields);

// Refuses the values the site would take in silence or refuse tersely: an empty auth (refused as
// "Invalid authentication type: ") and a country that is not a code of two capital letters (taken,
// and stored as no country at all). The rest are the site's to judge. The texts name no way of
// giving the value: they hold for the command line and the accounts file alike.
Result<void> checkFieldValues(const AccountFields& fields);

// The account's three lists of named values.
enum class FieldList { fields, customFields, preferences };

struct RepeatedField {
  FieldList list;
  std::string name;
};

// The first name given twice in one of the three lists, the user fields first.
std::optional<RepeatedField> repeatedField(const AccountFields& fields);

// The form's parameters for `fields` of account `index`, each starting with "&": the user fields in
// kFieldNames' order, then the custom profile fields, then the preferences, each list numbered from
// 0 in the order given; names and values query-encoded. Empty when `fields` is.
std::string fieldsForm(std::size_t index, const AccountFields& fields);

// What the site does with an account's password, by its sign-in method (its `auth`).
enum class PasswordKeeper {
  site,       // it wants a password, given or generated (createpassword), and refuses an account with neither
  elsewhere,  // the account signs in elsewhere (a directory, a single sign-on): it needs neither
  refused,    // core_user_create_users makes no account of this method ("Invalid authentication type")
  unknown,    // not a standard method of Moodle 4.5 or 5.0: an add-on, or none the site has
};

struct AuthMethod {
  std::string_view name;
  PasswordKeeper keeper;
};

// The standard sign-in methods of Moodle 4.5 and 5.0 as their sites were seen to treat them, whether
// the method is enabled on the site or not. 5.0 no longer ships cas and mnet and refuses them like
// any method it lacks; they stay for 4.5 and for sites that add them back. nologin and lti accounts
// keep no password given to them, only a generated one, but are refused with neither.
inline constexpr std::array<AuthMethod, 12> kAuthMethods = {{
    {"cas", PasswordKeeper::elsewhere},
    {"db", PasswordKeeper::elsewhere},
    {"email", PasswordKeeper::site},
    {"ldap", PasswordKeeper::elsewhere},
    {"lti", PasswordKeeper::site},
    {"manual", PasswordKeeper::site},
    {"mnet", PasswordKeeper::refused},
    {"nologin", PasswordKeeper::site},
    {"none", PasswordKeeper::site},
    {"oauth2", PasswordKeeper::elsewhere},
    {"shibboleth", PasswordKeeper::elsewhere},
    {"webservice", PasswordKeeper::refused},
}};

// `auth` as the table knows it; an empty one is the site's default, manual.
PasswordKeeper passwordKeeper(std::string_view auth);

// The account's auth among `fields`: empty when none is given.
std::string_view authOf(const AccountFields& fields);

// What goes in the form for the password.
enum class PasswordParameter { password, createPassword, neither };

// A password given is sent, whatever the choice (the front end refuses a choice that contradicts
// it). An empty one asks the site to generate one (createpassword=1) only for an account whose method
// wants one: for one that signs in elsewhere a generated password would be mailed, useless, and
// forced to change at first sign-in; for an add-on method nothing is known, so neither is sent and the
// site says when it wants one. A choice other than automatic decides instead.
PasswordParameter passwordParameter(std::string_view auth, bool hasPassword, PasswordChoice choice);

// What the site refuses in an e-mail address beside a missing "@" (which the front ends name in their
// own words), as Moodle 4.5 and 5.0 were seen to refuse it: a blank, nothing before the "@", or no dot
// after it ("a@b"). Empty when none of these holds.
std::string addressFault(std::string_view email);

// Whether a user name holds a blank, which the site refuses whatever it allows in user names.
bool usernameHoldsBlank(std::string_view username);

// The characters of a user name beyond those a site takes by default (lower-case a to z, digits and
// _ - . @), each once, in order: a site takes them only with "Allow extended characters in
// usernames" on. Empty when there are none.
std::string unusualUsernameCharacters(std::string_view username);
