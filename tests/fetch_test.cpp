#include "site/http/fetch.h"

#include "site/http/decoding.h"
#include "site/http/headers.h"
#include "tests/deflate.h"
#include "tests/harness.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

// Tests that fail must still show no part of the form: it carries the token on real runs.
const std::string kSecretForm = "moodlewsrestformat=json&wstoken=SECRET0123456789";
const FetchLimits kShortLimits{milliseconds(400), milliseconds(400), milliseconds(1500)};

// Short limits, and the stand-in's CA as the only one trusted.
FetchSettings trusted() { return FetchSettings{kShortLimits, TrustStore{caFile(), ""}}; }

// `clientText` empty: the fetch stopped the transfer itself, and the client said nothing.
void expectFault(const FetchOutcome& result, FetchFault fault, const std::string& clientText = "") {
  ASSERT_FALSE(result.has_value()) << result->text;
  EXPECT_EQ(result.error().fault, fault) << result.error().clientText;
  EXPECT_EQ(result.error().clientText, clientText);
  EXPECT_EQ(result.error().clientText.find("SECRET"), std::string::npos);
}

// The test site's address under the same server's other name, or the percent-encoded form of a path.
std::string encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// One stand-in site serves the whole suite; each test looks only at the requests made since it began.
class FetchTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = std::make_unique<StandinSite>(); }
  static void TearDownTestSuite() { site_.reset(); }
  void SetUp() override { before_ = site_->requests().size(); }

  static std::string url(const std::string& path) { return site_->baseUrl() + path; }
  static FetchOutcome fetch(const std::string& path, const FetchSettings& settings = trusted()) {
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

TEST_F(FetchTest, GivesTrimmedTextStatusAndContentType) {
  const FetchOutcome result = fetch("case/trimmed-list/");
  ASSERT_TRUE(result.has_value()) << result.error().clientText;
  EXPECT_EQ(result->text, "[1]");
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->contentType, "application/json; charset=utf-8");
}

TEST_F(FetchTest, GatesA200ReplyByItsFirstContentType) {
  struct Case {
    std::string path;
    bool gated;
    std::string contentType;  // of the gated reply, or of the one given back
    long status;
  };
  const Case cases[] = {
      {"reply/200/-/x/", true, "", 0},
      {"reply/200//x/", true, "", 0},
      {"reply/200/image%2Fpng/x/", true, "image/png", 0},
      {"reply/200/Application%2FJSON/x/", true, "Application/JSON", 0},
      {"reply/200/image%2Fpng%0Atext%2Fplain/x/", true, "image/png", 0},
      {"reply/200/text%2Fplain%0Aimage%2Fpng/x/", false, "text/plain", 200},
      {"reply/500/image%2Fpng/x/", false, "image/png", 500},
      {"reply/404/-/x/", false, "", 404},
      // The redirect reply's text/html must not stand in for the final reply's missing type.
      {"redirects/1/reply/200/-/x/", true, "", 0},
      {"redirects/2/reply/200/text%2Fxml/x/", false, "text/xml", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const FetchOutcome result = fetch(c.path);
    if (c.gated) {
      expectFault(result, FetchFault::gated);
      if (!result) {
        EXPECT_EQ(result.error().contentType, c.contentType);
        // The site answered the request: it may have acted on it.
        EXPECT_EQ(result.error().reach, Reach::mayHaveReached);
      }
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().clientText;
    EXPECT_EQ(result->text, "x");
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->contentType, c.contentType);
  }
}

TEST_F(FetchTest, FollowsNineRedirectsAndFailsAtTheTenth) {
  const FetchOutcome nine = fetch("redirects/9/reply/200/text%2Fplain/done/");
  ASSERT_TRUE(nine.has_value()) << static_cast<int>(nine.error().fault) << " " << nine.error().clientText;
  EXPECT_EQ(nine->text, "done");
  const FetchOutcome ten = fetch("redirects/10/reply/200/text%2Fplain/done/");
  expectFault(ten, FetchFault::redirectLoop, "Maximum (9) redirects followed");
  EXPECT_EQ(ten.error().reach, Reach::onlyRedirects);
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
    // Only the codings the client undoes itself are offered.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, "Host");
    EXPECT_EQ(sent[1], (std::pair<std::string, std::string>{"Accept-Encoding", "gzip, deflate"}));
    EXPECT_EQ(std::vector(sent.end() - static_cast<long>(wanted.size()), sent.end()), wanted);
    for (const char* single : {"Accept", "User-Agent"}) {
      EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [&](const auto& h) { return h.first == single; }), 1);
    }
  }
  EXPECT_EQ(canonicalHeaderName(headerSet(0)[0].first), "Dnt");
}

TEST_F(FetchTest, UsesTheSameHeaderSetForEveryRequestOfTheRun) {
  Fetcher fetcher(trusted(), headerSet(1));
  ASSERT_TRUE(fetcher.fetch(url("reply/200/text%2Fplain/1/"), kSecretForm).has_value());
  ASSERT_TRUE(fetcher.fetch(url("redirects/1/reply/200/text%2Fplain/2/"), kSecretForm).has_value());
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
    const FetchOutcome result =
        fetch("redirect-with/" + status + "/%2Fredirects%2F2%2Freply%2F200%2Ftext%252Fplain%2Fok%2F/");
    ASSERT_TRUE(result.has_value()) << result.error().clientText;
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
  const FetchOutcome result = fetch("redirect-to/" + encoded(other + "webservice/rest/server.php") + "/");
  expectFault(result, FetchFault::otherHost);
  EXPECT_EQ(requestsOfThisTest().size(), 1u);
  EXPECT_EQ(result.error().refusedTarget, other);
  EXPECT_EQ(result.error().reach, Reach::onlyRedirects);
}

TEST_F(FetchTest, DecodesACompressedReply) {
  const FetchOutcome result = fetch("gzip/webservice/rest/server.php");
  ASSERT_TRUE(result.has_value()) << result.error().clientText;
  EXPECT_EQ(result->text, capturedBody("invalid-token"));
}

TEST_F(FetchTest, FollowsThePlainHttpSitesRedirectToHttps) {
  Fetcher fetcher(trusted(), headerSet(1));
  const FetchOutcome result = fetcher.fetch(site_->plainUrl() + "webservice/rest/server.php", kSecretForm);
  ASSERT_TRUE(result.has_value()) << result.error().clientText;
  EXPECT_EQ(result->text, capturedBody("invalid-token"));
  // Where the reply came from, so that the caller can tell that the first request went in the clear.
  EXPECT_EQ(result->redirectedTo, url("webservice/rest/server.php"));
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
  expectFault(fetcher.fetch("file:///etc/hostname", kSecretForm), FetchFault::unsupportedProtocol,
              R"(Protocol "file" not supported or disabled in libcurl)");
  expectFault(fetcher.fetch("ftp://127.0.0.1:1/x", kSecretForm), FetchFault::unsupportedProtocol,
              R"(Protocol "ftp" not supported or disabled in libcurl)");
  // libcurl resolves no file: target at all, so there is nothing to follow.
  expectFault(fetch("redirect-to/file%3A%2F%2F%2Fetc%2Fhostname/"), FetchFault::unreadableRedirect);
  expectFault(fetch("redirect-to/ftp%3A%2F%2F127.0.0.1%3A1%2Fx/"), FetchFault::unsupportedProtocol,
              R"(Protocol "ftp" not supported or disabled in libcurl)");
}

TEST_F(FetchTest, IgnoresProxySettingsInTheEnvironment) {
  const char* const names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) setenv(name, "http://127.0.0.1:1", 1);
  const FetchOutcome result = fetch("reply/200/text%2Fplain/direct/");
  for (const char* name : names) unsetenv(name);
  ASSERT_TRUE(result.has_value()) << result.error().clientText;
  EXPECT_EQ(result->text, "direct");
}

TEST_F(FetchTest, RefusesACertificateFromAnUntrustedAuthority) {
  const FetchOutcome result = fetch("reply/200/text%2Fplain/x/", FetchSettings{kShortLimits, TrustStore{}});
  expectFault(result, FetchFault::certificateUntrusted,
              "SSL certificate problem: unable to get local issuer certificate");
  EXPECT_EQ(result.error().reach, Reach::neverSent);
}

TEST_F(FetchTest, TrustsAHashedDirectoryGivenAsTheStore) {
  const FetchOutcome result =
      fetch("reply/200/text%2Fplain/x/", FetchSettings{kShortLimits, TrustStore{"", certDir() + "/hashed"}});
  ASSERT_TRUE(result.has_value()) << result.error().clientText;
}

// Each client keeps its own settings: one that trusts nothing fails whatever another trusted before it.
TEST_F(FetchTest, TwoClientsInOneProcessKeepTheirOwnTrustStores) {
  Fetcher trusting(trusted(), headerSet(0));
  Fetcher untrusting(FetchSettings{kShortLimits, TrustStore{}}, headerSet(1));  // the system's store
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(trusting.fetch(url("reply/200/text%2Fplain/x/"), kSecretForm).has_value());
    const FetchOutcome refused = untrusting.fetch(url("reply/200/text%2Fplain/x/"), kSecretForm);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().fault, FetchFault::certificateUntrusted) << refused.error().clientText;
  }
}

TEST_F(FetchTest, StopsABodyThatOutlastsTheOverallLimit) {
  const FetchOutcome result = fetch("trickle/50/");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().fault, FetchFault::totalLimit);
  EXPECT_EQ(result.error().limit, kShortLimits.total);
  EXPECT_EQ(result.error().reach, Reach::mayHaveReached);
  EXPECT_NE(result.error().clientText.find("bytes received"), std::string::npos) << result.error().clientText;
}

TEST_F(FetchTest, ReportsARefusedConnection) {
  Fetcher fetcher(trusted(), headerSet(0));
  const FetchOutcome result = fetcher.fetch("http://127.0.0.1:1/", kSecretForm);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().fault, FetchFault::refused);
  EXPECT_EQ(result.error().reach, Reach::neverSent);
  EXPECT_EQ(withoutTimings(result.error().clientText),
            "Failed to connect to 127.0.0.1 port 1 after N ms: Couldn't connect to server");
}

// A process out of file descriptors cannot open a socket: that is not a site that refuses connections.
TEST_F(FetchTest, TellsAProcessOutOfDescriptorsFromARefusedConnection) {
  Fetcher fetcher(trusted(), headerSet(0));
  // The client is made (and its own descriptors taken) by a first fetch.
  EXPECT_EQ(fetcher.fetch("http://127.0.0.1:1/", kSecretForm).error().fault, FetchFault::refused);
  std::vector<int> taken;
  for (int fd = dup(0); fd >= 0 && taken.size() < 1000000; fd = dup(0)) taken.push_back(fd);
  const int why = errno;
  const FetchOutcome result = fetcher.fetch("http://127.0.0.1:1/", kSecretForm);
  for (const int fd : taken) close(fd);
  ASSERT_EQ(why, EMFILE);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().fault, FetchFault::outOfDescriptors);
  EXPECT_EQ(result.error().systemError, EMFILE);
  EXPECT_EQ(result.error().reach, Reach::neverSent);
}

// The limits of each phase, with short settings; the real lengths are checked on the built program.
struct TimedFetch {
  FetchOutcome result;
  std::chrono::steady_clock::duration took;
};

// A fetcher with its own connection, or one whose transfers run in `shared`.
std::unique_ptr<Fetcher> makeFetcher(SharedConnections* shared) {
  if (shared == nullptr) return std::make_unique<Fetcher>(trusted(), headerSet(0));
  return std::make_unique<Fetcher>(trusted(), headerSet(0), *shared);
}

TimedFetch fetchFromListener(const std::string& scheme, const SilentListener& listener,
                             SharedConnections* shared = nullptr) {
  const std::unique_ptr<Fetcher> made = makeFetcher(shared);
  Fetcher& fetcher = *made;
  const auto start = std::chrono::steady_clock::now();
  FetchOutcome result = fetcher.fetch(scheme + "://127.0.0.1:" + std::to_string(listener.port()) + "/", kSecretForm);
  return {std::move(result), std::chrono::steady_clock::now() - start};
}

// The limits hold alike for a fetcher with its own connection and for one in a shared engine.
class FetchLimits : public testing::TestWithParam<bool> {
 protected:
  SharedConnections* shared() { return GetParam() ? &connections_ : nullptr; }

 private:
  SharedConnections connections_{4};
};

INSTANTIATE_TEST_SUITE_P(OwnAndShared, FetchLimits, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) { return param.param ? "shared" : "own"; });

TEST_P(FetchLimits, ConnectLimitEndsAConnectionThatNeverCompletes) {
  const TimedFetch fetch = fetchFromListener("https", SilentListener(SilentListener::Backlog::full), shared());
  expectFault(fetch.result, FetchFault::connectLimit);
  EXPECT_EQ(fetch.result.error().limit, kShortLimits.connect);
  EXPECT_GE(fetch.took, kShortLimits.connect);
  EXPECT_LT(fetch.took, kShortLimits.connect + milliseconds(1000));
}

TEST_P(FetchLimits, HandshakeLimitEndsATlsServerThatNeverSpeaks) {
  const TimedFetch fetch = fetchFromListener("https", SilentListener(), shared());
  expectFault(fetch.result, FetchFault::tlsLimit);
  EXPECT_EQ(fetch.result.error().limit, kShortLimits.tlsHandshake);
  EXPECT_GE(fetch.took, kShortLimits.tlsHandshake);
  EXPECT_LT(fetch.took, kShortLimits.tlsHandshake + milliseconds(1000));
}

TEST_P(FetchLimits, PlainHttpHasNoHandshakeSoOnlyTheOverallLimitApplies) {
  const TimedFetch fetch = fetchFromListener("http", SilentListener(), shared());
  ASSERT_FALSE(fetch.result.has_value());
  EXPECT_EQ(fetch.result.error().fault, FetchFault::totalLimit) << fetch.result.error().clientText;
  EXPECT_EQ(fetch.result.error().clientText.find("SECRET"), std::string::npos);
  // libcurl's timer may fire a fraction of a millisecond before the limit by our clock.
  EXPECT_GE(fetch.took, kShortLimits.total - milliseconds(5));
}

}  // namespace

namespace {

// Each Location form is judged as libcurl resolves it: a target on another host, however it is
// written, gets nothing; one that cannot be read is refused; only the site's own host is followed.
TEST_F(FetchTest, FollowsOnlyRedirectsThatLeadToTheSameHostHoweverTheTargetIsWritten) {
  const SilentListener other(SilentListener::Backlog::open, "127.0.0.2");
  const std::string q = std::to_string(other.port());
  const std::string base = site_->baseUrl();
  const std::string self = "127.0.0.1:" + base.substr(base.rfind(':') + 1, base.size() - base.rfind(':') - 2);
  const std::string ok = "reply/200/text%2Fplain/ok/";
  enum class Outcome { followed, refused, either };
  struct Case {
    std::string location;
    Outcome outcome;
  };
  const Case cases[] = {
      {"http://127.0.0.2:" + q + "/a b", Outcome::refused},
      {"http://127.0.0.2:" + q + "/a\tb", Outcome::refused},
      {"http://127.0.0.2:" + q + "/x?y z", Outcome::refused},
      {"http://127.0.0.2:" + q + "/x\r\n y", Outcome::refused},
      {" http://127.0.0.2:" + q + "/x ", Outcome::refused},
      {"http://%31%32%37.0.0.2:" + q + "/", Outcome::refused},
      {"HTTP://127.0.0.2:" + q + "/", Outcome::refused},
      {"http://127.2:" + q + "/", Outcome::refused},
      {"http://2130706434:" + q + "/", Outcome::refused},
      {"http://0x7f000002:" + q + "/", Outcome::refused},
      {"http://[::ffff:127.0.0.2]:" + q + "/", Outcome::refused},
      {"http://127.0.0.2.:" + q + "/", Outcome::refused},
      {"https://" + self + "@127.0.0.2:" + q + "/", Outcome::refused},
      {"https://" + self + "\\@127.0.0.2:" + q + "/", Outcome::either},
      {"//127.0.0.2:" + q + "/x", Outcome::refused},
      {"/" + ok, Outcome::followed},
      {"../../" + ok, Outcome::followed},
      {"HTTPS://" + self + "/" + ok, Outcome::followed},
      {"https://user:pw@" + self + "/" + ok, Outcome::followed},
      {"/" + ok.substr(0, ok.size() - 1) + " /", Outcome::followed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const FetchOutcome result = fetch("redirect-to/" + encoded(c.location) + "/");
    if (c.outcome == Outcome::either) continue;
    if (c.outcome == Outcome::followed) {
      EXPECT_TRUE(result.has_value()) << static_cast<int>(result.error().fault) << " " << result.error().clientText;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << result->text;
    EXPECT_EQ(result.error().reach, Reach::onlyRedirects);
  }
  EXPECT_FALSE(other.waitForConnection(milliseconds(50)));
}

// A chain of redirects ends at its tenth reply, and every hop goes to the site, with the form.
TEST_F(FetchTest, EndsARedirectChainAtItsTenthReply) {
  const FetchOutcome ten = fetch(
      "redirects/10/"
      "reply/200/text%2Fplain/done/");
  expectFault(ten, FetchFault::redirectLoop, "Maximum (9) redirects followed");
  EXPECT_EQ(requestsOfThisTest().size(), 10u);
}

}  // namespace

namespace {

FetchOutcome fetchFrom(const RawServer& server, SharedConnections* shared = nullptr) {
  return makeFetcher(shared)->fetch(server.baseUrl() + "webservice/rest/server.php", kSecretForm);
}

// Replies no real server sends, each ending the fetch with what happened instead of a wrong result.
TEST(FetchHostileReplies, EndEachWithItsOwnFault) {
  const std::string json = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string name;
    std::function<void(int)> reply;  // after the request has been read
    FetchFault fault;
    Reach reach;
  };
  const Case cases[] = {
      {"endless trailers",
       [&](int fd) {
         if (!sendAll(fd, json + "Transfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n")) return;
         const std::string line = "X-Trailer: " + std::string(1000, 'a') + "\r\n";
         for (int i = 0; i < 100000 && sendAll(fd, line); ++i) {
         }
       },
       FetchFault::headersTooLarge, Reach::mayHaveReached},
      {"endless headers",
       [&](int fd) {
         if (!sendAll(fd, json)) return;
         const std::string line = "X-Header: " + std::string(1000, 'a') + "\r\n";
         for (int i = 0; i < 100000 && sendAll(fd, line); ++i) {
         }
       },
       FetchFault::headersTooLarge, Reach::mayHaveReached},
      {"one huge header line",
       [&](int fd) { sendAll(fd, json + "X-Huge: " + std::string(200000, 'a') + "\r\n\r\n[]"); },
       FetchFault::headersTooLarge, Reach::mayHaveReached},
      {"closed inside the headers", [&](int fd) { sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: applic"); },
       FetchFault::connectionBroke, Reach::mayHaveReached},
      {"status 000", [&](int fd) { sendAll(fd, "HTTP/1.1 000 Nothing\r\nContent-Length: 2\r\n\r\n[]"); },
       FetchFault::malformedReply, Reach::mayHaveReached},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawServer server(1, [&](int fd, int, RawServer& self) {
      if (self.readRequest(fd)) c.reply(fd);
    });
    const FetchOutcome result = fetchFrom(server);
    ASSERT_FALSE(result.has_value()) << result->text;
    EXPECT_EQ(result.error().fault, c.fault) << result.error().clientText;
    EXPECT_EQ(result.error().reach, c.reach);
  }
}

std::string withoutLast(const std::string& bytes, std::size_t count) { return bytes.substr(0, bytes.size() - count); }

// The decoder alone, fed as a body may arrive: in pieces of any size, a piece ending anywhere (inside
// gzip's header, between deflate's first two bytes, which tell its two formats apart).
TEST(BodyDecoder, DecodesAlikeWhateverPiecesTheBodyArrivesIn) {
  const std::string json = R"([{"id":5,"username":"dedu"}])";
  const std::string gzip = compressed(json, 31);
  using Fault = DecodeError::Fault;
  struct Case {
    std::string name;
    std::vector<ContentCoding> codings;
    std::string encoded;
    std::optional<Fault> fault;
    std::size_t limit = 1000;
  };
  const std::vector<ContentCoding> gzipOnly{ContentCoding::gzip};
  const std::vector<ContentCoding> deflateOnly{ContentCoding::deflate};
  const Case cases[] = {
      {"none", {}, json, {}},
      {"gzip", gzipOnly, gzip, {}},
      {"deflate in zlib's format", deflateOnly, compressed(json, 15), {}},
      {"bare deflate data", deflateOnly, compressed(json, -15), {}},
      {"deflate over gzip", {ContentCoding::gzip, ContentCoding::deflate}, compressed(gzip, 15), {}},
      {"gzip cut inside its trailer", gzipOnly, withoutLast(gzip, 5), Fault::cut},
      {"bare deflate cut after its first byte", deflateOnly, compressed(json, -15).substr(0, 1), Fault::cut},
      {"gzip and a byte more", gzipOnly, gzip + "x", Fault::pastEnd},
      {"gzip as long as the limit", gzipOnly, gzip, {}, json.size()},
      {"gzip a byte over the limit", gzipOnly, gzip, Fault::tooLarge, json.size() - 1},
      {"none, a byte over the limit", {}, json, Fault::tooLarge, json.size() - 1},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      BodyDecoder decoder(c.codings);
      std::string body;
      std::optional<DecodeError> failed;
      for (std::size_t at = 0; at < c.encoded.size() && !failed; at += piece) {
        failed = decoder.feed(std::string_view(c.encoded).substr(at, piece), body, c.limit);
      }
      if (!failed) failed = decoder.finish();
      if (!c.fault) {
        EXPECT_FALSE(failed.has_value()) << static_cast<int>(failed->fault);
        EXPECT_EQ(body, json);
        continue;
      }
      ASSERT_TRUE(failed.has_value()) << body;
      EXPECT_EQ(failed->fault, *c.fault);
    }
  }
}

// A compressed body is text only once each of its codings' streams came to its end. A body cut on
// its way (inside gzip's trailer, in its data, before deflate's end), one that goes on past that end,
// one that is not its coding, or one in a coding not offered ends the fetch with that fault, and the
// site may have acted. Each reply's framing says it is whole (a Content-Length of what was sent, a
// last chunk, a close), as an HTTP/2 stream cut without an error may.
TEST(FetchCompressedReplies, GiveTheTextOnlyOfEveryStreamThatCameToItsEnd) {
  const std::string json = R"([{"id":5,"username":"dedu"}])";
  const std::string gzip = compressed(json, 31);
  const std::string zlib = compressed(json, 15);
  const std::string bare = compressed(json, -15);
  std::string badCrc = gzip;
  badCrc[badCrc.size() - 8] = static_cast<char>(badCrc[badCrc.size() - 8] ^ 0x01);
  enum class Framing { length, chunked, close };
  struct Case {
    std::string name;
    std::string codings;  // the reply's Content-Encoding header lines
    std::string body;
    std::optional<FetchFault> fault;  // none: the fetch gives `json` (or, for an empty body, nothing)
    std::string coding = "";          // the coding the fault names
    Framing framing = Framing::length;
    std::string status = "200 OK";
  };
  const Case cases[] = {
      {"gzip", "Content-Encoding: gzip\r\n", gzip, {}},
      {"gzip in capitals after identity", "Content-Encoding: identity, GZIP\r\n", gzip, {}},
      {"x-gzip", "Content-Encoding: x-gzip\r\n", gzip, {}},
      {"deflate in zlib's format", "Content-Encoding: deflate\r\n", zlib, {}},
      {"bare deflate data", "Content-Encoding: deflate\r\n", bare, {}},
      {"deflate over gzip", "Content-Encoding: gzip,deflate\r\n", compressed(gzip, 15), {}},
      {"deflate over gzip in two fields",
       "Content-Encoding: gzip\r\nContent-Encoding: deflate\r\n",
       compressed(gzip, 15),
       {}},
      {"gzip, no body", "Content-Encoding: gzip\r\n", "", {}},
      {"a 404 in gzip cut inside its trailer", "Content-Encoding: gzip\r\n", withoutLast(gzip, 5),
       FetchFault::codingCut, "gzip", Framing::length, "404 Not Found"},
      {"gzip cut in its data", "Content-Encoding: gzip\r\n", withoutLast(gzip, 12), FetchFault::codingCut, "gzip"},
      {"gzip cut after its header", "Content-Encoding: gzip\r\n", gzip.substr(0, 10), FetchFault::codingCut, "gzip"},
      {"gzip cut in its trailer, chunked with a trailer", "Content-Encoding: gzip\r\n", withoutLast(gzip, 5),
       FetchFault::codingCut, "gzip", Framing::chunked},
      {"gzip cut in its trailer, ended by the close", "Content-Encoding: gzip\r\n", withoutLast(gzip, 5),
       FetchFault::codingCut, "gzip", Framing::close},
      {"deflate cut before its check value", "Content-Encoding: deflate\r\n", withoutLast(zlib, 3),
       FetchFault::codingCut, "deflate"},
      {"bare deflate cut before its last block ends", "Content-Encoding: deflate\r\n", withoutLast(bare, 2),
       FetchFault::codingCut, "deflate"},
      {"whole deflate over a cut gzip", "Content-Encoding: gzip, deflate\r\n", compressed(withoutLast(gzip, 5), 15),
       FetchFault::codingCut, "gzip"},
      {"gzip with bytes after its end", "Content-Encoding: gzip\r\n", gzip + "[]", FetchFault::codingPastEnd, "gzip"},
      {"two gzip members", "Content-Encoding: gzip\r\n", gzip + gzip, FetchFault::codingPastEnd, "gzip"},
      {"gzip whose CRC is not its data's", "Content-Encoding: gzip\r\n", badCrc, FetchFault::codingCorrupt, "gzip"},
      {"plain text called deflate", "Content-Encoding: deflate\r\n", json, FetchFault::codingCorrupt, "deflate"},
      {"br, not offered", "Content-Encoding: br\r\n", "\x1b\x1b", FetchFault::codingNotOffered, "br"},
      {"compress after gzip, not offered", "Content-Encoding: gzip, compress\r\n", gzip, FetchFault::codingNotOffered,
       "compress"},
      // libcurl 7.88 refuses a sixth coding itself, as its header line arrives.
      {"six codings", "Content-Encoding: gzip, gzip, gzip, gzip, gzip, gzip\r\n", gzip, FetchFault::other},
      // A decompression bomb: 16 MiB of zeros in 16 KiB of gzip, past the 1 MiB limit of this fetch.
      {"a bomb", "Content-Encoding: gzip\r\n", compressed(std::string(std::size_t{16} << 20, '\0'), 31),
       FetchFault::tooLarge, "gzip"},
  };
  FetchSettings settings = trusted();
  settings.limits.replyBytes = std::size_t{1} << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = "HTTP/1.1 " + c.status + "\r\nContent-Type: application/json\r\n" + c.codings;
    if (c.framing == Framing::length) {
      reply += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    } else if (c.framing == Framing::chunked) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string size;
      for (std::size_t n = c.body.size(); n > 0; n /= 16) size.insert(size.begin(), kHex[n % 16]);
      reply += "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + c.body + "\r\n0\r\nX-Trailer: 1\r\n\r\n";
    } else {
      reply += "Connection: close\r\n\r\n" + c.body;
    }
    const RawServer server(1, [&](int fd, int, RawServer& self) {
      if (self.readRequest(fd)) sendAll(fd, reply);
    });
    Fetcher fetcher(settings, headerSet(0));
    const FetchOutcome result = fetcher.fetch(server.baseUrl() + "webservice/rest/server.php", kSecretForm);
    if (!c.fault) {
      ASSERT_TRUE(result.has_value()) << static_cast<int>(result.error().fault) << " " << result.error().clientText;
      EXPECT_EQ(result->text, c.body.empty() ? "" : json);
      continue;
    }
    ASSERT_FALSE(result.has_value()) << result->text;
    EXPECT_EQ(result.error().fault, *c.fault)
        << static_cast<int>(result.error().fault) << " " << result.error().clientText;
    if (c.fault != FetchFault::tooLarge && c.fault != FetchFault::other) {
      EXPECT_EQ(result.error().coding, c.coding);
    }
    EXPECT_EQ(result.error().reach, Reach::mayHaveReached);
  }
}

// After a redirect on a kept-alive connection, a site that reads the request and closes without a
// word would have libcurl send it once more on a new connection: the site may have acted on the
// first, so the fetch ends there instead, with the reply lost.
TEST(FetchHostileReplies, NeverSendTheRequestTwice) {
  for (const bool sharing : {false, true}) {
    SCOPED_TRACE(sharing ? "shared connections" : "own connection");
    SharedConnections connections(4);
    RawServer server(3, [](int fd, int connection, RawServer& self) {
      if (connection > 0) {
        if (self.readRequest(fd)) sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n[]");
        return;
      }
      if (!self.readRequest(fd)) return;
      sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /second\r\nContent-Length: 0\r\n\r\n");
      self.readRequest(fd);  // the redirected request, which is never answered
    });
    const FetchOutcome result = fetchFrom(server, sharing ? &connections : nullptr);
    ASSERT_FALSE(result.has_value()) << result->text;
    EXPECT_EQ(result.error().fault, FetchFault::connectionBroke);
    EXPECT_EQ(result.error().reach, Reach::mayHaveReached);
    EXPECT_EQ(server.requests(), 2);
  }
}

// SIGUSR1 blocked in this thread, and so in every thread it starts from here on, and a signalfd
// that reads it. A signal left pending is taken before the mask is restored, so none ends the process.
class BlockedSignal {
 public:
  BlockedSignal() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~BlockedSignal() {
    signalfd_siginfo info{};
    while (fd_ >= 0 && read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    if (fd_ >= 0) close(fd_);
    pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
  }
  BlockedSignal(const BlockedSignal&) = delete;
  BlockedSignal& operator=(const BlockedSignal&) = delete;
  int fd() const { return fd_; }

 private:
  sigset_t set_{};
  int fd_ = -1;
};

// A signal on the fetcher's interrupt descriptor ends a fetch in flight, whether the fetcher runs its
// transfers itself or on shared connections, and the failure says the request may have reached the site.
TEST(FetchInterrupt, EndsAFetchInFlightOwnOrShared) {
  for (const bool sharing : {false, true}) {
    SCOPED_TRACE(sharing ? "shared connections" : "own connection");
    const BlockedSignal blocked;  // first: the threads below inherit the mask
    ASSERT_GE(blocked.fd(), 0);
    SharedConnections connections(1);
    RawServer server(1, [](int fd, int, RawServer& self) {
      if (self.readRequest(fd)) self.readRequest(fd);  // read, never answered
    });
    FetchSettings settings = trusted();
    settings.limits.total = milliseconds(60000);  // only the signal ends it
    settings.interruptFd = blocked.fd();
    std::unique_ptr<Fetcher> fetcher = sharing ? std::make_unique<Fetcher>(settings, headerSet(0), connections)
                                               : std::make_unique<Fetcher>(settings, headerSet(0));
    std::thread sender([&] {
      for (int i = 0; i < 1000 && server.requests() == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
      kill(getpid(), SIGUSR1);
    });
    const FetchOutcome result = fetcher->fetch(server.baseUrl() + "webservice/rest/server.php", kSecretForm);
    sender.join();
    expectFault(result, FetchFault::interrupted);
    EXPECT_EQ(result.error().signal, SIGUSR1);
    EXPECT_EQ(result.error().reach, Reach::mayHaveReached);
  }
}

// Fetchers on several threads share the engine's kept-alive connections: none waits for another's
// whole exchange, and no connection is opened where an idle one could carry the request.
TEST(SharedConnections, CarryTheFetchesOfSeveralThreadsOnKeptAliveConnections) {
  constexpr int kThreads = 4, kFetchesEach = 5;
  std::atomic<int> connections{0};
  RawServer server(kThreads * kFetchesEach, [&](int fd, int, RawServer& self) {
    ++connections;
    while (self.readRequest(fd)) {
      if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]")) return;
    }
  });
  SharedConnections shared(kThreads);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      Fetcher fetcher(trusted(), headerSet(0), shared);
      for (int i = 0; i < kFetchesEach; ++i) {
        const FetchOutcome result = fetcher.fetch(server.baseUrl() + "webservice/rest/server.php", kSecretForm);
        if (result && result->text == "[]" && result->status == 200) ++answered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered, kThreads * kFetchesEach);
  EXPECT_EQ(server.requests(), kThreads * kFetchesEach);
  EXPECT_LE(connections, kThreads);
}

// A transfer that waits on its site does not hold back another, over plain http (where the kind of
// connection is known only from the first reply) and over https (where the handshake tells).
void expectSideBySide(SharedConnections& shared, const std::string& slowUrl, const std::string& quickUrl,
                      const std::function<bool()>& slowSent) {
  std::atomic<bool> slowEnded{false};
  std::thread slow([&] {
    Fetcher fetcher(trusted(), headerSet(0), shared);
    EXPECT_FALSE(fetcher.fetch(slowUrl, kSecretForm).has_value());
    slowEnded = true;
  });
  // Until the slow request is on the wire (at most 5 s, for a loaded machine).
  for (int i = 0; i < 1000 && !slowSent(); ++i) std::this_thread::sleep_for(milliseconds(5));
  Fetcher quick(trusted(), headerSet(0), shared);
  const FetchOutcome result = quick.fetch(quickUrl, kSecretForm);
  EXPECT_FALSE(slowEnded);
  slow.join();
  ASSERT_TRUE(result.has_value()) << result.error().clientText;
  EXPECT_EQ(result->text, "[]");
}

TEST(SharedConnections, RunTransfersSideBySideOverPlainHttp) {
  SharedConnections shared(2);
  RawServer server(2, [](int fd, int connection, RawServer& self) {
    if (!self.readRequest(fd)) return;
    if (connection == 0) {
      self.readRequest(fd);  // never answered: the slow one, ended by the overall limit
      return;
    }
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]");
  });
  expectSideBySide(shared, server.baseUrl() + "slow", server.baseUrl() + "quick",
                   [&] { return server.requests() > 0; });
}

TEST_F(FetchTest, SharedTransfersRunSideBySideOverHttps) {
  SharedConnections shared(2);
  expectSideBySide(shared, url("trickle/50/"), url("case/empty-list/"),
                   [&] { return requestsOfThisTest().size() > 0; });
}

}  // namespace
