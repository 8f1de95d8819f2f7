/*
 * Compares the hints built for a site's reply with the lists expected, case by case. The first
 * table hands replyHints the reply's text, HTTP status, content type and parsed error; the XML
 * test hands the error over in a separate argument; the last table gives fieldHints an account
 * with further fields and a refused-value error. Lists are compared whole, so a missing hint, an
 * extra one or a changed order fails the case.
 */
#include "site/hints.h"

#include "cli/input_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Hints = std::vector<std::string>;

// The iterator-pair constructor builds a string from each view. A view does not turn into a string
// implicitly, so the list cannot be returned as Hints directly.
Hints of(std::initializer_list<std::string_view> lines) { return Hints(lines.begin(), lines.end()); }

// The hints go by the error code and the reply's form, never by the translated message.
TEST(ReplyHints, ChooseByErrorCodeDebugInfoStatusAndForm) {
  struct Case {
    std::string name;
    std::string text;
    long status;
    std::string type;
    std::optional<SiteError> error;
    Hints want;
  };
  const SiteError taken{"invalidparameter", "Invalid parameter value detected", ""};
  // Differs from taken just in the debug text. Without that text the second hint is kDebuggingOff;
  // with it, it is kDebugInfo followed by the site's own words.
  const SiteError takenDebug{"invalidparameter", "Invalid parameter value detected", "Username already exists: dedu"};
  // The first member, where the other errors hold a code, holds markup that tells the password
  // rule. The hint wanted is kPasswordPolicy, not kErrorCode with that markup behind it.
  const SiteError policy{"<div>Passwords must be at least 8 characters long.</div>", "error/<div>...", ""};
  // kUnreadAnswer depends on the status as well as the form: a web page at 200 gets it, the pages
  // at 404 and 503 do not, yet JSON cut short at 503 does. An empty body gives kEmpty and
  // kUnreadAnswer at 200 and at 500, but kEmptyForbidden alone at 403.
  const Case cases[] = {
      {"token", "{}", 200, "application/json", SiteError{"invalidtoken", "Ung\xC3\xBCltig", ""},
       of({hint::invalidToken(kCommandLineNames)})},
      {"access", "{}", 200, "application/json", SiteError{"accessexception", "Access control exception", ""},
       of({hint::kNotInService, hint::kNotInServiceFunction, hint::kNotInServiceUser, hint::kNotInServiceAddress,
           hint::kNotInServiceExpired, hint::kNotInServiceUserAddress})},
      {"capability", "{}", 200, "application/json", SiteError{"nopermissions", "", ""}, of({hint::kNoCapability})},
      {"value off", "{}", 200, "application/json", taken, of({hint::kValueRefused, hint::kDebuggingOff})},
      {"value on", "{}", 200, "application/json", takenDebug,
       Hints{std::string(hint::kValueRefused), std::string(hint::kDebugInfo) + takenDebug.debuginfo}},
      {"policy", "{}", 200, "application/json", policy, of({hint::kPasswordPolicy})},
      {"unknown code", "{}", 200, "application/json", SiteError{"dmlreadexception", "", ""},
       Hints{std::string(hint::kErrorCode) + "dmlreadexception"}},
      {"write race", "{}", 200, "application/json", SiteError{"dmlwriteexception", "", ""}, of({hint::kWriteFailed})},
      {"no code", "{}", 200, "application/json", SiteError{"", "", ""}, Hints{}},
      {"not found", "<html>", 404, "text/html", std::nullopt, of({hint::kNotFound, hint::kWebPage})},
      {"maintenance", "<html>", 503, "text/html", std::nullopt, of({hint::kUnavailable, hint::kWebPage})},
      {"web page", "<!DOCTYPE html><p>", 200, "text/html; charset=utf-8", std::nullopt,
       of({hint::kWebPage, hint::kUnreadAnswer})},
      {"empty", "", 200, "application/json", std::nullopt, of({hint::kEmpty, hint::kUnreadAnswer})},
      {"empty 403", "", 403, "text/html; charset=UTF-8", std::nullopt, of({hint::kEmptyForbidden})},
      {"failing", "", 500, "", std::nullopt,
       Hints{"The site answered 500: it is failing or in maintenance.", std::string(hint::kEmpty),
             std::string(hint::kUnreadAnswer)}},
      {"other list", "[1,2]", 200, "application/json", std::nullopt, of({hint::kOtherService, hint::kUnreadAnswer})},
      {"maintenance, cut inside its JSON", R"([{"id":65,"username":"u1"})", 503, "text/plain", std::nullopt,
       of({hint::kUnavailable, hint::kReplyCut, hint::kUnreadAnswer})},
      {"success cut", R"({"exception":"moodle_exception","errorcode":"x)", 200, "application/json", std::nullopt,
       of({hint::kReplyCut, hint::kOtherService, hint::kUnreadAnswer})},
      // An XML answer that is no exception may well be the account, created.
      {"xml", "<?xml version=\"1.0\"?><RESPONSE/>", 200, "application/xml", std::nullopt,
       of({hint::kXml, hint::kUnreadAnswer})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replyHints(kCommandLineNames, c.text, c.status, c.type, c.error), c.want);
  }
}

TEST(ReplyHints, ReadTheErrorOfAnXmlReply) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<EXCEPTION class=\"moodle_exception\">\n"
      "<ERRORCODE>invalidtoken</ERRORCODE>\n<MESSAGE>Invalid token - token not found</MESSAGE>\n</EXCEPTION>";
  // The usual error argument is empty and the error read from the XML goes in last. As that error
  // explains the reply, kUnreadAnswer is absent, unlike in the table's xml case, whose reply holds
  // no exception.
  EXPECT_EQ(replyHints(kCommandLineNames, xml, 200, "application/xml; charset=utf-8", std::nullopt, readXmlError(xml)),
            of({hint::kXml, hint::invalidToken(kCommandLineNames)}));
}

}  // namespace

namespace {

// Holds the names and address fixed, so that a case varies just the further fields, the password
// and the debug text. The password keeps its default unless the case passes one.
AccountDetails withFields(std::vector<NamedValue> fields, std::string password = "") {
  AccountDetails account{"A", "B", "a@example.com", "ab", std::move(password)};
  account.extra.fields = std::move(fields);
  return account;
}

// A refused value among the further fields: named by the site's debugging when it is on, else the
// fields it checks are listed; an account with none of them gets nothing more.
TEST(FieldHints, NameTheRefusedFieldOrListTheCheckedOnes) {
  const std::string expecting = R"(users => Invalid parameter value detected (auth => Invalid external api parameter: )"
                                R"(the value is "saml2", the server was expecting "auth" type): )";
  struct Case {
    std::string name;
    AccountDetails account;
    std::string debuginfo;
    Hints want;
  };
  // Sending a checked field is not enough for a hint: with auth sent and debug text about a taken
  // username, none is wanted. With no debug text, the fields lang, theme and city give "lang,
  // theme.", as city is not among the checked ones.
  const Case cases[] = {
      {"unknown auth, debugging on", withFields({{"auth", "saml2"}}, "Pw1!xxxxxx"), expecting,
       of({hint::kAuthRefused})},
      {"webservice auth", withFields({{"auth", "webservice"}}), "Invalid authentication type: webservice",
       of({hint::kAuthRefused})},
      {"lang", withFields({{"lang", "xx"}, {"city", "Lyon"}}, "Pw1!xxxxxx"), R"(... expecting "lang" type ...)",
       of({hint::kLangRefused})},
      {"theme", withFields({{"theme", "Boost"}}, "Pw1!xxxxxx"), R"(... expecting "theme" type ...)",
       of({hint::kThemeRefused})},
      {"taken name, auth sent", withFields({{"auth", "ldap"}}), "Username already exists: ab", Hints{}},
      {"add-on auth without password", withFields({{"auth", "saml2"}}),
       "Invalid password: you must provide a password, or set createpassword.",
       of({hint::passwordWanted(kCommandLineNames)})},
      {"debugging off", withFields({{"lang", "xx"}, {"theme", "x"}, {"city", "Lyon"}}, "Pw1!xxxxxx"), "",
       Hints{std::string(hint::kFieldsChecked) + "lang, theme."}},
      {"nothing checked", withFields({{"city", "Lyon"}}, "Pw1!xxxxxx"), "", Hints{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fieldHints(kCommandLineNames, c.account,
                         SiteError{"invalidparameter", "Invalid parameter value detected", c.debuginfo}),
              c.want);
  }
}

}  // namespace
