// The built program against a site that misbehaves, and an audit of what every failure shows.
#include "site/hints.h"
#include "site/request.h"
#include "tests/harness.h"

#include <gtest/gtest.h>

#include <signal.h>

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
       "panic: Protocol \"file\" not supported or disabled in libcurl",
       {"hint: " + std::string(hint::kOnlyHttp), kOnlyRedirects}},
      {"redirect-to/ftp%3A%2F%2F127.0.0.1%3A1%2F/",
       "panic: Protocol \"ftp\" not supported or disabled in libcurl",
       {"hint: " + std::string(hint::kOnlyHttp), kOnlyRedirects}},
      {"redirect-to/http%3A%2F%2F127.0.0.1%3A1%2F/",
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
  const ProcessResult run = runMoodle(
      {"--site", site.baseUrl() + "reply/200/text%2Fplain/%00a%FF%FEb%C3%28%00%EF%BB%BF/", "--email", "d@example.com"},
      secretsEnv());
  EXPECT_EQ(run.out, std::string("\0a\xFF\xFE"
                                 "b\xC3(\0\xEF\xBB\xBF\n",
                                 12));
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(firstLine(run.err).starts_with("panic: Server returned unexpected response. ")) << run.err;
}

TEST(Faults, TakeAReplyOfTwoHundredMegabytesWhole) {
  StandinSite site;
  constexpr std::size_t kSize = 200'000'000;
  // Reading that much takes a while in the sanitizer build on a small machine.
  RunOptions options(secretsEnv());
  options.limit = std::chrono::seconds(200);
  const ProcessResult run = runMoodle(
      {"--site", site.baseUrl() + "large/" + std::to_string(kSize) + "/", "--email", "d@example.com"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.out.size(), kSize + 1);
  const std::string head = R"([{"id":5,"username":"dedu","filler":")";
  EXPECT_EQ(run.out.substr(0, head.size()), head);
  EXPECT_EQ(run.out.substr(kSize - 3), "\"}]\n");
  EXPECT_EQ(run.out.find_first_not_of('x', head.size()), kSize - 3);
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
      {{"--site", base + "reply/200/text%2Fplain/%5B%5D/", "--email", email}, secretsEnv()},
      {{"--site", base + "reply/200/text%2Fplain/%5B%7B%7D%5D/", "--email", email}, secretsEnv()},
      {{"--site", base + "reply/200/text%2Fplain/%5B%7B%22id%22%3A%22x%22%7D%5D/", "--email", email}, secretsEnv()},
      {{"--site", base + "reply/200/text%2Fplain/%7B%22exception%22%3A%22x%22%7D/", "--email", email}, secretsEnv()},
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
}

TEST(SecretsAudit, TheCommandLineOfARunningProgramHoldsNoSecret) {
  SilentListener listener;
  std::string cmdline;
  RunOptions options(secretsEnv());
  options.whileRunning = [&](pid_t pid) {
    // Long enough for the program to have read its secrets and to be waiting on the site.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    cmdline = content.str();
    kill(pid, SIGTERM);
  };
  runMoodle({"--site", "http://127.0.0.1:" + std::to_string(listener.port()) + "/", "--email", "d@example.com"},
            options);
  EXPECT_NE(cmdline.find("--email"), std::string::npos) << "the process was not seen running";
  EXPECT_EQ(cmdline.find(kToken), std::string::npos);
  EXPECT_EQ(cmdline.find(kPassword), std::string::npos);
}

}  // namespace
