/*
 * Checks how an account's fields become form parameters and which values are refused as too long.
 * The output of fieldsForm is compared as one exact string, so order, numbering and encoding are
 * all held fixed. The choice between sending a password, asking for a generated one and doing
 * neither is run through a table, and the length checks are tried at their limits, counted in
 * characters.
 */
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

// The text must end with the last name itself, so no separator may trail it.
TEST(FieldNameList, JoinsTheNamesInFormOrder) {
  EXPECT_TRUE(fieldNameList(" ").starts_with("auth maildisplay city country timezone "));
  EXPECT_TRUE(fieldNameList(", ").ends_with(", lang, calendartype, theme, mailformat"));
}

// User fields are put into the order of kFieldNames, while custom fields and preferences keep the
// order given and are each numbered from 0.
TEST(FieldsForm, SendsTheListsInFixedOrderEncoded) {
  struct Case {
    std::string_view label;
    std::size_t index;
    AccountFields fields;
    std::string_view want;
  };
  // Brackets that belong to a parameter's key go out as they are, but those in a name are encoded:
  // [x] becomes %5Bx%5D. A space becomes +, and Ü, two bytes in UTF-8, becomes %C3%9C. Each
  // parameter starts with &, and with nothing to send the result is an empty string.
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
  // Given in reverse, the fields come out right only if the list's order decides, not the
  // caller's.
  for (auto name = kFieldNames.rbegin(); name != kFieldNames.rend(); ++name)
    fields.fields.push_back({std::string(*name), "v"});
  std::string want;
  for (const std::string_view name : kFieldNames) want += "&users[0][" + std::string(name) + "]=v";
  EXPECT_EQ(fieldsForm(0, fields), want);
}

// A given password comes first, then an explicit create or none; the sign-in method counts only
// for automatic. So saml2 without a password gives neither by default, but createPassword with
// create.
TEST(PasswordParameter, FollowsTheSignInMethodUnlessTold) {
  using enum PasswordChoice;
  using enum PasswordParameter;
  struct Case {
    std::string_view auth;
    bool hasPassword;
    PasswordChoice choice;
    PasswordParameter want;
  };
  // Methods are matched by exact case: manual has the site generate a password, Manual does not.
  // An empty method gives the same result as manual.
  const Case cases[] = {
      // A password given is sent, whatever the method.
      {"", true, automatic, password},
      {"ldap", true, automatic, password},
      {"saml2", true, automatic, password},
      // The site keeps the password: it generates one.
      {"", false, automatic, createPassword},
      {"manual", false, automatic, createPassword},
      {"email", false, automatic, createPassword},
      {"nologin", false, automatic, createPassword},
      {"lti", false, automatic, createPassword},
      // Signs in elsewhere, or an add-on nothing is known of: neither.
      {"ldap", false, automatic, neither},
      {"cas", false, automatic, neither},
      {"shibboleth", false, automatic, neither},
      {"oauth2", false, automatic, neither},
      {"saml2", false, automatic, neither},
      // The site makes no account of these, whatever is sent.
      {"mnet", false, automatic, neither},
      {"webservice", false, automatic, neither},
      {"Manual", false, automatic, neither},
      // The operator decides.
      {"saml2", false, create, createPassword},
      {"ldap", false, create, createPassword},
      {"manual", false, none, neither},
      {"saml2", false, none, neither},
      // ... but a password given is sent (the command line refuses the two together).
      {"manual", true, create, password},
      {"saml2", true, none, password},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.auth) + (c.hasPassword ? " with password" : " without") + " choice " +
                 std::to_string(static_cast<int>(c.choice)));
    EXPECT_EQ(passwordParameter(c.auth, c.hasPassword, c.choice), c.want);
  }
}

TEST(AuthOf, IsTheAuthFieldOrEmpty) {
  EXPECT_EQ(authOf({}), "");
  // An auth among the custom fields or preferences does not count; only the user fields are
  // searched.
  EXPECT_EQ(authOf({{{"city", "Lyon"}}, {{"auth", "x"}}, {{"auth", "y"}}}), "");
  EXPECT_EQ(authOf({{{"city", "Lyon"}, {"auth", "ldap"}}, {}, {}}), "ldap");
}

}  // namespace

namespace {

// The site's columns count characters: a value is refused before it is sent only when it holds more
// characters than its column, however many bytes they take.
TEST(CheckLengths, RefusesAValueLongerThanItsColumnInCharacters) {
  const std::string ae = "\xC3\xA6";  // one character, two bytes
  // The count constructor of std::string repeats a single char, so a two-byte character needs this
  // loop.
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
  // Each case changes one thing in a copy of these short values, so a refusal can only come from
  // that change.
  const AccountDetails base{"F", "L", "a@x.org", "ana", ""};
  AccountDetails phone20 = base, phone21 = base, username = base, email = base, lastName = base, description = base,
                 preference = base, longPreference = base;
  // 20 characters of two bytes make 40 bytes: a check that counted bytes would refuse this value
  // against the limit of 20.
  phone20.extra.fields = {{"phone1", repeated(ae, 20)}};
  phone21.extra.fields = {{"phone1", repeated(ae, 21)}};
  username.username = std::string(101, 'a');
  // 94 letters and the 6 characters of @x.org make exactly 100.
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
    // An empty string is a prefix of every text, so the line above would let an unexpected refusal
    // through; this one catches it.
    EXPECT_EQ(text.empty(), c.refusal.empty()) << text;
  }
  // Tries both sides of each limit: for a column of 20, a value of 20 characters passes and one of
  // 21 is refused.
  for (const ColumnLimit& column : kColumnLimits) {
    SCOPED_TRACE(column.field);
    EXPECT_TRUE(checkLength(column.field, std::string(column.characters, 'x')));
    EXPECT_FALSE(checkLength(column.field, std::string(column.characters + 1, 'x')));
  }
}

}  // namespace
