#include "site/fields.h"

#include "site/request.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// The refusal's text, or "" when `result` holds a value.
template <typename T>
std::string refusal(const Result<T>& result) {
  return result ? std::string() : result.error().text;
}

TEST(ParseNamedValue, SplitsAtTheFirstEqualsSign) {
  struct Case {
    std::string_view text, name, value, refused;
  };
  const Case cases[] = {
      {"city=Lyon", "city", "Lyon", ""},
      {"description=a=b=c", "description", "a=b=c", ""},
      {"phone1=", "phone1", "", ""},
      {"costcentre= CC 7 ", "costcentre", " CC 7 ", ""},
      {"=Lyon", "", "", "--field takes NAME=VALUE, and the NAME before the = is empty"},
      {"=", "", "", "--field takes NAME=VALUE, and the NAME before the = is empty"},
      {"Lyon", "", "", "--field takes NAME=VALUE, and no = was given"},
      {"", "", "", "--field takes NAME=VALUE, and no = was given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<NamedValue> parsed = parseNamedValue(c.text, "--field");
    EXPECT_EQ(refusal(parsed), c.refused);
    if (parsed) {
      EXPECT_EQ(parsed->name, c.name);
      EXPECT_EQ(parsed->value, c.value);
    }
  }
}

TEST(ParseNamedValue, NamesItsFlagAndNeverRepeatsTheText) {
  for (const std::string_view flag : {"--field", "--profile-field", "--preference"}) {
    const std::string text = refusal(parseNamedValue("S3cret!pass", flag));
    EXPECT_TRUE(text.starts_with(std::string(flag) + " takes NAME=VALUE")) << text;
    EXPECT_EQ(text.find("S3cret"), std::string::npos) << text;
  }
}

TEST(CheckFields, AcceptsEveryListedNameOnce) {
  AccountFields fields;
  for (const std::string_view name : kFieldNames) fields.fields.push_back({std::string(name), "XY"});
  fields.customFields = {{"costcentre", "CC-7"}, {"auth", "x"}};
  fields.preferences = {{std::string(kForcePasswordChange), "1"}, {"auth", "x"}};
  EXPECT_EQ(refusal(checkFields(fields)), "");
  EXPECT_EQ(refusal(checkFields({})), "");
}

TEST(CheckFields, RefusesWhatTheFieldsCannotHold) {
  const std::string list = fieldNameList(", ");
  struct Case {
    std::string_view label;
    AccountFields fields;
    std::string refused;
  };
  const Case cases[] = {
      {"unknown", {{{"nosuchfield", "x"}}, {}, {}}, "unknown field nosuchfield for --field; the fields are: " + list},
      {"case matters", {{{"City", "Lyon"}}, {}, {}}, "unknown field City for --field; the fields are: " + list},
      {"password",
       {{{"password", "S3cret!pass"}}, {}, {}},
       "--field password is not accepted: a command line is visible to every user of the machine; use "
       "MOODLE_PASSWORD or --password-file"},
      {"createpassword",
       {{{"createpassword", "1"}}, {}, {}},
       "--field createpassword is not accepted: use --create-password to have the site generate the password"},
      {"first name", {{{"firstname", "x"}}, {}, {}}, "--field firstname is not accepted: use --first-name"},
      {"last name", {{{"lastname", "x"}}, {}, {}}, "--field lastname is not accepted: use --last-name"},
      {"e-mail", {{{"email", "x"}}, {}, {}}, "--field email is not accepted: use --email"},
      {"user name", {{{"username", "x"}}, {}, {}}, "--field username is not accepted: use --username"},
      {"auth twice",
       {{{"auth", "ldap"}, {"city", "Lyon"}, {"auth", "cas"}}, {}, {}},
       "the field auth is given twice (--auth and --field set the same one): give it once"},
      {"idnumber twice",
       {{{"idnumber", "S1"}, {"idnumber", "S1"}}, {}, {}},
       "the field idnumber is given twice (--idnumber and --field set the same one): give it once"},
      {"city twice", {{{"city", "Lyon"}, {"city", ""}}, {}, {}}, "the field city is given twice: give it once"},
      {"unknown before twice",
       {{{"city", "Lyon"}, {"city", "Paris"}, {"nosuchfield", "x"}}, {}, {}},
       "unknown field nosuchfield for --field; the fields are: " + list},
      {"empty auth",
       {{{"auth", ""}}, {}, {}},
       "the field auth is empty: give a sign-in method such as manual or ldap, or leave auth out"},
      {"three-letter country",
       {{{"country", "FRA"}}, {}, {}},
       "the country FRA is not a code of two capital letters (FR, DE, GB, ...): the site would store no country"},
      {"lower-case country",
       {{{"country", "fr"}}, {}, {}},
       "the country fr is not a code of two capital letters (FR, DE, GB, ...): the site would store no country"},
      {"one-letter country",
       {{{"country", "F"}}, {}, {}},
       "the country F is not a code of two capital letters (FR, DE, GB, ...): the site would store no country"},
      {"two capitals are the site's to judge", {{{"country", "ZZ"}, {"auth", "nosuch"}}, {}, {}}, ""},
      {"no country at all", {{{"country", ""}}, {}, {}}, ""},
      {"profile field twice",
       {{}, {{"costcentre", "CC-7"}, {"costcentre", "CC-8"}}, {}},
       "the profile field costcentre is given twice: give it once"},
      {"preference twice",
       {{}, {}, {{"htmleditor", "atto"}, {"htmleditor", "tiny"}}},
       "the preference htmleditor is given twice: give it once"},
      {"forced change twice",
       {{}, {}, {{std::string(kForcePasswordChange), "1"}, {std::string(kForcePasswordChange), "1"}}},
       "the preference auth_forcepasswordchange is given twice (--force-password-change and --preference set the "
       "same one): give it once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = refusal(checkFields(c.fields));
    EXPECT_EQ(text, c.refused);
    EXPECT_EQ(text.find("S3cret"), std::string::npos);
  }
}

TEST(FieldNameList, JoinsTheNamesInFormOrder) {
  EXPECT_TRUE(fieldNameList(" ").starts_with("auth maildisplay city country timezone "));
  EXPECT_TRUE(fieldNameList(", ").ends_with(", lang, calendartype, theme, mailformat"));
}

TEST(FieldsForm, SendsTheListsInFixedOrderEncoded) {
  struct Case {
    std::string_view label;
    std::size_t index;
    AccountFields fields;
    std::string_view want;
  };
  const Case cases[] = {
      {"nothing", 0, {}, ""},
      {"fields in the list's order, not the order given",
       0,
       {{{"mailformat", "0"}, {"idnumber", "S123"}, {"city", "Lyon"}, {"auth", "nologin"}}, {}, {}},
       "&users[0][auth]=nologin&users[0][city]=Lyon&users[0][idnumber]=S123&users[0][mailformat]=0"},
      {"values encoded, empty kept",
       0,
       {{{"institution", "R&D / Ünï 1=1"}, {"department", ""}}, {}, {}},
       "&users[0][institution]=R%26D+%2F+%C3%9Cn%C3%AF+1%3D1&users[0][department]="},
      {"pairs numbered in the order given, names encoded",
       2,
       {{}, {{"cost centre", "CC-7"}, {"a&b", "x=y"}}, {{"z", "1"}, {"[x]", ""}}},
       "&users[2][customfields][0][type]=cost+centre&users[2][customfields][0][value]=CC-7"
       "&users[2][customfields][1][type]=a%26b&users[2][customfields][1][value]=x%3Dy"
       "&users[2][preferences][0][type]=z&users[2][preferences][0][value]=1"
       "&users[2][preferences][1][type]=%5Bx%5D&users[2][preferences][1][value]="},
      {"user fields, then custom fields, then preferences",
       0,
       {{{"country", "FR"}, {"city", "Lyon"}, {"idnumber", "S123"}, {"auth", "nologin"}},
        {{"costcentre", "CC-7"}},
        {{std::string(kForcePasswordChange), "1"}}},
       "&users[0][auth]=nologin&users[0][city]=Lyon&users[0][country]=FR&users[0][idnumber]=S123"
       "&users[0][customfields][0][type]=costcentre&users[0][customfields][0][value]=CC-7"
       "&users[0][preferences][0][type]=auth_forcepasswordchange&users[0][preferences][0][value]=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(fieldsForm(c.index, c.fields), c.want);
  }
}

TEST(FieldsForm, SendsEveryListedFieldInTheListsOrder) {
  AccountFields fields;
  for (auto name = kFieldNames.rbegin(); name != kFieldNames.rend(); ++name)
    fields.fields.push_back({std::string(*name), "v"});
  std::string want;
  for (const std::string_view name : kFieldNames) want += "&users[0][" + std::string(name) + "]=v";
  EXPECT_EQ(fieldsForm(0, fields), want);
}

TEST(PasswordParameter, FollowsTheSignInMethodUnlessTold) {
  using enum PasswordChoice;
  using enum PasswordParameter;
  struct Case {
    std::string_view auth;
    bool hasPassword;
    PasswordChoice choice;
    PasswordParameter want;
    std::string_view refused;
  };
  const Case cases[] = {
      // A password given is sent, whatever the method.
      {"", true, automatic, password, ""},
      {"ldap", true, automatic, password, ""},
      {"saml2", true, automatic, password, ""},
      // The site keeps the password: it generates one.
      {"", false, automatic, createPassword, ""},
      {"manual", false, automatic, createPassword, ""},
      {"email", false, automatic, createPassword, ""},
      {"nologin", false, automatic, createPassword, ""},
      {"lti", false, automatic, createPassword, ""},
      // Signs in elsewhere, or an add-on nothing is known of: neither.
      {"ldap", false, automatic, neither, ""},
      {"cas", false, automatic, neither, ""},
      {"shibboleth", false, automatic, neither, ""},
      {"oauth2", false, automatic, neither, ""},
      {"saml2", false, automatic, neither, ""},
      // The site makes no account of these, whatever is sent.
      {"mnet", false, automatic, neither, ""},
      {"webservice", false, automatic, neither, ""},
      {"Manual", false, automatic, neither, ""},
      // The operator decides.
      {"saml2", false, create, createPassword, ""},
      {"ldap", false, create, createPassword, ""},
      {"manual", false, none, neither, ""},
      {"saml2", false, none, neither, ""},
      // ... but not together with a password.
      {"manual", true, create, password, "--create-password is not accepted together with a password"},
      {"saml2", true, none, password, "--no-password is not accepted together with a password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.auth) + (c.hasPassword ? " with password" : " without") + " choice " +
                 std::to_string(static_cast<int>(c.choice)));
    const Result<PasswordParameter> decided = passwordParameter(c.auth, c.hasPassword, c.choice);
    EXPECT_EQ(refusal(decided), c.refused);
    if (decided) {
      EXPECT_EQ(*decided, c.want);
    }
  }
}

TEST(PasswordChoice, RefusesBothFlagsTogether) {
  EXPECT_EQ(passwordChoice(false, false), PasswordChoice::automatic);
  EXPECT_EQ(passwordChoice(true, false), PasswordChoice::create);
  EXPECT_EQ(passwordChoice(false, true), PasswordChoice::none);
  EXPECT_EQ(refusal(passwordChoice(true, true)), "--create-password and --no-password contradict each other: give one");
}

TEST(AuthOf, IsTheAuthFieldOrEmpty) {
  EXPECT_EQ(authOf({}), "");
  EXPECT_EQ(authOf({{{"city", "Lyon"}}, {{"auth", "x"}}, {{"auth", "y"}}}), "");
  EXPECT_EQ(authOf({{{"city", "Lyon"}, {"auth", "ldap"}}, {}, {}}), "ldap");
}

}  // namespace

namespace {

// The site's columns count characters: a value is refused before it is sent only when it holds more
// characters than its column, however many bytes they take.
TEST(CheckLengths, RefusesAValueLongerThanItsColumnInCharacters) {
  const std::string ae = "\xC3\xA6";  // one character, two bytes
  const auto repeated = [](const std::string& text, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += text;
    return out;
  };
  struct Case {
    std::string name;
    AccountDetails account;
    std::string refusal;
  };
  const AccountDetails base{"F", "L", "a@x.org", "ana", ""};
  AccountDetails phone20 = base, phone21 = base, username = base, email = base, lastName = base, description = base,
                 preference = base, longPreference = base;
  phone20.extra.fields = {{"phone1", repeated(ae, 20)}};
  phone21.extra.fields = {{"phone1", repeated(ae, 21)}};
  username.username = std::string(101, 'a');
  email.email = std::string(94, 'a') + "@x.org";
  lastName.lastName = std::string(101, 'L');
  description.extra.fields = {{"description", std::string(100000, 'd')}};
  preference.extra.preferences = {{"p", std::string(100000, 'v')}};
  longPreference.extra.preferences = {{std::string(256, 'p'), "1"}};
  const Case cases[] = {
      {"short values", base, ""},
      {"phone1 of 20 characters in 40 bytes", phone20, ""},
      {"phone1 of 21 characters", phone21,
       "the value of phone1 has 21 characters, and the site's column for it holds 20: the site would refuse the "
       "account with \"Error writing to database\""},
      {"a user name of 101", username,
       "the value of username has 101 characters, and the site's column for it holds 100: the site would refuse "
       "the account with \"Error writing to database\""},
      {"an e-mail address of 100", email, ""},
      {"a last name of 101", lastName, "the value of lastname has 101 characters"},
      {"a description has no limit", description, ""},
      {"a preference's value: text on 5.0", preference, ""},
      {"a preference's name of 256", longPreference, "the name of a preference has 256 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = refusal(checkLengths(c.account));
    EXPECT_TRUE(text.starts_with(c.refusal)) << text;
    EXPECT_EQ(text.empty(), c.refusal.empty()) << text;
  }
  for (const ColumnLimit& column : kColumnLimits) {
    SCOPED_TRACE(column.field);
    EXPECT_TRUE(checkLength(column.field, std::string(column.characters, 'x')));
    EXPECT_FALSE(checkLength(column.field, std::string(column.characters + 1, 'x')));
  }
}

}  // namespace
