// The built program end to end: what it prints, its exit status, and what the site received.
#include "cli/input_names.h"
#include "cli/report.h"
#include "site/hints.h"
#include "site/http/headers.h"
#include "site/http/text.h"
#include "site/reply.h"
#include "site/request.h"
#include "tests/checks.h"
#include "tests/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>

namespace {

// The @, the blank and the ! make the encoded form, P%40ss+w0rd%211, differ from the plain one, so
// a search for secrets has two spellings to look for.
constexpr const char* kPassword = "P@ss w0rd!1";
const std::string kToken = StandinSite::kToken;
const std::string kEncodedPassword = queryEncode(kPassword);

// Holds no password, so a run with this environment alone asks the site to make one, unless the
// test adds MOODLE_PASSWORD or a password file.
Env tokenEnv() { return {{"MOODLE_TOKEN", kToken}}; }

// Has no line end, to compare with the lines that laterLines splits off; tests that compare the
// whole of stderr add the "\n" themselves.
std::string hintLine(std::string_view sentence) { return "hint: " + std::string(sentence); }

// The N stands for the measured time, which differs from run to run: stderr has to go through
// withoutTimings before it is compared with this.
const std::string kRefusedAtPort1 =
    "panic: Failed to connect to 127.0.0.1 port 1 after N ms: Couldn't connect to server";

// Binary mode keeps line ends such as "\r\n" as given. The stream is a temporary, destroyed at the
// end of its statement, so the content is written out before the path is returned and a program
// started next can read it.
std::string writeFile(const std::string& content) {
  const std::string path = makeTempDir() + "/secret";
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Neither secret, in clear or query-encoded, may show anywhere a user can see it.
void expectNoSecrets(const ProcessResult& run) {
  for (const std::string& secret : {kToken, std::string(kPassword), kEncodedPassword}) {
    EXPECT_EQ(run.out.find(secret), std::string::npos) << "stdout shows a secret: " << run.out;
    EXPECT_EQ(run.err.find(secret), std::string::npos) << "stderr shows a secret: " << run.err;
  }
}

// The two names are the ones the program sends when no name option is given, as the form in the
// first test shows. A test that passes another first name has to set it on the result.
AccountDetails account(const std::string& email, const std::string& username, const std::string& password) {
  return AccountDetails{"Dedu", "Viziva", email, username, password};
}

TEST(Run, CreatesTheAccountAndPrintsOnlyTheSitesReply) {
  StandinSite site;
  Env env = tokenEnv();
  env["MOODLE_PASSWORD"] = kPassword;
  const ProcessResult run = runMoodle({"--site", site.baseUrl(), "--email", "dedu@example.com"}, env);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "[{\"id\":3,\"username\":\"dedu\"}]\n");
  EXPECT_EQ(run.err, "");
  const std::vector<nlohmann::json> requests = site.requests();
  // Has to be an ASSERT: with no request recorded, the lines below would index an empty vector.
  ASSERT_EQ(requests.size(), 1u);
  // A POST of the form: the request line, which web servers log, holds no query and no secret.
  EXPECT_EQ(requests[0]["line"], "POST /webservice/rest/server.php HTTP/1.1");
  // The whole body is compared, so a parameter added, dropped or moved fails here. The password
  // shows both encodings: its blank becomes +, its @ and ! become %40 and %21.
  EXPECT_EQ(requests[0]["body"],
            "wstoken=" + kToken +
                "&wsfunction=core_user_create_users&moodlewsrestformat=json&users[0][firstname]=Dedu"
                "&users[0][lastname]=Viziva&users[0][email]=dedu%40example.com&users[0][username]=dedu"
                "&users[0][password]=P%40ss+w0rd%211");
}

TEST(Run, ReachesTheSameEndpointWithOrWithoutTheFinalSlash) {
  StandinSite site;
  std::string bare = site.baseUrl();
  bare.pop_back();
  EXPECT_EQ(runMoodle({"--site", bare, "--email", "a@example.com", "--username", "a"}, tokenEnv()).status, 0);
  EXPECT_EQ(runMoodle({"--site", site.baseUrl(), "--email", "b@example.com", "--username", "b"}, tokenEnv()).status, 0);
  const std::vector<nlohmann::json> requests = site.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/webservice/rest/server.php");
  EXPECT_EQ(requests[1]["path"], "/webservice/rest/server.php");
}

TEST(Run, RefusesAnAddressWithoutAtBeforeSendingAnything) {
  StandinSite site;
  const ProcessResult run = runMoodle({"--site", site.baseUrl(), "--email", "dedu.example.com"}, tokenEnv());
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "panic: Invalid email address\n");
  // Stdout stays wholly empty when the input itself is refused. The single line end that other
  // failures leave there belongs to runs that got past this check.
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(site.requests().empty());
}

TEST(Run, LeavesAnEmptyLineWhenTheSiteCannotBeReached) {
  const ProcessResult run = runMoodle({"--site", "http://127.0.0.1:1/", "--email", "dedu@example.com"}, tokenEnv());
  EXPECT_EQ(run.status, 2);
  // The line end stands where the site's reply would have been printed, so stdout holds one line,
  // though an empty one.
  EXPECT_EQ(run.out, "\n");
  EXPECT_EQ(withoutTimings(firstLine(run.err)), kRefusedAtPort1);
}

// The database would refuse a value longer than its column with "Error writing to database": the run
// refuses it first, naming the field, and sends nothing.
TEST(Run, RefusesAValueLongerThanTheSitesColumnBeforeSendingAnything) {
  StandinSite site;
  // Thirty characters against a column of 20. The address is a valid one, so the phone number is
  // the one thing left to refuse.
  const ProcessResult run =
      runMoodle({"--site", site.baseUrl(), "--email", "dedu@example.com", "--field", "phone1=" + std::string(30, '5')},
                tokenEnv());
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "panic: the value of phone1 has 30 characters, and the site's column for it holds 20: the site would "
            "refuse the account with \"Error writing to database\"\nhint: " +
                std::string(hint::kNeverSent) + "\n");
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(site.requests().empty());
}

TEST(Run, TakesABaseUrlWithoutSchemeAsHttps) {
  StandinSite site;
  const std::string hostAndPort = site.baseUrl().substr(std::string("https://").size());
  const ProcessResult run = runMoodle({"--site", hostAndPort, "--email", "dedu@example.com"}, tokenEnv());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "[{\"id\":3,\"username\":\"dedu\"}]\n");
}

TEST(Run, FollowsThePlainHttpSitesRedirect) {
  StandinSite site;
  const ProcessResult run = runMoodle({"--site", site.plainUrl(), "--email", "dedu@example.com"}, tokenEnv());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "[{\"id\":3,\"username\":\"dedu\"}]\n");
  // It worked, but the token crossed the network in the clear first: one warning line says so.
  EXPECT_EQ(run.err, warningText(sentInClearWarning(site.baseUrl())));
  // The 301 to https is followed with the POST and its form again.
  const std::vector<nlohmann::json> requests = site.requests();
  // The first is the plain request, the second the one that followed the redirect. Equal bodies
  // show that the form was sent again whole, not turned into a request without one.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["body"], requests[1]["body"]);
  EXPECT_EQ(requests[1]["line"], "POST /webservice/rest/server.php HTTP/1.1");
}

// A host name other than the site's own gets a redirect to the site's address from Moodle 5.0: the
// call is not sent on to it, and the hint says which address to give.
TEST(Run, NamesTheSitesOwnAddressWhenItRedirectsElsewhere) {
  StandinSite site;
  const std::string port = site.baseUrl().substr(site.baseUrl().rfind(':') + 1);
  const std::string target = queryEncode("https://localhost:" + port + "webservice/rest/server.php");
  const ProcessResult run = runMoodle(
      {"--site", site.baseUrl() + "redirect-with/303/" + target + "/", "--email", "d@example.com"}, tokenEnv());
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "\n");
  EXPECT_EQ(firstLine(run.err), "panic: Refused a redirect to another host (https://localhost:" + port +
                                    "): the request is sent to the site's own address only");
  EXPECT_EQ(
      laterLines(run.err),
      (std::vector<std::string>{"hint: The site sends its requests on to https://localhost:" + port +
                                    ": that is its own address (for Moodle, its wwwroot). Give it as the base URL.",
                                hintLine(hint::kOnlyRedirects)}));
  EXPECT_EQ(site.requests().size(), 1u);
}

// Each answer the site can give, as a real site words it: the reply on stdout, then the panic line.
// The cases run in this order on one site, so the account made near the end is taken after it.
void expectRealReplies(StandinSite::Debugging debugging, const std::string& version) {
  // One site serves all the cases, so the accounts made by one case are there for the next. A new
  // case that creates an account changes what the later ones meet.
  StandinSite site({.debugging = debugging, .moodle = version});
  // Captured replies of a site with debugging on are kept under this prefix; the names in the
  // table leave it out, so one table serves both settings.
  const std::string folder = debugging == StandinSite::Debugging::on ? "debug-on/" : "";
  const std::string base = site.baseUrl();
  // The same port under another host name. The text after the last colon already ends in a slash.
  const std::string hostBase = "https://localhost:" + base.substr(base.rfind(':') + 1);
  const std::string unexpected(kUnexpectedResponse);
  const std::string parseError = unexpected + "Not valid JSON at byte 1: ";
  struct Case {
    std::string reply;  // captured reply whose body the program must print
    std::string base;
    std::string firstName, email, username, password, token;
    std::string panic;  // the failure text, or empty for the site's message and the masked URL
  };
  // The refusals before success-with-password create nothing, so that case gets the first free id.
  // The last two need its account: one repeats the user name, the other sends dedu2, so that the
  // address alone clashes.
  const Case cases[] = {
      {"invalid-token", base, "Dedu", "dedu@example.com", "dedu", kPassword, "0123456789abcdef0123456789abcdee", ""},
      {"no-capability", base, "Dedu", "dedu@example.com", "dedu", kPassword, StandinSite::kNoCapToken, ""},
      {"uppercase-username", base, "Dedu", "dedu@example.com", "Dedu", kPassword, kToken, ""},
      {"empty-firstname", base, "", "dedu@example.com", "dedu", kPassword, kToken, ""},
      {"invalid-email-a-at-b", base, "Dedu", "a@b", "dedu", kPassword, kToken, ""},
      {"invalid-email-at-only", base, "Dedu", "@", "dedu", kPassword, kToken, ""},
      {"password-policy", base, "Dedu", "dedu@example.com", "dedu", "abc", kToken, ""},
      {"localhost-host", hostBase, "Dedu", "dedu@example.com", "dedu", kPassword, kToken,
       parseError + "The document is empty."},
      {"success-with-password", base, "Dedu", "dedu@example.com", "dedu", kPassword, kToken, ""},
      {"username-exists", base, "Dedu", "dedu@example.com", "dedu", kPassword, kToken, ""},
      {"email-exists", base, "Dedu", "dedu@example.com", "dedu2", kPassword, kToken, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(version + " " + folder + c.reply);
    Env env{{"MOODLE_TOKEN", c.token}, {"MOODLE_PASSWORD", c.password}};
    // The token and the password go in through the environment, since the program refuses both on
    // its command line.
    const ProcessResult run =
        runMoodle({"--site", c.base, "--first-name", c.firstName, "--email", c.email, "--username", c.username}, env);
    expectCleanStandardError(run.err);
    if (c.reply == "localhost-host") {
      // Both versions send another host name on to their own address; the call does not follow it there.
      EXPECT_EQ(run.out, "\n");
      EXPECT_EQ(firstLine(run.err), "panic: Refused a redirect to another host (" + base +
                                        "): the request is sent to the site's own address only");
      continue;
    }
    // The expected text is read from the reply captured for this version, so the wording may
    // differ between versions without a change to the table.
    std::string body = capturedBody(folder + c.reply, version);
    // The program prints the reply with one line end, whatever blank space the captured one ended
    // in. Without the trim, a reply that ends in a line end would be expected with two.
    trimSpaceInPlace(body);
    if (c.reply.starts_with("success")) body = R"([{"id":3,"username":"dedu"}])";
    EXPECT_EQ(run.out, body + "\n");
    expectNoSecrets(run);
    if (c.reply.starts_with("success")) {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, "");
      continue;
    }
    // Rebuilds the account as the program saw it, so that displayUrl gives the very URL the panic
    // line has to end with. The helper fills in the usual first name, which the empty-firstname
    // case has to replace.
    AccountDetails details = account(c.email, c.username, c.password);
    details.firstName = c.firstName;
    const std::string shown = displayUrl(normalizeBaseUrl(c.base), details);
    EXPECT_EQ(run.status, 2);
    // For a refusal in JSON, the expected line is the message taken out of the captured body, a
    // full stop, a blank and the masked URL.
    EXPECT_EQ(firstLine(run.err), "panic: " + (c.panic.empty() ? readExceptionMessage(body) + ". " + shown : c.panic));
  }
  // A path where no web service answers: the text is still printed as the reply, and the panic
  // line reports that it is not JSON. Being plain text, it fails at the first byte.
  const ProcessResult wrongPath = runMoodle({"--site", base + "nothere/", "--email", "d@example.com"}, tokenEnv());
  EXPECT_EQ(wrongPath.out, "File not found.\n");
  EXPECT_EQ(firstLine(wrongPath.err), "panic: " + parseError + "Invalid value.");
}

TEST(Run, EndsEveryRefusalOfAProductionSiteWithItsReplyAndThePanicLine) {
  for (const std::string& version : kMoodleVersions) expectRealReplies(StandinSite::Debugging::off, version);
}

TEST(Run, EndsEveryRefusalOfADebuggingSiteWithItsReplyAndThePanicLine) {
  for (const std::string& version : kMoodleVersions) expectRealReplies(StandinSite::Debugging::on, version);
}

// Every reply captured from a real site of each version, served as it was sent: what follows the
// panic line.
void expectCapturedRepliesExplained(const std::string& version) {
  StandinSite site({.moodle = version});
  const std::string invalidParameter(hint::kValueRefused);
  const std::string debuggingOff(hint::kDebuggingOff);
  const std::string debugInfo(hint::kDebugInfo);
  const std::string xml(hint::kXml);
  const std::string page(hint::kWebPage);
  struct Case {
    std::string reply;
    // Compared as beginnings, so a row can stop before text that varies. An entry that starts with
    // two blanks is a further line of the hint before it and is matched without "hint: ".
    std::vector<std::string> hints;  // how each hint line begins; empty for a success
  };
  // Four of the captured refusals share this list: the function missing from the service, the user
  // not authorised, the address restricted and the token expired. The six hints have to come in
  // this order.
  const std::vector<std::string> accessRefused{
      std::string(hint::kNotInService),        std::string(hint::kNotInServiceFunction),
      std::string(hint::kNotInServiceUser),    std::string(hint::kNotInServiceAddress),
      std::string(hint::kNotInServiceExpired), std::string(hint::kNotInServiceUserAddress)};
  // The rows with debugging on keep the first hint of their counterparts. Where the production
  // reply gets the hint that debugging is off, the debugging one gets the site's own debug
  // information instead, as username-exists shows.
  const Case cases[] = {
      {"success-with-password", {}},
      {"success-with-createpassword", {}},
      {"plain-http-redirect-followed", {}},
      {"doubled-slash-base", {}},
      {"non-ascii-and-space-names", {}},
      {"invalid-token", {std::string(hint::invalidToken(kCommandLineNames))}},
      {"empty-token", {std::string(hint::invalidToken(kCommandLineNames))}},
      {"no-capability", {std::string(hint::kNoCapability)}},
      {"function-not-in-service", accessRefused},
      {"user-not-authorised", accessRefused},
      {"token-ip-restricted", accessRefused},
      {"token-expired", accessRefused},
      {"token-expired-again", {std::string(hint::invalidToken(kCommandLineNames))}},
      {"web-services-off", {std::string(hint::kEmptyForbidden)}},
      {"rest-off", {std::string(hint::kEmptyForbidden)}},
      {"wsfunction-misspelt", {std::string(hint::kUnknownFunction)}},
      {"password-policy", {std::string(hint::kPasswordPolicy)}},
      {"username-exists", {invalidParameter, debuggingOff}},
      {"email-exists", {invalidParameter, debuggingOff}},
      {"uppercase-username", {invalidParameter, debuggingOff}},
      {"invalid-email-a-at-b", {invalidParameter, debuggingOff}},
      {"invalid-email-at-only", {invalidParameter, debuggingOff}},
      {"missing-email", {invalidParameter, debuggingOff}},
      {"empty-firstname", {invalidParameter, debuggingOff}},
      {"email-with-blanks", {invalidParameter, debuggingOff}},
      {"format-omitted-success", {xml, std::string(hint::kUnreadAnswer)}},
      {"format-omitted-error", {xml, invalidParameter, debuggingOff}},
      {"wrong-path", {std::string(hint::kNotFound), page}},
      {"plain-http-redirect", {"The site answered 301 instead of 200", page}},
      {"localhost-host", {"The site answered 303 instead of 200", page}},
      {"debug-on/success-with-password", {}},
      {"debug-on/invalid-token", {std::string(hint::invalidToken(kCommandLineNames))}},
      {"debug-on/no-capability", {std::string(hint::kNoCapability)}},
      {"debug-on/password-policy", {std::string(hint::kPasswordPolicy)}},
      {"debug-on/wsfunction-misspelt",
       {std::string(hint::kUnknownFunction), debugInfo + "SELECT * FROM {external_functions} WHERE name = ?",
        "      [array (", "        0 => 'core_user_create_user',", "      )]"}},
      {"debug-on/username-exists", {invalidParameter, debugInfo + "Username already exists: dedu"}},
      {"debug-on/email-exists", {invalidParameter, debugInfo + "Email address already exists: dedu@example.com"}},
      {"debug-on/uppercase-username", {invalidParameter, debugInfo + "users => Invalid parameter value detected"}},
      {"debug-on/invalid-email-a-at-b", {invalidParameter, debugInfo + "Email address is invalid: a@b"}},
      {"debug-on/invalid-email-at-only", {invalidParameter, debugInfo + "Email address is invalid: @"}},
      {"debug-on/missing-email",
       {invalidParameter, debugInfo + "users => Invalid parameter value detected (Missing required key"}},
      {"debug-on/empty-firstname", {invalidParameter, debugInfo + "The field firstname cannot be blank"}},
      {"debug-on/format-omitted-error",
       {xml, invalidParameter, debugInfo + "users => Invalid parameter value detected (username => Invalid"}},
      {"debug-on/localhost-host", {"The site answered 303", page}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const ProcessResult run =
        runMoodle({"--site", site.baseUrl() + "captured/" + c.reply + "/", "--email", "d@example.com"}, tokenEnv());
    std::string body = capturedBody(c.reply, version);
    trimSpaceInPlace(body);
    EXPECT_EQ(run.out, body + "\n");
    // The list of hints doubles as the mark of success: an empty one means that status 0 is
    // expected and that no hint may appear.
    EXPECT_EQ(run.status, c.hints.empty() ? 0 : 2);
    expectCleanStandardError(run.err);
    // The site's message may span lines of its own; the hints begin at the first "hint: ".
    std::vector<std::string> lines = laterLines(run.err);
    // Cuts off what comes before the first hint. With no hint at all, find_if returns the end and
    // the list becomes empty, which is what a success has to give.
    lines.erase(lines.begin(), std::find_if(lines.begin(), lines.end(),
                                            [](const std::string& line) { return line.starts_with("hint: "); }));
    // Stops before the loop when the counts differ, because the loop indexes both lists with the
    // same number.
    ASSERT_EQ(lines.size(), c.hints.size()) << run.err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // For example, "        0 => 'core_user_create_user'," is matched as it stands, while the
      // text of a hint gets "hint: " put in front.
      const std::string want = c.hints[i].starts_with("  ") ? c.hints[i] : "hint: " + c.hints[i];
      EXPECT_TRUE(lines[i].starts_with(want)) << lines[i];
    }
  }
}

TEST(Run, ExplainsEveryCapturedReplyAfterThePanicLine) {
  for (const std::string& version : kMoodleVersions) {
    SCOPED_TRACE(version);
    expectCapturedRepliesExplained(version);
  }
}

// What a failure of the connection says about the account: nothing sent, or the outcome unknown.
TEST(Run, SaysWhetherTheSiteMayHaveCreatedTheAccount) {
  StandinSite site;
  Env untrusted = tokenEnv();
  untrusted["SSL_CERT_DIR"] = makeTempDir();
  const std::string never = hintLine(hint::kNeverSent);
  const std::string unknown = hintLine(hint::kReplyLost);
  struct Case {
    std::string site;
    Env env;
    std::string panic;
    std::vector<std::string> hints;
  };
  // The first two rows fail while connecting, so nothing was sent. In the third the reply breaks
  // off with 91 bytes to come, so the account may exist. The fourth asks for 10 redirects against
  // a limit of 9. The last gets a whole answer, but of a type the program does not read as text.
  const Case cases[] = {
      {"http://127.0.0.1:1/", tokenEnv(), kRefusedAtPort1, {hintLine(hint::kRefused), never}},
      {site.baseUrl(),
       untrusted,
       "panic: SSL certificate problem: unable to get local issuer certificate",
       {hintLine(hint::certificateUntrusted(kCommandLineNames)), never}},
      {site.baseUrl() + "cut/",
       tokenEnv(),
       "panic: transfer closed with 91 bytes remaining to read",
       {hintLine(hint::kConnectionBroke), unknown}},
      {site.baseUrl() + "redirects/10/",
       tokenEnv(),
       "panic: Maximum (9) redirects followed",
       {hintLine(hint::kRedirectLoop), hintLine(hint::kOnlyRedirects)}},
      {site.baseUrl() + "reply/200/image%2Fpng/x/",
       tokenEnv(),
       "panic: Ignored non-text response: image/png",
       {hintLine(hint::kNonText), hintLine(hint::kAnsweredNotRead)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    const ProcessResult run = runMoodle({"--site", c.site, "--email", "dedu@example.com"}, c.env);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "\n");
    // The timing is taken out for the sake of the refused connection, whose message holds the
    // milliseconds it took.
    EXPECT_EQ(withoutTimings(firstLine(run.err)), c.panic);
    // Here the hints are compared whole and in order, first the cause and then what it means for
    // the account, unlike the captured replies, where beginnings are enough.
    EXPECT_EQ(laterLines(run.err), c.hints);
  }
}

TEST(Run, RefusesATakenUserNameOnTheSecondRun) {
  StandinSite site;
  // Both runs get the very same arguments, so the second clashes with the account that the first
  // created.
  const std::vector<std::string> args{"--site", site.baseUrl(), "--email", "dedu@example.com"};
  ASSERT_EQ(runMoodle(args, tokenEnv()).status, 0);
  const ProcessResult again = runMoodle(args, tokenEnv());
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(again.out, capturedBody("username-exists") + "\n");
  // No password is given in either run, so the account is built with an empty one and the URL
  // shown ends in createpassword=1 in place of a masked password.
  EXPECT_EQ(firstLine(again.err), "panic: Invalid parameter value detected. " +
                                      displayUrl(site.baseUrl(), account("dedu@example.com", "dedu", "")));
}

TEST(Run, RefusesIncompleteOrUnsafeCommandLinesWithoutARequest) {
  // Started although no case should reach it: its empty list of requests at the end is the proof
  // that each command line was refused before anything was sent.
  StandinSite site;
  const std::string base = site.baseUrl();
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string panic;
  };
  // An empty MOODLE_TOKEN counts as no token, and so does a token file holding a lone line end,
  // which is empty once that is removed. Both --token abc and --password=abc, with the value apart
  // or joined on, are refused by name without repeating the value.
  const Case cases[] = {
      {{"--email", "d@example.com"}, tokenEnv(), "no site given: set --site or MOODLE_SITE"},
      {{"--site", base}, tokenEnv(), "no e-mail address given: set --email or MOODLE_EMAIL"},
      {{"--site", base, "--email", "d@example.com"},
       {},
       "no web-service token given: set MOODLE_TOKEN or --token-file"},
      {{"--site", base, "--email", "d@example.com"},
       {{"MOODLE_TOKEN", ""}},
       "no web-service token given: set MOODLE_TOKEN or --token-file"},
      {{"--site", base, "--email", "d@example.com", "--token", "abc"},
       tokenEnv(),
       "--token is not accepted: a command line is visible to every user of the machine; use MOODLE_TOKEN or "
       "--token-file"},
      {{"--site", base, "--email", "d@example.com", "--password=abc"},
       tokenEnv(),
       "--password is not accepted: a command line is visible to every user of the machine; use MOODLE_PASSWORD or "
       "--password-file"},
      {{"--site", base, "--email", "d@example.com", "--frist-name=x"},
       tokenEnv(),
       "unknown option --frist-name; see --help"},
      {{"--site", base, "--email", "d@example.com", "extra"},
       tokenEnv(),
       "unexpected argument: this program takes options only; see --help"},
      {{"--site", base, "--email", "d@example.com", "--token-file", "/nonexistent/token"},
       tokenEnv(),
       "cannot read the file given to --token-file: No such file or directory"},
      {{"--site", base, "--email", "d@example.com", "--password-file", "/"},
       tokenEnv(),
       "cannot read the file given to --password-file: Is a directory"},
      {{"--site", base, "--email", "d@example.com", "--token-file", writeFile("\n")},
       {},
       "no web-service token given: set MOODLE_TOKEN or --token-file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.panic);
    const ProcessResult run = runMoodle(c.args, c.env);
    EXPECT_EQ(run.status, 2);
    // The whole of stderr is compared, so these refusals consist of the panic line and no hints.
    EXPECT_EQ(run.err, "panic: " + c.panic + "\n");
    EXPECT_EQ(run.out, "");
  }
  // Here --site comes last with no value after it. Of the message, the "panic: " at its start is
  // all that is checked.
  const ProcessResult noValue = runMoodle({"--email", "d@example.com", "--site"}, tokenEnv());
  EXPECT_EQ(noValue.status, 2);
  EXPECT_TRUE(noValue.err.starts_with("panic: ")) << noValue.err;
  EXPECT_TRUE(site.requests().empty());
}

// Values that cannot make a request are refused before any name lookup or connection, naming the
// value at fault and never its content.
TEST(Run, RefusesValuesThatCannotMakeARequest) {
  StandinSite site;
  const std::string noHost =
      "panic: The base URL is not a usable URL (No host part in the URL): check --site or MOODLE_SITE";
  const std::string queryOrFragment =
      "panic: The base URL is not a usable URL (it holds a query or a fragment, a \"?\" or a \"#\"): check --site or "
      "MOODLE_SITE";
  struct Case {
    std::string site;
    Env env;
    std::string panic;
  };
  // The first four rows differ in form but all lack a host. The "?" at the end of "moodle/?" opens
  // an empty query, which is refused like a filled one. The last row has a good URL and a token
  // with a blank added at its end.
  const Case cases[] = {
      {"https:///", tokenEnv(), noHost},
      {"http:///", tokenEnv(), noHost},
      {"https://:8443/", tokenEnv(), noHost},
      {"https:", tokenEnv(), noHost},
      {site.baseUrl() + " x/", tokenEnv(),
       "panic: The base URL is not a usable URL (Bad path): check --site or MOODLE_SITE"},
      // The call's path would land in the query or the fragment, and go to the site's front page.
      {site.baseUrl() + "?x=1", tokenEnv(), queryOrFragment},
      {site.baseUrl() + "moodle/?", tokenEnv(), queryOrFragment},
      {site.baseUrl() + "#top", tokenEnv(), queryOrFragment},
      {site.baseUrl(), Env{{"MOODLE_TOKEN", kToken + " "}},
       "panic: The token holds a blank or a control character such as a line end, which no token has: check "
       "MOODLE_TOKEN or --token-file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    const ProcessResult run = runMoodle({"--site", c.site, "--email", "d@example.com"}, c.env);
    EXPECT_EQ(run.status, 2);
    // The line end on stdout sets these apart from a refused command line, which leaves stdout
    // empty, although neither sends anything.
    EXPECT_EQ(run.out, "\n");
    EXPECT_EQ(run.err, c.panic + "\n" + hintLine(hint::kNeverSent) + "\n");
  }
  EXPECT_TRUE(site.requests().empty());
}

// A secret file that cannot be read is not named (the path may be the secret, typed in the wrong
// place), one too large is refused at once, and a pipe works.
TEST(Run, ReadsSecretFilesWithinBounds) {
  StandinSite site;
  const std::vector<std::string> base{"--site", site.baseUrl(), "--email", "d@example.com"};
  // Copies the common arguments on each call, so the options added for one run do not carry over
  // to the next.
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // The token itself stands where a file name belongs. The whole message is compared on the next
  // line, so it cannot hold that name.
  const ProcessResult typedInPlace = runMoodle(with({"--token-file", kToken}), Env{});
  EXPECT_EQ(typedInPlace.err, "panic: cannot read the file given to --token-file: No such file or directory\n");
  // /dev/zero never ends, so this run can finish only because the reading stops at the limit
  // instead of waiting for the end of the file.
  const ProcessResult endless = runMoodle(with({"--token-file", "/dev/zero"}), Env{});
  EXPECT_EQ(endless.status, 2);
  EXPECT_EQ(endless.err, "panic: the file given to --token-file holds more than 64 KiB: no secret is that long\n");
  // The shell takes the program's path as $0 and the options as "$@". The token reaches printf
  // through the variable T, which keeps it out of the command line, and printf adds a line end
  // that the program has to drop. runProcess is used directly here, so the certificate file is
  // named in the environment.
  const ProcessResult fromPipe =
      runProcess({"/bin/sh", "-c", "printf '%s\\n' \"$T\" | \"$0\" \"$@\"", moodleBinary(), "--site", site.baseUrl(),
                  "--email", "d@example.com", "--token-file", "/dev/stdin"},
                 Env{{"T", kToken}, {"SSL_CERT_FILE", caFile()}});
  EXPECT_EQ(fromPipe.status, 0) << fromPipe.err;
  // The one request is the pipe's: the two runs before it stopped while reading the token file.
  EXPECT_TRUE(site.requests().size() == 1);
}

TEST(Run, ReadsSecretFilesWithoutTheirLastLineEnd) {
  StandinSite site;
  // The pair "\r\n" counts as one line end and goes as a whole; a "\r" left behind would show in
  // the form before the "&".
  const std::string tokenFile = writeFile(kToken + "\r\n");
  // Two line ends, of which the last alone is dropped. The first stays part of the password and
  // reaches the site as %0A, as the end of the form shows.
  const std::string passwordFile = writeFile("Str0ng!pass\n\n");
  // The file wins over the environment.
  const Env env{{"MOODLE_TOKEN", "wrong"}, {"MOODLE_PASSWORD", "wrong"}};
  const ProcessResult run = runMoodle({"--site", site.baseUrl(), "--email", "dedu@example.com", "--token-file",
                                       tokenFile, "--password-file", passwordFile},
                                      env);
  EXPECT_EQ(run.status, 0) << run.err;
  // Guards the index on the next line, which would otherwise read from an empty list.
  ASSERT_EQ(site.requests().size(), 1u);
  const std::string form = site.requests()[0]["body"];
  EXPECT_TRUE(form.starts_with("wstoken=" + kToken + "&")) << form;
  EXPECT_TRUE(form.ends_with("&users[0][password]=Str0ng%21pass%0A")) << form;
}

TEST(Run, TakesValuesFromTheEnvironmentAndFlagsOverThem) {
  StandinSite site;
  Env env = tokenEnv();
  // No site answers at this address, so the run can succeed only if --site wins over the variable.
  // The address and the user name come from the environment alone, and the reply shows the name
  // arriving.
  env["MOODLE_SITE"] = "http://127.0.0.1:1/";
  env["MOODLE_EMAIL"] = "dedu@example.com";
  env["MOODLE_USERNAME"] = "fromenv";
  const ProcessResult run = runMoodle({"--site", site.baseUrl()}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "[{\"id\":3,\"username\":\"fromenv\"}]\n");
}

TEST(Run, PrintsUsageAndVersion) {
  // The environment is empty: neither --help nor --version may ask for a site, an address or a
  // token first.
  const ProcessResult help = runMoodle({"--help"}, {});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  for (const char* word : {"--site", "--email", "--token-file", "--password-file", "MOODLE_TOKEN", "SSL_CERT_FILE"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  const ProcessResult version = runMoodle({"--version"}, {});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("moodle 0.")) << version.out;
  // One line, with the HTTP and TLS libraries in use, for bug reports.
  EXPECT_NE(version.out.find(" libcurl/"), std::string::npos) << version.out;
  EXPECT_NE(version.out.find(" OpenSSL/"), std::string::npos) << version.out;
  EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1) << version.out;
}

// The bash completion offers the options, file names after the secret-file options, and the words of
// the accounts file's options.
TEST(Run, CompletesItsOptionsInBash) {
  const std::string dir = makeTempDir();
  // Bash takes the completion file as $0 and the directory as $1. A stub stands in for the
  // complete builtin, so loading the file registers nothing. Each line typed is split into
  // COMP_WORDS; since the split loses a blank at the end, an empty word is added for it, as that
  // is the word then being completed. COMP_CWORD is the index of the last word.
  const std::string script =
      ". \"$0\"; complete() { :; }; cd \"$1\" && : >token.txt;"
      "for words in 'moodle --to' 'moodle --token-file to' 'moodle --site ' 'moodle --delimiter s'"
      "  'moodle --encoding WINDOWS-1252'; do"
      "  read -ra COMP_WORDS <<<\"$words\"; [ \"${words% }\" != \"$words\" ] && COMP_WORDS+=('');"
      "  COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _moodle; echo \"${COMPREPLY[*]}\"; done";
  const ProcessResult run = runProcess({"/bin/bash", "-c", script, sourceDir() + "/completion/moodle", dir}, Env{});
  EXPECT_EQ(run.status, 0) << run.err;
  // One line for each of the five command lines, in order. The third is empty because nothing is
  // offered for the value of --site.
  EXPECT_EQ(run.out, "--token-file\ntoken.txt\n\nsemicolon\nWINDOWS-1252\n");
}

TEST(Run, ChoosesOneOfTheTwoHeaderSetsPerRun) {
  StandinSite site;
  std::set<int> seen;
  // Stops as soon as both sets were seen. If each run picks either set with equal chance, forty
  // alike come up once in 2^39 times, about one in 550 billion, so the bound leaves hardly any
  // room for a chance failure.
  for (int run = 0; run < 40 && seen.size() < 2; ++run) {
    // The wrong token has the site refuse each run, so the same address can be sent again and
    // again without an account being made.
    runMoodle({"--site", site.baseUrl(), "--email", "dedu@example.com"}, Env{{"MOODLE_TOKEN", "wrong"}});
    // Requests pile up over the loop, so the last one is the one this run sent.
    const nlohmann::json request = site.requests().back();
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& header : request["headers"]) {
      const std::string name = header[0];
      // These headers are left out of what was sent but not out of the wanted list, so a header
      // set that held one of them would never match.
      if (name != "Host" && name != "Accept-Encoding" && !name.starts_with("Content-"))
        sent.emplace_back(name, header[1]);
    }
    int matched = -1;
    for (int index = 0; index < kHeaderSetCount; ++index) {
      // Names are brought to one spelling before the comparison. The lists are compared as
      // vectors, so the order of the headers counts as well as their values.
      std::vector<std::pair<std::string, std::string>> wanted;
      for (const auto& [name, value] : headerSet(index)) wanted.emplace_back(canonicalHeaderName(name), value);
      if (sent == wanted) matched = index;
    }
    // Without a match, -1 would go into the set and count as one of the two, so the test stops
    // here and shows the request.
    ASSERT_NE(matched, -1) << request.dump();
    seen.insert(matched);
  }
  EXPECT_EQ(seen.size(), 2u) << "forty runs all carried the same header set";
}

}  // namespace
