#include "site/fetch.h"

#include "site/gate.h"
#include "site/headers.h"
#include "site/request.h"
#include "site/text.h"
#include "tests/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using std::chrono::milliseconds;

// Tests that fail must still show no part of the form: it carries the token on real runs.
const std::string kSecretForm = "moodlewsrestformat=json&wstoken=SECRET0123456789";
const FetchLimits kShortLimits{milliseconds(400), milliseconds(400), milliseconds(1500)};

// Short limits, and the stand-in's CA as the only one trusted.
FetchSettings trusted() { return FetchSettings{kShortLimits, TrustStore{caFile(), ""}}; }

void expectFailure(const Result<FetchResult>& result, const std::string& want) {
  ASSERT_FALSE(result.has_value()) << result->text;
  EXPECT_EQ(result.error().text, want);
  EXPECT_EQ(result.error().text.find("SECRET"), std::string::npos);
}

// One stand-in site serves the whole suite; each test looks only at the requests made since it began.
class FetchTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = std::make_unique<StandinSite>(); }
  static void TearDownTestSuite() { site_.reset(); }
  void SetUp() override { before_ = site_->requests().size(); }

  static std::string url(const std::string& path) { return site_->baseUrl() + path; }
  static Result<FetchResult> fetch(const std::string& path, const FetchSettings& settings = trusted()) {
    Fetcher fetcher(settings, headerSet(0));
    return fetcher.fetch(url(path), kSecretForm);
  }
  std::vector<nlohmann::json> requestsOfThisTest() const {
    std::vector<nlohmann::json> all = site_->requests();
    all.erase(all.begin(), all.begin() + static_cast<long>(before_));
    return all;
  }

  static std::unique_ptr<StandinSite> site_;
  std::size_t before_ = 0;
};

std::unique_ptr<StandinSite> FetchTest::site_;

TEST(PassesGate, AcceptsTextTypesAsCaseSensitivePrefixesOfA200Reply) {
  struct Case {
    long status;
    std::string_view type;
    bool passes;
  };
  const Case cases[] = {
      {200, "application/xml", true},
      {200, "application/json", true},
      {200, "application/rss+xml", true},
      {200, "application/atom+xml", true},
      {200, "text/html", true},
      {200, "text/json", true},
      {200, "text/plain", true},
      {200, "text/xml", true},
      {200, "application/json; charset=utf-8", true},
      {200, "application/xml; charset=utf-8", true},
      {200, "", false},
      {200, "image/png", false},
      {200, "Application/JSON", false},
      {200, "TEXT/HTML", false},
      {200, " text/html", false},
      {200, "application/javascript", false},
      {200, "text/css", false},
      {500, "image/png", true},
      {404, "", true},
      {301, "application/octet-stream", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::string(c.type));
    EXPECT_EQ(passesGate(c.status, c.type), c.passes);
  }
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view input, want;
  };
  const Case cases[] = {
      {" \t\n\v\f\r[1]\r\n", "[1]"},
      {"\xC2\x85[1]\xC2\xA0", "[1]"},                              // next line, no-break space
      {"\xE3\x80\x80\xE2\x80\x83x\xE2\x80\xAF\xE2\x81\x9F", "x"},  // ideographic, em, narrow nbsp, math space
      {"\xE1\x9A\x80x\xE2\x80\xA8\xE2\x80\xA9", "x"},              // ogham, line and paragraph separators
      {"a b", "a b"},
      {"  \n ", ""},
      {"", ""},
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},  // zero-width space is not white space
      {"\x85x\xA0", "\x85x\xA0"},          // lone continuation bytes are not characters
      {"caf\xC3\xA9 ", "caf\xC3\xA9"},
      {"x\xC2", "x\xC2"},
      {"\xE2\x80"
       "Ax\xE2\x80",
       "\xE2\x80"
       "Ax\xE2\x80"},  // a broken sequence keeps the byte after it
      {"\xE2\x80\x16x", "\xE2\x80\x16x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trimSpace(c.input), c.want);
    std::string inPlace(c.input);
    trimSpaceInPlace(inPlace);
    EXPECT_EQ(inPlace, c.want);
  }
}

TEST(CanonicalHeaderName, CapitalisesEachHyphenatedWord) {
  EXPECT_EQ(canonicalHeaderName("DNT"), "Dnt");
  EXPECT_EQ(canonicalHeaderName("user-agent"), "User-Agent");
  EXPECT_EQ(canonicalHeaderName("UPGRADE-INSECURE-REQUESTS"), "Upgrade-Insecure-Requests");
  EXPECT_EQ(canonicalHeaderName("Accept-Language"), "Accept-Language");
  EXPECT_EQ(canonicalHeaderName("x-1a"), "X-1a");
}

TEST_F(FetchTest, GivesTrimmedTextStatusAndContentType) {
  const Result<FetchResult> result = fetch("reply/200/application%2Fjson%3B%20charset%3Dutf-8/%20%0A%5B1%5D%0D%0A/");
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(result->text, "[1]");
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->contentType, "application/json; charset=utf-8");
}

TEST_F(FetchTest, GatesA200ReplyByItsFirstContentType) {
  struct Case {
    std::string path;
    std::string failure;  // empty when the reply passes
    std::string contentType;
    long status;
  };
  const Case cases[] = {
      {"reply/200/-/x/", std::string(kIgnoredNonText), "", 0},
      {"reply/200//x/", std::string(kIgnoredNonText), "", 0},
      {"reply/200/image%2Fpng/x/", std::string(kIgnoredNonText) + "image/png", "", 0},
      {"reply/200/Application%2FJSON/x/", std::string(kIgnoredNonText) + "Application/JSON", "", 0},
      {"reply/200/image%2Fpng%0Atext%2Fplain/x/", std::string(kIgnoredNonText) + "image/png", "", 0},
      {"reply/200/text%2Fplain%0Aimage%2Fpng/x/", "", "text/plain", 200},
      {"reply/500/image%2Fpng/x/", "", "image/png", 500},
      {"reply/404/-/x/", "", "", 404},
      // The redirect reply's text/html must not stand in for the final reply's missing type.
      {"redirects/1/reply/200/-/x/", std::string(kIgnoredNonText), "", 0},
      {"redirects/2/reply/200/text%2Fxml/x/", "", "text/xml", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Result<FetchResult> result = fetch(c.path);
    if (!c.failure.empty()) {
      expectFailure(result, c.failure);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->text, "x");
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->contentType, c.contentType);
  }
}

TEST_F(FetchTest, FollowsNineRedirectsAndFailsAtTheTenth) {
  const Result<FetchResult> nine = fetch("redirects/9/reply/200/text%2Fplain/done/");
  ASSERT_TRUE(nine.has_value()) << nine.error().text;
  EXPECT_EQ(nine->text, "done");
  expectFailure(fetch("redirects/10/reply/200/text%2Fplain/done/"), "Maximum (9) redirects followed");
}

TEST_F(FetchTest, SendsCookiesBackOnLaterHops) {
  ASSERT_TRUE(fetch("redirects/3/reply/200/text%2Fplain/ok/").has_value());
  std::vector<std::string> cookies;
  for (const nlohmann::json& request : requestsOfThisTest()) {
    std::string cookie = "-";
    for (const auto& header : request["headers"]) {
      if (header[0] == "Cookie") cookie = header[1];
    }
    cookies.push_back(cookie);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"-", "hop3=v3", "hop2=v2; hop3=v3", "hop1=v1; hop2=v2; hop3=v3"}));
}

TEST_F(FetchTest, PutsTheHeaderSetOnTheWireWithCanonicalNames) {
  for (int index = 0; index < kHeaderSetCount; ++index) {
    SCOPED_TRACE(index);
    Fetcher fetcher(trusted(), headerSet(index));
    const std::size_t before = site_->requests().size();
    ASSERT_TRUE(fetcher.fetch(url("reply/200/text%2Fplain/ok/"), kSecretForm).has_value());
    const nlohmann::json request = site_->requests().at(before);
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& header : request["headers"]) sent.emplace_back(header[0], header[1]);
    std::vector<std::pair<std::string, std::string>> wanted;
    for (const auto& [name, value] : headerSet(index)) wanted.emplace_back(canonicalHeaderName(name), value);
    // The client's own headers come first (Host, Accept-Encoding), the set follows in its order, and
    // the form's own two close the list.
    const auto form = std::find_if(sent.begin(), sent.end(), [](const auto& h) { return h.first == "Content-Length"; });
    ASSERT_EQ(std::vector(form, sent.end()), (std::vector<std::pair<std::string, std::string>>{
                                                 {"Content-Length", std::to_string(kSecretForm.size())},
                                                 {"Content-Type", "application/x-www-form-urlencoded"}}));
    sent.erase(form, sent.end());
    ASSERT_GE(sent.size(), wanted.size());
    EXPECT_EQ(std::vector(sent.end() - static_cast<long>(wanted.size()), sent.end()), wanted);
    for (const char* single : {"Accept", "User-Agent"}) {
      EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [&](const auto& h) { return h.first == single; }), 1);
    }
  }
  EXPECT_EQ(canonicalHeaderName(headerSet(0)[0].first), "Dnt");
}

TEST_F(FetchTest, UsesTheSameHeaderSetForEveryRequestOfTheRun) {
  ASSERT_TRUE(fetchText(url("reply/200/text%2Fplain/1/"), kSecretForm, trusted()).has_value());
  ASSERT_TRUE(fetchText(url("redirects/1/reply/200/text%2Fplain/2/"), kSecretForm, trusted()).has_value());
  const std::vector<nlohmann::json> requests = requestsOfThisTest();
  ASSERT_EQ(requests.size(), 3u);
  const auto setOf = [](const nlohmann::json& request) {
    std::vector<nlohmann::json> headers;
    for (const auto& h : request["headers"]) {
      if (h[0] != "Host" && h[0] != "Cookie") headers.push_back(h);
    }
    return headers;
  };
  EXPECT_EQ(setOf(requests[0]), setOf(requests[1]));
  EXPECT_EQ(setOf(requests[1]), setOf(requests[2]));
}

// Every hop of a redirect chain within the site gets the POST and its form again, on each kind of redirect.
TEST_F(FetchTest, SendsTheFormAgainOnEveryRedirectToTheSameHost) {
  for (const std::string status : {"301", "302", "303", "307", "308"}) {
    SCOPED_TRACE(status);
    const std::size_t before = site_->requests().size();
    const Result<FetchResult> result =
        fetch("redirect-with/" + status + "/%2Fredirects%2F2%2Freply%2F200%2Ftext%252Fplain%2Fok%2F/");
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->text, "ok");
    const std::vector<nlohmann::json> all = site_->requests();
    ASSERT_EQ(all.size() - before, 4u);
    for (std::size_t i = before; i < all.size(); ++i) {
      EXPECT_EQ(all[i]["method"], "POST");
      EXPECT_EQ(all[i]["body"], kSecretForm);
    }
  }
}

// A redirect to another host is refused before anything goes there: the form would go with it.
TEST_F(FetchTest, RefusesARedirectToAnotherHost) {
  const std::string port = site_->baseUrl().substr(site_->baseUrl().rfind(':') + 1);
  const std::string other = "https://localhost:" + port;  // the same server under another name
  const Result<FetchResult> result = fetch("redirect-to/" + queryEncode(other + "webservice/rest/server.php") + "/");
  expectFailure(
      result, "Refused a redirect to another host (" + other + "): the request is sent to the site's own address only");
  EXPECT_EQ(requestsOfThisTest().size(), 1u);
  EXPECT_EQ(result.error().hints.at(0),
            "The site sends its requests on to " + other +
                ": that is its own address (for Moodle, its wwwroot). Give it as the base URL.");
}

TEST_F(FetchTest, DecodesACompressedReply) {
  const Result<FetchResult> result = fetch("gzip/webservice/rest/server.php");
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(result->text, capturedBody("invalid-token"));
}

TEST_F(FetchTest, FollowsThePlainHttpSitesRedirectToHttps) {
  Fetcher fetcher(trusted(), headerSet(1));
  const Result<FetchResult> result = fetcher.fetch(site_->plainUrl() + "webservice/rest/server.php", kSecretForm);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(result->text, capturedBody("invalid-token"));
  // The form goes again, as a POST, to the site's https address.
  const std::vector<nlohmann::json> requests = requestsOfThisTest();
  ASSERT_EQ(requests.size(), 2u);
  for (const nlohmann::json& request : requests) {
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["body"], kSecretForm);
  }
}

TEST_F(FetchTest, FetchesOnlyHttpAndHttps) {
  Fetcher fetcher(trusted(), headerSet(0));
  expectFailure(fetcher.fetch("file:///etc/hostname", kSecretForm),
                R"(Protocol "file" not supported or disabled in libcurl)");
  expectFailure(fetcher.fetch("ftp://127.0.0.1:1/x", kSecretForm),
                R"(Protocol "ftp" not supported or disabled in libcurl)");
  expectFailure(fetch("redirect-to/file%3A%2F%2F%2Fetc%2Fhostname/"),
                R"(Protocol "file" not supported or disabled in libcurl)");
  expectFailure(fetch("redirect-to/ftp%3A%2F%2F127.0.0.1%3A1%2Fx/"),
                R"(Protocol "ftp" not supported or disabled in libcurl)");
}

TEST_F(FetchTest, IgnoresProxySettingsInTheEnvironment) {
  const char* const names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) setenv(name, "http://127.0.0.1:1", 1);
  const Result<FetchResult> result = fetch("reply/200/text%2Fplain/direct/");
  for (const char* name : names) unsetenv(name);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(result->text, "direct");
}

TEST_F(FetchTest, RefusesACertificateFromAnUntrustedAuthority) {
  expectFailure(fetch("reply/200/text%2Fplain/x/", FetchSettings{kShortLimits, TrustStore{}}),
                "SSL certificate problem: unable to get local issuer certificate");
}

TEST_F(FetchTest, TrustsAHashedDirectoryGivenAsTheStore) {
  const Result<FetchResult> result =
      fetch("reply/200/text%2Fplain/x/", FetchSettings{kShortLimits, TrustStore{"", certDir() + "/hashed"}});
  ASSERT_TRUE(result.has_value()) << result.error().text;
}

TEST_F(FetchTest, StopsABodyThatOutlastsTheOverallLimit) {
  const Result<FetchResult> result = fetch("trickle/50/");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text.starts_with("Overall time-out: the exchange did not finish within 1500 ms ("))
      << result.error().text;
  EXPECT_NE(result.error().text.find("bytes received"), std::string::npos) << result.error().text;
}

TEST_F(FetchTest, ReportsARefusedConnection) {
  Fetcher fetcher(trusted(), headerSet(0));
  const Result<FetchResult> result = fetcher.fetch("http://127.0.0.1:1/", kSecretForm);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(withoutTimings(result.error().text),
            "Failed to connect to 127.0.0.1 port 1 after N ms: Couldn't connect to server");
}

// The limits of each phase, with short settings; the real lengths are checked on the built program.
struct TimedFetch {
  Result<FetchResult> result;
  std::chrono::steady_clock::duration took;
};

TimedFetch fetchFromListener(const std::string& scheme, const SilentListener& listener) {
  Fetcher fetcher(trusted(), headerSet(0));
  const auto start = std::chrono::steady_clock::now();
  Result<FetchResult> result =
      fetcher.fetch(scheme + "://127.0.0.1:" + std::to_string(listener.port()) + "/", kSecretForm);
  return {std::move(result), std::chrono::steady_clock::now() - start};
}

TEST(FetchLimits, ConnectLimitEndsAConnectionThatNeverCompletes) {
  const TimedFetch fetch = fetchFromListener("https", SilentListener(SilentListener::Backlog::full));
  expectFailure(fetch.result, connectTimeoutText(kShortLimits.connect));
  EXPECT_GE(fetch.took, kShortLimits.connect);
  EXPECT_LT(fetch.took, kShortLimits.connect + milliseconds(1000));
}

TEST(FetchLimits, HandshakeLimitEndsATlsServerThatNeverSpeaks) {
  const TimedFetch fetch = fetchFromListener("https", SilentListener());
  expectFailure(fetch.result, tlsTimeoutText(kShortLimits.tlsHandshake));
  EXPECT_GE(fetch.took, kShortLimits.tlsHandshake);
  EXPECT_LT(fetch.took, kShortLimits.tlsHandshake + milliseconds(1000));
}

TEST(FetchLimits, PlainHttpHasNoHandshakeSoOnlyTheOverallLimitApplies) {
  const TimedFetch fetch = fetchFromListener("http", SilentListener());
  ASSERT_FALSE(fetch.result.has_value());
  EXPECT_TRUE(fetch.result.error().text.starts_with("Overall time-out: the exchange did not finish within 1500 ms ("))
      << fetch.result.error().text;
  EXPECT_EQ(fetch.result.error().text.find("SECRET"), std::string::npos);
  // libcurl's timer may fire a fraction of a millisecond before the limit by our clock.
  EXPECT_GE(fetch.took, kShortLimits.total - milliseconds(5));
}

}  // namespace
