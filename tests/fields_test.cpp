#include "site/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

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
  };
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
  EXPECT_EQ(authOf({{{"city", "Lyon"}}, {{"auth", "x"}}, {{"auth", "y"}}}), "");
  EXPECT_EQ(authOf({{{"city", "Lyon"}, {"auth", "ldap"}}, {}, {}}), "ldap");
}

}  // namespace
