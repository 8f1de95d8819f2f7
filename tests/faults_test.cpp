// The built program against a site that misbehaves, and an audit of what every failure shows.
#include "site/hints.h"
#include "site/reply.h"
#include "site/request.h"
#include "tests/checks.h"
#include "tests/harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

const std::string kToken = StandinSite::kToken;
constexpr const char* kPassword = "P@ss w0rd!1";
const std::string kNeverSent = "hint: " + std::string(hint::kNeverSent);
const std::string kLost = "hint: " + std::string(hint::kReplyLost);
const std::string kBroken = "hint: " + std::string(hint::kConnectionBroke);
const std::string kOnlyRedirects = "hint: " + std::string(hint::kOnlyRedirects);
const std::string kRefusedAtPort1 =
    "panic: Failed to connect to 127.0.0.1 port 1 after N ms: Couldn't connect to server";

Env secretsEnv() { return {{"MOODLE_TOKEN", kToken}, {"MOODLE_PASSWORD", kPassword}}; }

TEST(Faults, EndEveryBrokenExchangeWithThePanicLineAndWhatItMeansForTheAccount) {
  StandinSite site;
  const std::string base = site.baseUrl();
  struct Case {
    std::string path;
    std::string panic;
    std::vector<std::string> hints;
  };
  const Case cases[] = {
      {"reset/", "panic: Recv failure: Connection reset by peer", {kBroken, kLost}},
      {"close-after-headers/", "panic: transfer closed with 100 bytes remaining to read", {kBroken, kLost}},
      {"cut/", "panic: transfer closed with 91 bytes remaining to read", {kBroken, kLost}},
      {"chunked-cut/", "panic: transfer closed with outstanding read data remaining", {kBroken, kLost}},
      {"redirect-to/file%3A%2F%2F%2Fetc%2Fpasswd/",
       "panic: Refused a redirect whose target cannot be read: the request is sent to the site's own address only",
       {"hint: " + std::string(hint::kMalformedRedirect), kOnlyRedirects}},
      {"redirect-to/ftp%3A%2F%2F127.0.0.1%3A1%2F/",
       "panic: Protocol \"ftp\" not supported or disabled in libcurl",
       {"hint: " + std::string(hint::kOnlyHttp), kOnlyRedirects}},
      {"redirect-to/https%3A%2F%2F127.0.0.1%3A1%2F/",
       kRefusedAtPort1,
       {"hint: " + std::string(hint::kRefused), kOnlyRedirects}},
      {"loop/", "panic: Maximum (9) redirects followed", {"hint: " + std::string(hint::kRedirectLoop), kOnlyRedirects}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ProcessResult run = runMoodle({"--site", base + c.path, "--email", "d@example.com"}, secretsEnv());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "\n");
    EXPECT_EQ(withoutTimings(firstLine(run.err)), c.panic);
    EXPECT_EQ(laterLines(run.err), c.hints);
    EXPECT_LT(run.elapsed, std::chrono::seconds(5));
  }
}

TEST(Faults, RefuseEveryTlsServerThatCannotBeTrusted) {
  struct Case {
    StandinSite::Options site;
    std::string panic;
    std::string hint;
  };
  const Case cases[] = {
      {{.certificate = "expired"},
       "panic: SSL certificate problem: certificate has expired",
       "hint: The site's certificate has expired, or this machine's clock is wrong."},
      {{.certificate = "otherhost"},
       "panic: SSL: no alternative certificate subject name matches target host name '127.0.0.1'",
       "hint: The site's certificate is for another host name: use the name it was made for in the base URL."},
      {{.tls10Only = true}, "", "hint: The TLS handshake failed:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.panic);
    StandinSite site(c.site);
    const ProcessResult run = runMoodle({"--site", site.baseUrl(), "--email", "d@example.com"}, secretsEnv());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "\n");
    if (!c.panic.empty()) {
      EXPECT_EQ(firstLine(run.err), c.panic);
    }
    const std::vector<std::string> hints = laterLines(run.err);
    ASSERT_EQ(hints.size(), 2u) << run.err;
    EXPECT_TRUE(hints[0].starts_with(c.hint)) << hints[0];
    EXPECT_EQ(hints[1], kNeverSent);
    EXPECT_TRUE(site.requests().empty());
  }
  // The same untrusted CA, the system's store in force.
  StandinSite site;
  const ProcessResult run = runMoodle({"--site", site.baseUrl(), "--email", "d@example.com"},
                                      {{"MOODLE_TOKEN", kToken}, {"SSL_CERT_DIR", "/etc/ssl/certs"}});
  EXPECT_EQ(firstLine(run.err), "panic: SSL certificate problem: unable to get local issuer certificate");
}

TEST(Faults, WriteAnyBodyToStandardOutputByteForByte) {
  StandinSite site;
  const ProcessResult run =
      runMoodle({"--site", site.baseUrl() + "case/binary-body/", "--email", "d@example.com"}, secretsEnv());
  EXPECT_EQ(run.out, std::string("\0a\xFF\xFE"
                                 "b\xC3(\0\xEF\xBB\xBF\n",
                                 12));
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(firstLine(run.err).starts_with("panic: Server returned unexpected response. ")) << run.err;
}

// Replies a hostile or broken site may send: each run ends well within the time limit, and the
// program as it ships stays under twice the reply limit plus 32 MiB (the instrumented build reserves
// memory of its own, so its figure says nothing).
TEST(Faults, BoundEveryHostileReplyInTimeAndMemory) {
  StandinSite site;
  constexpr long kCeilingKiB = (2 * 64 + 32) * 1024;
  const std::string tooLarge = "panic: The reply is larger than 64 MiB: the fetch stopped there";
  const std::string unexpected = "panic: " + std::string(kUnexpectedResponse);
  const std::string timedOut = "panic: Overall time-out: ";
  const std::string notOffered = "panic: The reply is compressed as ";
  struct Case {
    std::string path;
    int status;
    std::string panic;  // how the first line of standard error begins; empty for a success
    std::string password = "";
  };
  const Case cases[] = {
      {"large/30000000/", 0, ""},
      {"large/70000000/", 2, tooLarge},
      {"unterminated/60000000/", 2, unexpected + "Not valid JSON at byte 60000001: Missing a closing quotation mark"},
      {"bomb/gzip/1000000000/", 2, tooLarge},
      {"bomb/deflate/1000000000/", 2, tooLarge},
      // Codings the request does not offer are refused before their body is read.
      {"bomb/br/1000000000/", 2, notOffered + "\"br\""},
      {"bomb/zstd/1000000000/", 2, notOffered + "\"zstd\""},
      {"deep/50000000/", 2, unexpected + "The reply is an object, not a list of records."},
      {"lines/3000000/", 2, "panic: m. "},
      {"case/nul-after-list/", 2, unexpected + "The reply holds a NUL byte at byte 11, where JSON allows none."},
      // A one-letter password that the filler holds millions of times: masked, the text grows eightfold.
      {"unterminated/60000000/", 2, unexpected + "Not valid JSON at byte 60000001: Missing a closing quotation mark",
       "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.password);
    RunOptions options(secretsEnv());
    if (!c.password.empty()) options.env["MOODLE_PASSWORD"] = c.password;
    options.limit = std::chrono::seconds(40);
    options.measurePeak = testingOtherBinary();
    const ProcessResult run = runMoodle({"--site", site.baseUrl() + c.path, "--email", "d@example.com"}, options);
    expectCleanStandardError(run.err);
    const bool standinLate =
        run.err.starts_with(timedOut) && run.err.find(" with 0 bytes received)") != std::string::npos;
    if ((!testingOtherBinary() && run.err.starts_with(timedOut)) || standinLate) {
      // The instrumented build decodes a gigabyte several times slower, and on a loaded machine the
      // stand-in may take as long to compress one: the overall limit may end the exchange first,
      // which bounds it all the same.
      EXPECT_EQ(run.status, 2);
      EXPECT_LT(run.elapsed, std::chrono::seconds(60));
      continue;
    }
    EXPECT_EQ(run.status, c.status) << run.err.substr(0, 500);
    EXPECT_TRUE(run.err.starts_with(c.panic)) << run.err.substr(0, 500);
    // The program as it ships ends each well within the limit; the instrumented one masks and reads
    // many times slower, so its bound is the limit's with room for that.
    EXPECT_LT(run.elapsed, std::chrono::seconds(testingOtherBinary() ? 16 : 60));
    if (options.measurePeak) {
      EXPECT_GT(run.peakKiB, 0);
      EXPECT_LT(run.peakKiB, kCeilingKiB);
    }
    if (c.status == 0) {
      // A reply under the limit is printed whole.
      ASSERT_EQ(run.out.size(), 30'000'001u);
      const std::string head = R"([{"id":5,"username":"dedu","filler":")";
      EXPECT_EQ(run.out.substr(0, head.size()), head);
      EXPECT_EQ(run.out.substr(run.out.size() - 4), "\"}]\n");
      EXPECT_EQ(run.out.find_first_not_of('x', head.size()), run.out.size() - 4);
    }
  }
}

// The site's message, error code, debugging information and content type are the site's own text:
// escape sequences and line ends in them stay visible and never start a line.
TEST(Faults, ShowNoControlCharacterFromTheSite) {
  StandinSite site;
  const std::string reply =
      std::string(R"({"exception":"x\u001b]52;c;AAAA\u0007","errorcode":"invalidparameter",)") +
      R"("message":"\u001b[2JGone\r\nhint: The request never reached the site\u009b","debuginfo":"a\u001b[31m\nb"})";
  std::string encoded;
  for (const char c : reply)
    encoded += "%" + std::string(1, "0123456789ABCDEF"[static_cast<unsigned char>(c) >> 4]) +
               std::string(1, "0123456789ABCDEF"[c & 0xF]);
  const ProcessResult run = runMoodle(
      {"--site", site.baseUrl() + "reply/400/application%2Fjson/" + encoded + "/", "--email", "d@example.com"},
      secretsEnv());
  EXPECT_EQ(run.status, 2);
  expectCleanStandardError(run.err);
  EXPECT_TRUE(run.err.starts_with("panic: \\x1b[2JGone\\x0d\n      hint: The request never reached the site\\u009b. "))
      << run.err;
  EXPECT_NE(run.err.find("hint: The site's debugging information: a\\x1b[31m\n      b\n"), std::string::npos)
      << run.err;
  // Standard output is data for the caller: the reply as it came.
  EXPECT_EQ(run.out, reply + "\n");
  const ProcessResult gated =
      runMoodle({"--site", site.baseUrl() + "case/escape-in-type/", "--email", "d@example.com"}, secretsEnv());
  EXPECT_EQ(firstLine(gated.err), "panic: Ignored non-text response: image/png\\x1b[2J");
}

// The reply is the one record of what the site did: when it cannot be written, the run fails, and
// says whether the account exists.
TEST(Faults, ReportAReplyThatCannotBeWritten) {
  struct Case {
    Stdout out;
    std::string why;
  };
  const Case cases[] = {
      {Stdout::devFull, "No space left on device"},
      {Stdout::brokenPipe, "Broken pipe"},
      {Stdout::closed, "the stream is closed"},
  };
  StandinSite site;
  int created = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RunOptions options(secretsEnv());
    options.out = c.out;
    const ProcessResult run =
        runMoodle({"--site", site.baseUrl(), "--email", "u" + std::to_string(created) + "@example.com", "--username",
                   "u" + std::to_string(created)},
                  options);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(firstLine(run.err), "panic: The site's reply could not be written to standard output (" + c.why + ")");
    EXPECT_EQ(laterLines(run.err),
              std::vector<std::string>{"hint: The site created the account: its id is " + std::to_string(3 + created) +
                                       ". It exists now, so do not run again to create it."});
    ++created;
  }
  // A refusal that cannot be written still says why the site refused, and that the reply is lost.
  RunOptions options(Env{{"MOODLE_TOKEN", "wrong"}});
  options.out = Stdout::devFull;
  const ProcessResult refused = runMoodle({"--site", site.baseUrl(), "--email", "d@example.com"}, options);
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(firstLine(refused.err).starts_with("panic: Invalid token - token not found. ")) << refused.err;
  EXPECT_EQ(laterLines(refused.err).back(),
            "hint: The site's reply could not be written to standard output (No space left on device).");
}

// A site whose address says http behind a TLS proxy sends https requests on to plain http: the
// request, token and all, must not follow in the clear.
TEST(Faults, RefuseARedirectFromHttpsToPlainHttp) {
  StandinSite site;
  const std::string plainPort = site.plainUrl().substr(site.plainUrl().rfind(':') + 1, std::string::npos);
  const std::string target = queryEncode(site.plainUrl() + "webservice/rest/server.php");
  const ProcessResult run =
      runMoodle({"--site", site.baseUrl() + "redirect-to/" + target + "/", "--email", "d@example.com"}, secretsEnv());
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "\n");
  EXPECT_EQ(firstLine(run.err), "panic: Refused a redirect from https to plain http (" + site.plainUrl() +
                                    "): it would have sent the request in the clear");
  EXPECT_EQ(laterLines(run.err), (std::vector<std::string>{"hint: " + std::string(hint::kDowngrade), kOnlyRedirects}));
  for (const nlohmann::json& request : site.requests()) {
    EXPECT_NE(std::to_string(request["port"].get<int>()), plainPort.substr(0, plainPort.size() - 1));
  }
}

// Every failure path the program has: the secrets in clear or query-encoded appear nowhere, and a
// run leaves no file behind in its working directory, its home or its temporary directory.
TEST(SecretsAudit, NoFailureShowsASecretOrWritesAFile) {
  StandinSite site;
  const std::string base = site.baseUrl();
  const std::string encodedPassword = queryEncode(kPassword);
  const std::string tokenFile = makeTempDir() + "/token";
  std::ofstream(tokenFile) << kToken << "\n";
  Env untrusted = secretsEnv();
  untrusted["SSL_CERT_DIR"] = makeTempDir();
  const Env onlyPassword{{"MOODLE_PASSWORD", kPassword}};
  const std::string email = "d@example.com";
  const std::pair<std::vector<std::string>, Env> runs[] = {
      // usage errors
      {{"--email", email}, secretsEnv()},
      {{"--site", base}, secretsEnv()},
      {{"--site", base, "--email", email}, onlyPassword},
      {{"--site", base, "--email", email, "--token", kToken}, secretsEnv()},
      {{"--site", base, "--email", email, "--token=" + kToken}, secretsEnv()},
      {{"--site", base, "--email", email, "--password", kPassword}, secretsEnv()},
      {{"--site", base, "--email", email, "--password=" + encodedPassword}, secretsEnv()},
      {{"--site", base, "--email", email, kToken}, secretsEnv()},
      {{"--site", base, "--email", email, "--token-file", tokenFile + ".missing"}, onlyPassword},
      {{"--site", base, "--email", email, "--password-file", "/"}, secretsEnv()},
      // the e-mail check
      {{"--site", base, "--email", "nowhere"}, secretsEnv()},
      // fetch failures
      {{"--site", "http://127.0.0.1:1/", "--email", email}, secretsEnv()},
      {{"--site", base, "--email", email}, untrusted},
      {{"--site", base + "redirects/10/", "--email", email}, secretsEnv()},
      {{"--site", base + "redirect-to/ftp%3A%2F%2F127.0.0.1%3A1%2F/", "--email", email}, secretsEnv()},
      {{"--site", base + "reset/", "--email", email}, secretsEnv()},
      {{"--site", base + "chunked-cut/", "--email", email}, secretsEnv()},
      {{"--site", "https://127.0.0.1:1/ bad url", "--email", email}, secretsEnv()},
      // the content-type gate
      {{"--site", base + "reply/200/image%2Fpng/x/", "--email", email}, secretsEnv()},
      // the site's refusals and replies of other forms
      {{"--site", base, "--email", email, "--username", "Upper"}, secretsEnv()},
      {{"--site", base, "--email", email, "--token-file", tokenFile}, {{"MOODLE_PASSWORD", "weak"}}},
      {{"--site", base + "captured/debug-on/uppercase-username/", "--email", email}, secretsEnv()},
      {{"--site", base + "captured/wrong-path/", "--email", email}, secretsEnv()},
      {{"--site", base + "captured/format-omitted-error/", "--email", email}, secretsEnv()},
      {{"--site", base + "case/empty-list/", "--email", email}, secretsEnv()},
      {{"--site", base + "case/empty-record/", "--email", email}, secretsEnv()},
      {{"--site", base + "case/id-not-a-number/", "--email", email}, secretsEnv()},
      {{"--site", base + "case/exception-without-message/", "--email", email}, secretsEnv()},
      // a site that quotes the request it was sent, and a base URL that cannot be used
      {{"--site", base + "echo/", "--email", email}, secretsEnv()},
      {{"--site", base + "echo/", "--email", email, "--token-file", tokenFile}, {{"MOODLE_PASSWORD", "weak"}}},
      {{"--site", "https:///", "--email", email}, secretsEnv()},
      {{"--site", base, "--email", email, "--token-file", kToken}, secretsEnv()},
  };
  for (const auto& [args, env] : runs) {
    SCOPED_TRACE(args.size() > 1 ? args[1] + " " + args.back() : args[0]);
    const std::string work = makeTempDir(), home = makeTempDir(), temp = makeTempDir();
    RunOptions options(env);
    options.env["HOME"] = home;
    options.env["TMPDIR"] = temp;
    options.workDir = work;
    const ProcessResult run = runMoodle(args, options);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.err.starts_with("panic: ")) << run.err;
    for (const std::string& secret : {kToken, std::string(kPassword), encodedPassword}) {
      EXPECT_EQ(run.out.find(secret), std::string::npos) << "stdout shows a secret: " << run.out;
      EXPECT_EQ(run.err.find(secret), std::string::npos) << "stderr shows a secret: " << run.err;
    }
    for (const std::string& dir : {work, home, temp}) {
      EXPECT_TRUE(std::filesystem::is_empty(dir)) << "the run wrote into " << dir;
    }
  }
  // What the site's web server logs of each request: its request line.
  ASSERT_FALSE(site.requests().empty());
  for (const nlohmann::json& request : site.requests()) {
    const std::string line = request["line"];
    for (const std::string& secret : {kToken, std::string(kPassword), encodedPassword}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << "the site's log shows a secret: " << line;
    }
  }
}

// An error page that quotes the call it was sent: on standard output too, the secrets are masked,
// and the rest of the page is left as it came.
TEST(SecretsAudit, AReplyQuotingTheCallShowsItsSecretsMasked) {
  StandinSite site;
  const ProcessResult run = runMoodle({"--site", site.baseUrl() + "echo/", "--email", "d@example.com"}, secretsEnv());
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.out.starts_with("<html><body>Error for /echo/webservice/rest/server.php wstoken=(hidden)&amp;"))
      << run.out;
  EXPECT_NE(run.out.find("&amp;users[0][password]=(hidden)</body></html>\n"), std::string::npos) << run.out;
}

// Basic authentication in front of a site is real, so a base URL may carry a password: it is sent,
// and shown nowhere.
TEST(SecretsAudit, APasswordInTheBaseUrlIsSentButNeverShown) {
  StandinSite site;
  const std::string withUser = "https://admin:Gate%2Fpass9@" + site.baseUrl().substr(std::string("https://").size());
  for (const std::string path : {"", "echo/", "reply/200/image%2Fpng/x/"}) {
    SCOPED_TRACE(path);
    const ProcessResult run =
        runMoodle({"--site", withUser + path, "--email", "d@example.com"}, Env{{"MOODLE_TOKEN", "wrongtoken"}});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.find("Gate"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Gate"), std::string::npos) << run.out;
    if (path.empty()) {
      EXPECT_NE(run.err.find("https://admin:(hidden)@127.0.0.1:"), std::string::npos) << run.err;
    }
  }
  const nlohmann::json first = site.requests().at(0);
  std::string authorization;
  for (const auto& header : first["headers"]) {
    if (header[0] == "Authorization") authorization = header[1];
  }
  EXPECT_EQ(authorization, "Basic YWRtaW46R2F0ZS9wYXNzOQ==");  // admin:Gate/pass9
}

TEST(SecretsAudit, TheCommandLineOfARunningProgramHoldsNoSecret) {
  SilentListener listener;
  std::string cmdline;
  RunOptions options(secretsEnv());
  bool waiting = false;
  options.whileRunning = [&](pid_t pid) {
    // Once it has connected, the program has read its secrets and is waiting on the site.
    waiting = listener.waitForConnection(std::chrono::seconds(20));
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    cmdline = content.str();
    kill(pid, SIGTERM);
  };
  runMoodle({"--site", "http://127.0.0.1:" + std::to_string(listener.port()) + "/", "--email", "d@example.com"},
            options);
  EXPECT_TRUE(waiting) << "the program never connected";
  EXPECT_NE(cmdline.find("--email"), std::string::npos) << "the process was not seen running";
  EXPECT_EQ(cmdline.find(kToken), std::string::npos);
  EXPECT_EQ(cmdline.find(kPassword), std::string::npos);
}

}  // namespace

namespace {

// The TLS library would write the session's keys to the file SSLKEYLOGFILE names.
TEST(SecretsAudit, NoTlsKeyLogIsWritten) {
  StandinSite site;
  const std::string keys = makeTempDir() + "/keys";
  Env env = secretsEnv();
  env["SSLKEYLOGFILE"] = keys;
  const ProcessResult run = runMoodle({"--site", site.baseUrl(), "--email", "d@example.com"}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(std::filesystem::exists(keys));
}

// However the base URL is written, the Basic-authentication password the HTTP client finds in it is
// shown nowhere.
TEST(SecretsAudit, ABasicAuthPasswordIsMaskedWhereverTheClientFindsIt) {
  StandinSite site;
  const std::string hostPort = site.baseUrl().substr(std::string("https://").size());  // ends with "/"
  for (const std::string& base : {"https:/admin:Gate9pw@" + hostPort, "admin:Gate9pw@" + hostPort + "x://y/",
                                  "HTTPS://admin:Gate9pw@" + hostPort}) {
    SCOPED_TRACE(base);
    const ProcessResult run = runMoodle({"--site", base, "--email", "d@example.com"}, Env{{"MOODLE_TOKEN", "wrong"}});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.find("Gate9pw"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Gate9pw"), std::string::npos) << run.out;
  }
}

// A reply that does not confirm the account has every form of each secret masked, however short.
TEST(SecretsAudit, AnEchoShowsNoFormOfAShortSecret) {
  StandinSite site;
  for (const std::string password : {"Ab1!xyz", "a<b c~'d\"", "x"}) {
    SCOPED_TRACE(password);
    const ProcessResult run = runMoodle({"--site", site.baseUrl() + "echo/", "--email", "d@example.com"},
                                        Env{{"MOODLE_TOKEN", kToken}, {"MOODLE_PASSWORD", password}});
    EXPECT_EQ(run.status, 2);
    for (const std::string& form : {password, queryEncode(password)}) {
      if (form.size() < 2) continue;  // a single letter is masked too, but also occurs in the page's words
      EXPECT_EQ(run.out.find(form), std::string::npos) << run.out;
      EXPECT_EQ(run.err.find(form), std::string::npos) << run.err;
    }
  }
}

// The TLS library would read a trust store without any limit: what SSL_CERT_FILE names is looked at
// before, and only the variable is named.
TEST(Faults, RefuseATrustStoreThatCannotBeReadAtOnce) {
  const std::string dir = makeTempDir();
  const std::string fifo = dir + "/ca.pem";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir + "/large.pem";
  std::ofstream(large) << std::string(3 << 20, '-');
  struct Case {
    Env env;
    std::string panic;
  };
  const Case cases[] = {
      {Env{{"SSL_CERT_FILE", fifo}}, "panic: SSL_CERT_FILE names something other than a file (a pipe or a device?)"},
      {Env{{"SSL_CERT_FILE", large}},
       "panic: SSL_CERT_FILE names a file over 2 MiB: no certificate bundle is that large"},
      {Env{{"SSL_CERT_DIR", fifo}}, "panic: SSL_CERT_DIR names something other than a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.panic);
    Env env = c.env;
    env["MOODLE_TOKEN"] = kToken;
    const ProcessResult run = runMoodle({"--site", "https://127.0.0.1:1/", "--email", "d@example.com"}, env);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(firstLine(run.err), c.panic);
    EXPECT_LT(run.elapsed, std::chrono::seconds(5));
  }
}

// Stopped by a signal, a run still says what it did: the empty line, the panic line, and whether the
// site may have the account.
TEST(Faults, SayWhatAnInterruptedRunDid) {
  StandinSite site;
  struct Case {
    std::string name;
    int signal;
    bool sent;  // whether the request reached the site before the signal
  };
  const Case cases[] = {{"SIGINT", SIGINT, false}, {"SIGTERM", SIGTERM, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SilentListener silent;
    RunOptions options(secretsEnv());
    options.whileRunning = [&](pid_t pid) {
      if (c.sent) {
        // The stand-in reads the request and never answers.
        for (int i = 0; i < 400 && site.requests().empty(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else {
        silent.waitForConnection(std::chrono::seconds(10));
      }
      kill(pid, c.signal);
    };
    const std::string base =
        c.sent ? site.baseUrl() + "silent/" : "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
    const ProcessResult run = runMoodle({"--site", base, "--email", "d@example.com"}, options);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "\n");
    EXPECT_EQ(firstLine(run.err), "panic: Interrupted by " + c.name);
    EXPECT_EQ(laterLines(run.err).back(), c.sent ? kLost : kNeverSent);
    EXPECT_LT(run.elapsed, std::chrono::seconds(8));
  }
}

}  // namespace
