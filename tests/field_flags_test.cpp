/*
 * Checks how NAME=VALUE texts are split, which lists of fields, profile fields and preferences are
 * accepted, and how the two password flags combine. The calls under test return a Result, which
 * the refusal helper turns into a plain string, so acceptance and the exact wording of a refusal
 * are compared in the same way. Each test builds its own input and shares no state with the
 * others.
 */
#include "cli/field_flags.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// The refusal's text, or "" when `result` holds a value.
template <typename T>
std::string refusal(const Result<T>& result) {
  // Acceptance and a refusal with an empty text would look alike here, so the tests count on each
  // refusal having a text.
  return result ? std::string() : result.error().text;
}

// The name ends at the first =, and what follows is the value untouched: description=a=b=c gives
// the name description and the value a=b=c, and the spaces around CC 7 stay. An empty value is
// accepted, an empty name is not.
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
    // EXPECT_EQ lets the test go on after a failure, so a refused result must not be read for its
    // name and value.
    if (parsed) {
      EXPECT_EQ(parsed->name, c.name);
      EXPECT_EQ(parsed->value, c.value);
    }
  }
}

// The sample has no =, so each call is refused; the message must start with the flag that was
// passed in, not a fixed one.
TEST(ParseNamedValue, NamesItsFlagAndNeverRepeatsTheText) {
  for (const std::string_view flag : {"--field", "--profile-field", "--preference"}) {
    const std::string text = refusal(parseNamedValue("S3cret!pass", flag));
    EXPECT_TRUE(text.starts_with(std::string(flag) + " takes NAME=VALUE")) << text;
    // Looking for the first part of the sample alone also catches a message that quotes it cut
    // short.
    EXPECT_EQ(text.find("S3cret"), std::string::npos) << text;
  }
}

TEST(CheckFieldFlags, AcceptsEveryListedNameOnce) {
  AccountFields fields;
  // XY suits every name, auth and country included: auth must not be empty, and country must be
  // two capital letters.
  for (const std::string_view name : kFieldNames) fields.fields.push_back({std::string(name), "XY"});
  // The name auth stands in all three lists and is still accepted, because a repeat counts only
  // within one list.
  fields.customFields = {{"costcentre", "CC-7"}, {"auth", "x"}};
  fields.preferences = {{std::string(kForcePasswordChange), "1"}, {"auth", "x"}};
  EXPECT_EQ(refusal(checkFieldFlags(fields)), "");
  EXPECT_EQ(refusal(checkFieldFlags({})), "");
}

TEST(CheckFieldFlags, RefusesWhatTheFieldsCannotHold) {
  const std::string list = fieldNameList(", ");
  struct Case {
    std::string_view label;
    AccountFields fields;
    std::string refused;
  };
  // Unknown names are reported before repeats: city, city, nosuchfield is refused for nosuchfield.
  // A repeat is refused even with the same value or an empty one. For a country only the shape is
  // checked, so ZZ passes, and an empty one is left alone.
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
    const std::string text = refusal(checkFieldFlags(c.fields));
    EXPECT_EQ(text, c.refused);
    // Only the password row holds this text; its refusal must name the field without showing the
    // value.
    EXPECT_EQ(text.find("S3cret"), std::string::npos);
  }
}

// The first argument stands for --create-password and the second for --no-password; with neither,
// the choice stays automatic.
TEST(PasswordChoice, RefusesBothFlagsTogether) {
  EXPECT_EQ(passwordChoice(false, false), PasswordChoice::automatic);
  EXPECT_EQ(passwordChoice(true, false), PasswordChoice::create);
  EXPECT_EQ(passwordChoice(false, true), PasswordChoice::none);
  EXPECT_EQ(refusal(passwordChoice(true, true)), "--create-password and --no-password contradict each other: give one");
}

// A password goes only with the automatic choice; create and none are accepted as long as no
// password is given.
TEST(CheckPasswordChoice, RefusesAChoiceTogetherWithAPassword) {
  EXPECT_EQ(refusal(checkPasswordChoice(true, PasswordChoice::automatic)), "");
  EXPECT_EQ(refusal(checkPasswordChoice(false, PasswordChoice::create)), "");
  EXPECT_EQ(refusal(checkPasswordChoice(false, PasswordChoice::none)), "");
  EXPECT_EQ(refusal(checkPasswordChoice(true, PasswordChoice::create)),
            "--create-password is not accepted together with a password");
  EXPECT_EQ(refusal(checkPasswordChoice(true, PasswordChoice::none)),
            "--no-password is not accepted together with a password");
}

}  // namespace
