/*
 * Checks SiteClient::createUser from the values it is given to the id or failure it returns, and
 * the reply text it writes on the way. The first tests use FakeTransport, which hands back a
 * prepared outcome and keeps what was sent, so that replies, lost connections and redirects can be
 * set up exactly. The last three go through a real Fetcher, two against a running StandinSite and
 * one against addresses that cannot answer. Throughout, the tests look at the output stream as
 * well as the result, since a reply is written even when the call fails.
 */
#include "site/site_client.h"

#include "cli/input_names.h"
#include "site/fetch_failure.h"
#include "site/hints.h"
#include "site/http/fetch.h"
#include "site/http/text.h"
#include "site/reply.h"
#include "site/request.h"
#include "tests/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

const AccountDetails kAccount{"Dedu", "Viziva", "dedu@example.com", "dedu", "S3cret!pass"};
const std::string kToken = "0123456789abcdef0123456789abcdef";
// The closing slash matters little to the client: other tests pass a base without one and expect
// the same endpoint path.
const std::string kBase = "https://site.test/";

// A transport that answers from a script and records what it was asked to send.
class FakeTransport final : public Transport {
 public:
  explicit FakeTransport(FetchOutcome answer) : answer_(std::move(answer)) {}
  // The request is recorded before the hook runs, and the answer is returned as a copy, so a
  // second call would get the same outcome and show up as a second entry in sent.
  FetchOutcome fetch(const std::string& url, const std::string& form) override {
    sent.push_back({url, form});
    // The hook runs while createUser is still waiting for its answer, which lets a test inspect
    // state at that moment.
    if (onFetch) onFetch();
    return answer_;
  }
  struct Sent {
    std::string url, form;
  };
  std::vector<Sent> sent;
  std::function<void()> onFetch;

 private:
  FetchOutcome answer_;
};

// The result converts to the success side of FetchOutcome whatever the status, so an HTTP 500 is
// still a delivered reply; only lost() makes a transport failure.
FetchOutcome reply(std::string text, long status = 200, std::string type = "application/json") {
  return FetchResult{std::move(text), status, std::move(type), {}};
}

// The fixed text is what the "lost" case below expects its failure to begin with. The reach tells
// whether the request may have arrived at the site.
FetchOutcome lost(FetchFault fault, Reach reach) {
  FetchError error;
  error.fault = fault;
  error.clientText = "connection broke";
  error.reach = reach;
  return std::unexpected(error);
}

// A plain http base URL that the site redirects to https works, but the first request went in the
// clear: the caller learns where the call was answered, and a refusal says it too.
TEST(CreateUser, NotesAPlainHttpCallThatTheSiteAnsweredOverHttps) {
  struct Case {
    std::string name;
    std::string base;
    std::string redirectedTo;
    std::string securedAt;
  };
  const Case cases[] = {
      {"http to https", "http://site.test/", "https://site.test:8443/webservice/rest/server.php",
       "https://site.test:8443/"},
      {"http to https, default port", "http://Site.Test", "https://site.test/webservice/rest/server.php",
       "https://site.test/"},
      {"no redirect", "http://site.test/", "", ""},
      {"http to http", "http://site.test/", "http://site.test:8080/webservice/rest/server.php", ""},
      {"https all along", "https://site.test/", "https://site.test:8443/webservice/rest/server.php", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool refused : {false, true}) {
      FetchOutcome answer =
          reply(refused ? R"({"exception":"moodle_exception","errorcode":"invalidtoken","message":"Invalid token"})"
                        : R"([{"id":41,"username":"dedu"}])");
      // Writing through the arrow needs an outcome that holds a result, which reply() guarantees.
      answer->redirectedTo = c.redirectedTo;
      FakeTransport transport(answer);
      std::ostringstream out;
      CallNotes notes;
      const Result<std::int64_t> id = SiteClient({c.base, kToken}, transport).createUser(kAccount, out, &notes);
      EXPECT_EQ(notes.securedAt, c.securedAt);
      ASSERT_EQ(id.has_value(), !refused);
      // The note is checked for both outcomes, but hints exist only on a failure, so the
      // successful round ends here.
      if (!refused) continue;
      const auto& hints = id.error().hints;
      // The hint must be there exactly when securedAt is set; comparing the two conditions also
      // catches a hint given without cause.
      EXPECT_EQ(std::find(hints.begin(), hints.end(), hint::kSentInClearBeforeHttps) != hints.end(),
                !c.securedAt.empty());
    }
  }
}

TEST(CreateUser, SendsOneFormToTheEndpointAndGivesTheConfirmedId) {
  FakeTransport transport(reply(R"([{"id":41,"username":"dedu"}])"));
  std::ostringstream out;
  // The base has no closing slash, yet the URL checked below has exactly one between host and
  // path.
  const Result<std::int64_t> id = SiteClient({"https://site.test", kToken}, transport).createUser(kAccount, out);
  ASSERT_TRUE(id.has_value()) << id.error().text;
  EXPECT_EQ(*id, 41);
  EXPECT_EQ(out.str(), "[{\"id\":41,\"username\":\"dedu\"}]\n");
  ASSERT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(transport.sent[0].url, "https://site.test/webservice/rest/server.php");
  // The expected form comes from requestForm itself, so this proves that the client sends that
  // form unchanged, not that its encoding is right.
  EXPECT_EQ(transport.sent[0].form, requestForm(kToken, kAccount));
}

// The reply goes out before it is judged, whatever it says, and a refusal that quotes the call has
// its secrets masked there as in the failure.
TEST(CreateUser, WritesEveryReplyBeforeJudgingItAndMasksTheSecretsOfARefusal) {
  struct Case {
    std::string name;
    FetchOutcome answer;
    std::string written;        // what standard output must hold
    std::string textBeginning;  // of the failure; empty for success
    std::string firstHint;
  };
  const std::string shown = displayUrl(kBase, kAccount);
  // An HTML error page that quotes both secrets in the clear, to be written out with each value
  // replaced by "(hidden)".
  const std::string echo = "<p>wstoken=" + kToken + "&password=" + kAccount.password + "</p>";
  // Each written text is the reply plus one newline, so a lost connection, which has no reply,
  // leaves a bare "\n". An exception with an empty message still gets the separator, hence a
  // failure that starts with ". ", and its error code moves to the first hint.
  const Case cases[] = {
      {"success", reply(R"([{"id":7}])"), "[{\"id\":7}]\n", "", ""},
      {"exception", reply(R"({"exception":"x","errorcode":"invalidtoken","message":"Invalid token"})"),
       R"({"exception":"x","errorcode":"invalidtoken","message":"Invalid token"})"
       "\n",
       "Invalid token. " + shown, std::string(hint::invalidToken(kCommandLineNames))},
      {"echo", reply(echo, 500, "text/html"), "<p>wstoken=(hidden)&password=(hidden)</p>\n",
       std::string(kUnexpectedResponse), ""},
      {"empty list", reply("[]"), "[]\n", std::string(kUnexpectedResponse), ""},
      {"no message", reply(R"({"exception":"","errorcode":"dmlreadexception","message":""})"),
       R"({"exception":"","errorcode":"dmlreadexception","message":""})"
       "\n",
       ". " + shown, std::string(hint::kErrorCode) + "dmlreadexception"},
      {"no id", reply(R"([{"username":"dedu"}])"),
       R"([{"username":"dedu"}])"
       "\n",
       std::string(kUnexpectedResponse) + std::string(kIdMissing), ""},
      {"lost", lost(FetchFault::connectionBroke, Reach::mayHaveReached), "\n", "connection broke",
       std::string(hint::kConnectionBroke)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport transport(c.answer);
    std::ostringstream out;
    // Nothing may be written until the transport has answered.
    transport.onFetch = [&] { EXPECT_EQ(out.str(), ""); };
    const Result<std::int64_t> id = SiteClient({kBase, kToken, kCommandLineNames}, transport).createUser(kAccount, out);
    EXPECT_EQ(out.str(), c.written);
    if (c.textBeginning.empty()) {
      EXPECT_TRUE(id.has_value());
      continue;
    }
    ASSERT_FALSE(id.has_value());
    // Only the beginning is compared, so further detail after it does not break a case.
    EXPECT_TRUE(id.error().text.starts_with(c.textBeginning)) << id.error().text;
    if (!c.firstHint.empty()) {
      ASSERT_FALSE(id.error().hints.empty());
      EXPECT_EQ(id.error().hints.front(), c.firstHint);
    }
    for (const std::string& line : id.error().hints) {
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
      EXPECT_EQ(line.find(kAccount.password), std::string::npos) << line;
    }
  }
}

// A reply that cannot be written is a failure even when the site confirmed the account: the hint
// then gives the id, so the operator knows the account exists.
TEST(CreateUser, ReportsALostReplyWithWhatTheSiteDid) {
  FakeTransport transport(reply(R"([{"id":12}])"));
  std::ostringstream out;
  // With badbit set, each insertion fails at once, as on an output that has gone away.
  out.setstate(std::ios::badbit);
  const Result<std::int64_t> id = SiteClient({kBase, kToken, kCommandLineNames}, transport).createUser(kAccount, out);
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().text.starts_with("The site's reply could not be written to standard output"))
      << id.error().text;
  ASSERT_EQ(id.error().hints.size(), 1u);
  EXPECT_NE(id.error().hints[0].find("its id is 12"), std::string::npos) << id.error().hints[0];

  // Now the fetch fails as well as the write. The write failure is then expected as the last hint,
  // not as the main text.
  FakeTransport refusing(lost(FetchFault::connectionBroke, Reach::mayHaveReached));
  std::ostringstream closed;
  closed.setstate(std::ios::badbit);
  const Result<std::int64_t> failed = SiteClient({kBase, kToken}, refusing).createUser(kAccount, closed);
  ASSERT_FALSE(failed.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(failed.error().hints.back().rfind("The site's reply could not be written to standard output", 0), 0u);
}

// Values that cannot make a request are refused before the transport is asked for anything.
TEST(CreateUser, SendsNothingForValuesThatCannotMakeARequest) {
  struct Case {
    std::string base, token;
    AccountDetails account;
  };
  AccountDetails noAt = kAccount;
  noAt.email = "dedu.example.com";
  // Each row spoils one value and keeps the others good: an email with no "@", a base URL with no
  // host, a token ending in a newline, and a token with a space.
  const Case cases[] = {
      {kBase, kToken, noAt},
      {"https:///", kToken, kAccount},
      {kBase, kToken + "\n", kAccount},
      {kBase, "tok en", kAccount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + c.account.email);
    FakeTransport transport(reply("[]"));
    std::ostringstream out;
    const Result<std::int64_t> id = SiteClient({c.base, c.token}, transport).createUser(c.account, out);
    ASSERT_FALSE(id.has_value());
    EXPECT_TRUE(transport.sent.empty());
    // The refusal must not quote the token, even a malformed one.
    EXPECT_EQ(id.error().text.find(c.token), std::string::npos);
  }
}

// createUser through the stand-in site, with an output stream of the test's own.
struct StandinClient {
  StandinClient(const std::string& baseUrl, const std::string& token)
      : transport(FetchSettings{FetchLimits{}, TrustStore{caFile(), ""}}, headerSet(0)),
        client(SiteSettings{baseUrl, token, kCommandLineNames}, transport) {}
  // Declared before client because members are built in this order and the client's constructor is
  // given the transport; swapping them would hand over an object not yet built.
  Fetcher transport;
  SiteClient client;
};

TEST(CreateUser, WritesTheReplyThenGivesTheNewAccountsId) {
  StandinSite site;
  std::string bare = site.baseUrl();
  // Drops the closing slash, so the real request path checked below also covers the joining of
  // base and endpoint.
  bare.pop_back();
  std::ostringstream out;
  // The temporary StandinClient lives until the end of the full expression, so its transport is
  // still there while createUser runs.
  const Result<std::int64_t> id = StandinClient(bare, StandinSite::kToken).client.createUser(kAccount, out);
  ASSERT_TRUE(id.has_value()) << id.error().text;
  EXPECT_EQ(*id, 3);
  EXPECT_EQ(out.str(), "[{\"id\":3,\"username\":\"dedu\"}]\n");
  ASSERT_EQ(site.requests().size(), 1u);
  EXPECT_EQ(site.requests()[0]["path"], "/webservice/rest/server.php");
}

TEST(CreateUser, GivesTheSitesMessageAndTheMaskedRequestForAnExceptionReply) {
  StandinSite site;
  std::ostringstream out;
  // Differs from kToken in its last character only, so it has the form of a token and the request
  // is really sent.
  const std::string wrongToken = "0123456789abcdef0123456789abcdee";
  const Result<std::int64_t> id = StandinClient(site.baseUrl(), wrongToken).client.createUser(kAccount, out);
  ASSERT_FALSE(id.has_value());
  std::string body = capturedBody("invalid-token");
  // The client is expected to write the reply without surrounding space and with one newline, so
  // the captured body is trimmed the same way before comparing.
  trimSpaceInPlace(body);
  EXPECT_EQ(out.str(), body + "\n");
  EXPECT_EQ(id.error().text, readExceptionMessage(body) + ". " + displayUrl(site.baseUrl(), kAccount));
  EXPECT_EQ(id.error().hints, std::vector<std::string>{std::string(hint::invalidToken(kCommandLineNames))});
  EXPECT_EQ(id.error().text.find(wrongToken), std::string::npos);
}

TEST(CreateUser, LeavesAnEmptyLineAndNoSecretWhenTheFetchFails) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  for (const std::string base : {"http://127.0.0.1:1/", "https://127.0.0.1:1/ bad url/"}) {
    SCOPED_TRACE(base);
    std::ostringstream out;
    const Result<std::int64_t> id = StandinClient(base, token).client.createUser(kAccount, out);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(out.str(), "\n");
    ASSERT_FALSE(id.error().hints.empty());
    EXPECT_EQ(id.error().hints.back(), hint::kNeverSent);
    // The password is also sought in its encoded form, since a failure that quoted the request
    // could carry that form and slip past a search for the plain text.
    for (const std::string& secret : {token, kAccount.password, queryEncode(kAccount.password)}) {
      EXPECT_EQ(id.error().text.find(secret), std::string::npos) << id.error().text;
    }
  }
}

}  // namespace
