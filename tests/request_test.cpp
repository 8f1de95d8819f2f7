/*
 * Pins down, character for character, the text made from a base URL, a token and an account. The
 * query encoding and the final slash of a base URL are checked on their own first. The later tests
 * compare the endpoint, the form and the display URL, which carries the form's parameters with the
 * secrets masked.
 */
#include "site/request.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

const AccountDetails kAccount{"Dedu", "Viziva", "dedu@example.com", "dedu", "S3cret!pass"};
constexpr std::string_view kBase = "https://127.0.0.1:8443/";

TEST(QueryEncode, EncodesEveryByteOutsideTheUnreservedSet) {
  struct Case {
    std::string_view input, want;
  };
  // The row that starts with a NUL byte gives its length, 4, because a string_view made from a
  // bare literal stops at the first NUL and would be empty.
  const Case cases[] = {
      {"Dedu", "Dedu"},
      {"dedu", "dedu"},
      {"a b", "a+b"},
      {"*#@+", "%2A%23%40%2B"},
      {"~.-_", "~.-_"},
      {"\xC3\xBC", "%C3%BC"},
      {"&=/?%", "%26%3D%2F%3F%25"},
      {"[]", "%5B%5D"},
      {std::string_view("\0\x01\x7F\xFF", 4), "%00%01%7F%FF"},
      {"AZaz09", "AZaz09"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(queryEncode(c.input), c.want);
  }
}

TEST(NormalizeBaseUrl, AppendsOneSlashOnlyWhenMissing) {
  EXPECT_EQ(normalizeBaseUrl("https://site.test"), "https://site.test/");
  EXPECT_EQ(normalizeBaseUrl("https://site.test/"), "https://site.test/");
  EXPECT_EQ(normalizeBaseUrl("https://site.test//"), "https://site.test//");
  EXPECT_EQ(normalizeBaseUrl("https://site.test/moodle"), "https://site.test/moodle/");
  EXPECT_EQ(normalizeBaseUrl(""), "/");
}

TEST(RequestForm, HoldsTheEightParametersInOrder) {
  EXPECT_EQ(endpointUrl(kBase), "https://127.0.0.1:8443/webservice/rest/server.php");
  EXPECT_EQ(requestForm("0123456789abcdef0123456789abcdef", kAccount),
            "wstoken=0123456789abcdef0123456789abcdef"
            "&wsfunction=core_user_create_users&moodlewsrestformat=json&users[0][firstname]=Dedu"
            "&users[0][lastname]=Viziva&users[0][email]=dedu%40example.com&users[0][username]=dedu"
            "&users[0][password]=S3cret%21pass");
}

TEST(RequestForm, AsksTheSiteForAPasswordWhenNoneIsGiven) {
  AccountDetails account = kAccount;
  // An empty password stands for none given: createpassword=1 then takes the place of the password
  // parameter at the end of the form.
  account.password.clear();
  const std::string form = requestForm("t", account);
  EXPECT_TRUE(form.ends_with("&users[0][username]=dedu&users[0][createpassword]=1")) << form;
  EXPECT_EQ(form.find("[password]"), std::string::npos);
}

// Unlike the account's values, the token and the base URL are not encoded: the blank, the + and
// the & of "t o+k&n" come out as they went in, so whoever calls these functions has to pass values
// that already fit.
TEST(RequestForm, InsertsTokenAndBaseUrlUnchanged) {
  EXPECT_TRUE(requestForm("t o+k&n", kAccount).starts_with("wstoken=t o+k&n&wsfunction="))
      << requestForm("t o+k&n", kAccount);
  EXPECT_EQ(endpointUrl("http://h/a b+c/"), "http://h/a b+c/webservice/rest/server.php");
}

TEST(DisplayUrl, MasksTokenAndPassword) {
  AccountDetails account = kAccount;
  account.password = "pa ss&word=1";
  EXPECT_EQ(displayUrl(kBase, account),
            "https://127.0.0.1:8443/webservice/rest/server.php?wstoken=(hidden)"
            "&wsfunction=core_user_create_users&moodlewsrestformat=json&users[0][firstname]=Dedu"
            "&users[0][lastname]=Viziva&users[0][email]=dedu%40example.com&users[0][username]=dedu"
            "&users[0][password]=(hidden)");
  account.password.clear();
  EXPECT_TRUE(displayUrl(kBase, account).ends_with("&users[0][createpassword]=1"));
}

}  // namespace
