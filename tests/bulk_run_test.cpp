// The built program with --accounts, end to end against the stand-in site: the check before anything
// is sent, calls of several accounts with refusals isolated, lost replies looked up, the journal
// across runs, kill -9 and Ctrl-C.
#include "bulk/intake.h"
#include "bulk/runner.h"
#include "cli/report.h"
#include "site/batch.h"
#include "tests/harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

const std::string kToken = StandinSite::kToken;
constexpr const char* kHeader = "username,email,firstname,lastname,password,lang,auth\n";

Env tokenEnv() { return {{"MOODLE_TOKEN", kToken}}; }

std::string goodRow(int i) {
  const std::string name = "s" + std::to_string(i);
  return name + "," + name + "@example.org,\"Stu \"\"" + std::to_string(i) + "\"\"\",\"Dent, " + std::to_string(i) +
         "\",,,\n";
}

std::string writeCsv(const std::string& dir, const std::string& text) {
  const std::string path = dir + "/accounts.csv";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::vector<nlohmann::json> jsonLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// Each user name's outcome as the run printed it.
std::map<std::string, nlohmann::json> byUsername(const std::string& out) {
  std::map<std::string, nlohmann::json> outcomes;
  for (nlohmann::json& line : jsonLines(out)) {
    const std::string name = line["username"];
    EXPECT_FALSE(outcomes.contains(name)) << "two lines for " << name;
    outcomes[name] = std::move(line);
  }
  return outcomes;
}

// The journal a run of `csv` against `site` keeps by default.
std::string portOf(const std::string& base) {
  const std::size_t colon = base.rfind(':');
  return base.substr(colon + 1, base.find('/', colon) - colon - 1);
}

std::string portOf(const StandinSite& site) { return portOf(site.baseUrl()); }

std::string journalOf(const std::string& csv, const StandinSite& site) {
  return csv + ".127.0.0.1-" + portOf(site) + ".journal";
}

// The stand-in takes the first segments of the base URL's path for the behaviour wanted, which to the
// program makes each such URL another site: a test that changes the behaviour between runs on one
// journal binds the journal to the next URL, as an operator who moved a site would.
void rebindJournal(const std::string& journal, const std::string& base) {
  std::ifstream in(journal, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t end = text.find('\n');
  ASSERT_TRUE(text.starts_with("{\"site\":") && end != std::string::npos) << text;
  const std::string site = "https://127.0.0.1:" + base.substr(base.find(':', 6) + 1);
  std::ofstream(journal, std::ios::binary | std::ios::trunc) << "{\"site\":\"" << site << "\"}" << text.substr(end);
}

std::size_t callsOf(const StandinSite& site, const std::string& function) {
  std::size_t calls = 0;
  for (const nlohmann::json& request : site.requests()) {
    if (std::string(request["body"]).find("wsfunction=" + function) != std::string::npos) ++calls;
  }
  return calls;
}

std::size_t createCalls(const StandinSite& site) { return callsOf(site, "core_user_create_users"); }
std::size_t lookupCalls(const StandinSite& site) { return callsOf(site, "core_user_get_users_by_field"); }

TEST(BulkRun, ChecksTheWholeFileAndSendsNothingWhileAFaultRemains) {
  StandinSite site;
  const std::string dir = makeTempDir();
  const std::string csv = writeCsv(dir, std::string(kHeader) + goodRow(1) + "Big,big@example.org,B,Q,,,\n" +
                                            goodRow(3) + "nomail,nomail.example.org,N,M,,,\n" + goodRow(1));
  const ProcessResult run = runMoodle({"--site", site.baseUrl(), "--accounts", csv}, tokenEnv());
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "panic: row 3: the user name Big has capital letters: the site takes user names in lower case only\n"
            "panic: row 5: the e-mail address has no @\n"
            "panic: row 6: the user name s1 is also on row 2\n"
            "summary: 5 accounts, 3 faults: nothing was sent\n");
  EXPECT_TRUE(site.requests().empty());

  const std::string good = writeCsv(makeTempDir(), std::string(kHeader) + goodRow(1) + goodRow(2));
  const ProcessResult check = runMoodle({"--accounts", good, "--check"}, Env{});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.err, "summary: 2 accounts checked: no faults\n");

  // An intake file's memberships are checked by row and column as its accounts are, offline.
  const std::string intake = writeCsv(makeTempDir(),
                                      "username,email,firstname,lastname,course1,group1,cohort1\n"
                                      "s1,s1@example.org,S,One,math102,Section 1,\n"
                                      "s2,s2@example.org,S,Two,,Section 3,ASD\n");
  const ProcessResult enrol = runMoodle({"--accounts", intake, "--check"}, Env{});
  EXPECT_EQ(enrol.status, 2);
  EXPECT_EQ(enrol.err,
            "panic: row 2: column course1: the enrolment in math102 has no role (role1 and type1 are empty or "
            "absent) and no default role is given: a role is never guessed\n"
            "panic: row 3: column group1 needs course1, which this row leaves empty\n"
            "summary: 2 accounts, 2 faults: nothing was sent\n");
  const ProcessResult mapped =
      runMoodle({"--accounts", intake, "--check", "--role", "student=5", "--default-role", "student"}, Env{});
  EXPECT_EQ(mapped.status, 2);
  EXPECT_EQ(mapped.err,
            "panic: row 3: column group1 needs course1, which this row leaves empty\n"
            "summary: 2 accounts, 1 fault: nothing was sent\n");
}

// What the command line refuses before anything is read or sent.
TEST(BulkRun, RefusesOptionsThatCannotMakeARun) {
  const std::string csv = writeCsv(makeTempDir(), std::string(kHeader) + goodRow(1));
  const Env env{{"MOODLE_TOKEN", kToken}, {"MOODLE_SITE", "https://127.0.0.1:1/"}};
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--accounts", "-"}, "panic: --accounts - needs --journal PATH"},
      {{"--accounts", csv, "--batch", "0"}, "panic: --batch takes 1 to 500 accounts per call"},
      {{"--accounts", csv, "--jobs", "65"}, "panic: --jobs takes 1 to 64 calls"},
      {{"--check"}, "panic: --check goes with --accounts FILE"},
      {{"--existing", "skip"}, "panic: --existing goes with --accounts FILE"},
      {{"--accounts", csv, "--existing", "keep"},
       "panic: --existing takes skip, refuse, update or update-only, not keep"},
      {{"--accounts", csv, "--update-passwords"},
       "panic: --update-passwords goes with --existing update or update-only"},
      {{"--update-passwords"}, "panic: --update-passwords goes with --accounts FILE"},
      {{"--accounts", csv, "--batch", "200"},
       "panic: --batch 200 with 7 columns makes calls of up to 1603 form fields"},
      {{"--accounts", csv + ".none"}, "panic: cannot open the accounts file"},
      {{"--accounts", csv, "--encoding", "KLINGON"},
       "panic: --encoding KLINGON: iconv knows no character set of that name\n"},
      {{"--accounts", csv, "--encoding", "LATIN1//IGNORE", "--check"},
       "panic: --encoding LATIN1//IGNORE: iconv knows no character set of that name\n"},
      {{"--accounts", csv, "--delimiter", ";"}, "panic: --delimiter takes comma, semicolon, colon or tab"},
      {{"--encoding", "ISO-8859-1"}, "panic: --encoding goes with --accounts FILE"},
      {{"--delimiter", "tab"}, "panic: --delimiter goes with --accounts FILE"},
  };
  for (const auto& [args, beginning] : cases) {
    const ProcessResult run = runMoodle(args, env);
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_TRUE(run.err.starts_with(beginning)) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// The options that give the one account a value of its own are refused beside --accounts, each with
// the column that gives it, and a default that no cell could hold is refused once, not per row:
// nothing is read or sent.
TEST(BulkRun, RefusesTheOneAccountsOptionsAndFaultyDefaultsBeforeSendingAnything) {
  StandinSite site;
  const std::string dir = makeTempDir();
  const std::string csv = writeCsv(dir, std::string(kHeader) + goodRow(1) + goodRow(2));
  const std::string passwordFile = dir + "/password";
  std::ofstream(passwordFile) << "S3cret!pass\n";
  const auto oneAccount = [](const std::string& given, const std::string& column) {
    return "panic: " + given + " gives one account its " + column +
           ", and --accounts takes each account's from its row: give them in the file's " + column + " column\n";
  };
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--username", "ana"}, {}, oneAccount("--username (or MOODLE_USERNAME)", "username")},
      {{"--email", "ana@example.org"}, {}, oneAccount("--email (or MOODLE_EMAIL)", "email")},
      {{"--first-name", "Ana"}, {}, oneAccount("--first-name (or MOODLE_FIRST_NAME)", "firstname")},
      {{"--last-name", "Lima"}, {}, oneAccount("--last-name (or MOODLE_LAST_NAME)", "lastname")},
      {{}, {{"MOODLE_IDNUMBER", "S1"}}, oneAccount("--idnumber (or MOODLE_IDNUMBER)", "idnumber")},
      {{"--password-file", passwordFile}, {}, oneAccount("--password-file", "password")},
      {{"--field", "idnumber=S1"}, {}, oneAccount("--field idnumber", "idnumber")},
      {{"--field", "email=a@example.org"}, {}, oneAccount("--field email", "email")},
      {{},
       {{"MOODLE_PASSWORD", "S3cret!pass"}},
       "panic: MOODLE_PASSWORD is set, and --accounts takes each account's password from its row (an empty cell: "
       "see --create-password and --no-password): unset it\n"},
      {{"--password", "S3cret!pass"},
       {},
       "panic: --password is not accepted: a command line is visible to every user of the machine; use the "
       "accounts file's password column\n"},
      {{"--field", "password=S3cret!pass"},
       {},
       "panic: --field password is not accepted: a command line is visible to every user of the machine; use "
       "the accounts file's password column\n"},
      {{"--field", "country=France"},
       {},
       "panic: the country France is not a code of two capital letters (FR, DE, GB, ...): the site would store no "
       "country\n"},
      {{"--field", "city=Z\xFCrich"},
       {},
       "panic: the default field city that --field city gives every row of --accounts cannot be a cell of the file: "
       "its value is not UTF-8 text\n"},
      {{"--create-password", "--no-password"},
       {},
       "panic: --create-password and --no-password contradict each other: give one\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args{"--site", site.baseUrl(), "--accounts", csv};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Env env = tokenEnv();
    env.insert(c.env.begin(), c.env.end());
    const ProcessResult run = runMoodle(args, env);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    // The secret never comes back.
    EXPECT_EQ(run.err.find("S3cret"), std::string::npos);
  }
  EXPECT_TRUE(site.requests().empty());
  EXPECT_FALSE(std::ifstream(journalOf(csv, site)).good()) << "a journal was made for a run that never started";
}

// A file as a spreadsheet exports it in many locales, cells between semicolons in WINDOWS-1252, and
// the same in ISO-8859-1 through a FIFO (held in memory, as standard input is): the names reach the
// site as UTF-8. A byte the set leaves undefined stops the run before anything is sent.
TEST(BulkRun, SendsTheNamesOfAFileInAnotherCharacterSetAsUtf8) {
  StandinSite site;
  const std::string dir = makeTempDir();
  const std::string csv = writeCsv(dir,
                                   "username;email;firstname;lastname\n"
                                   "zoe;zoe@example.org;Zo\xEB;M\xFCller \x80\n");
  const ProcessResult run =
      runMoodle({"--site", site.baseUrl(), "--accounts", csv, "--delimiter", "semicolon", "--encoding", "WINDOWS-1252"},
                tokenEnv());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(byUsername(run.out)["zoe"]["outcome"], "created") << run.out;

  const std::string fifo = dir + "/latin1.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    std::ofstream(fifo, std::ios::binary)
        << "username;email;firstname;lastname\nana;ana@example.org;Ana;N\xFA\xF1\x65z\n";
  });
  const ProcessResult held = runMoodle({"--site", site.baseUrl(), "--accounts", fifo, "--journal", dir + "/j",
                                        "--delimiter", "semicolon", "--encoding", "ISO-8859-1"},
                                       tokenEnv());
  writer.join();
  EXPECT_EQ(held.status, 0) << held.err;
  EXPECT_EQ(byUsername(held.out)["ana"]["outcome"], "created") << held.out;

  std::vector<std::string> names;
  for (const nlohmann::json& request : site.requests()) {
    const std::string body = request["body"];
    const std::size_t first = body.find("[firstname]="), end = body.find("&users[0][email]");
    if (first != std::string::npos && end != std::string::npos) names.push_back(body.substr(first, end - first));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"[firstname]=Zo%C3%AB&users[0][lastname]=M%C3%BCller+%E2%82%AC",
                                             "[firstname]=Ana&users[0][lastname]=N%C3%BA%C3%B1ez"}));

  const std::size_t sent = site.requests().size();
  const std::string undefined = writeCsv(makeTempDir(),
                                         "username;email;firstname;lastname\n"
                                         "bo;bo@example.org;Bo;Q\x81\n");
  const ProcessResult refused = runMoodle(
      {"--site", site.baseUrl(), "--accounts", undefined, "--delimiter", "semicolon", "--encoding", "WINDOWS-1252"},
      tokenEnv());
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err,
            "panic: row 2: column lastname is not WINDOWS-1252 text\n"
            "summary: 1 accounts, 1 fault: nothing was sent\n");
  EXPECT_EQ(site.requests().size(), sent);
}

// The field options beside --accounts are what every row leaves out: a row with the cell keeps it,
// a row without takes the default, and --no-password holds only for a row without a password.
TEST(BulkRun, SendsTheDefaultsForWhatARowLeavesOut) {
  StandinSite site;
  const std::string csv = writeCsv(makeTempDir(),
                                   "username,email,firstname,lastname,password,auth,city\n"
                                   "ana,ana@example.org,Ana,Lima,,,\n"
                                   "bob,bob@example.org,Bob,Quist,Str0ng!pass,manual,Bergen\n");
  const ProcessResult run =
      runMoodle({"--site", site.baseUrl(), "--accounts", csv, "--batch", "1", "--jobs", "1", "--auth", "ldap",
                 "--no-password", "--field", "city=Oslo", "--field", "department=Physics", "--profile-field",
                 "costcentre=CC-7", "--force-password-change"},
                tokenEnv());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::map<std::string, std::string> forms;
  for (const nlohmann::json& request : site.requests()) {
    const std::string body = request["body"];
    forms[body.find("[username]=ana") != std::string::npos ? "ana" : "bob"] = body;
  }
  ASSERT_EQ(forms.size(), 2u);
  const std::string after =
      "&users[0][department]=Physics"
      "&users[0][customfields][0][type]=costcentre&users[0][customfields][0][value]=CC-7"
      "&users[0][preferences][0][type]=auth_forcepasswordchange"
      "&users[0][preferences][0][value]=1";
  EXPECT_EQ(forms["ana"], "wstoken=" + kToken +
                              "&wsfunction=core_user_create_users&moodlewsrestformat=json&users[0][firstname]=Ana"
                              "&users[0][lastname]=Lima&users[0][email]=ana%40example.org&users[0][username]=ana"
                              "&users[0][auth]=ldap&users[0][city]=Oslo" +
                              after);
  EXPECT_EQ(forms["bob"], "wstoken=" + kToken +
                              "&wsfunction=core_user_create_users&moodlewsrestformat=json&users[0][firstname]=Bob"
                              "&users[0][lastname]=Quist&users[0][email]=bob%40example.org&users[0][username]=bob"
                              "&users[0][password]=Str0ng%21pass&users[0][auth]=manual&users[0][city]=Bergen" +
                              after);
}

// The issue of a term's intake in small: refused accounts, each with the site's own reason, the others
// created once; a second run creates nothing new; the rows fixed, a third run creates them.
// A journal belongs to the site it was made on: the same file run against staging and then production
// keeps a journal for each, and a journal of one site given for another, or one an earlier version
// wrote (it names no site), stops the run before anything is sent.
TEST(BulkRun, KeepsAJournalPerSiteAndNeverUsesOneOnAnother) {
  StandinSite staging;
  StandinSite production;
  const std::string dir = makeTempDir();
  const std::string csv = writeCsv(dir, std::string(kHeader) + goodRow(1) + goodRow(2));
  ASSERT_EQ(runMoodle({"--site", staging.baseUrl(), "--accounts", csv}, tokenEnv()).status, 0);
  const ProcessResult second = runMoodle({"--site", production.baseUrl(), "--accounts", csv}, tokenEnv());
  EXPECT_EQ(second.status, 0) << second.err;
  for (const auto& [name, line] : byUsername(second.out)) EXPECT_EQ(line["outcome"], "created") << line.dump();

  const std::string stagingSite = "https://127.0.0.1:" + portOf(staging) + "/";
  const std::string productionSite = "https://127.0.0.1:" + portOf(production) + "/";
  const std::size_t productionRequests = production.requests().size();
  const ProcessResult crossed =
      runMoodle({"--site", production.baseUrl(), "--accounts", csv, "--journal", journalOf(csv, staging)}, tokenEnv());
  EXPECT_EQ(crossed.status, 2);
  EXPECT_EQ(crossed.out, "");
  EXPECT_TRUE(crossed.err.starts_with("panic: the journal " + journalOf(csv, staging) + " was made against " +
                                      stagingSite + ", not " + productionSite + ": nothing was sent\n"))
      << crossed.err;

  const std::string old = dir + "/old.journal";
  std::ofstream(old) << "{\"username\":\"s1\",\"outcome\":\"created\",\"id\":3}\n";
  const ProcessResult unbound =
      runMoodle({"--site", production.baseUrl(), "--accounts", csv, "--journal", old}, tokenEnv());
  EXPECT_EQ(unbound.status, 2);
  EXPECT_TRUE(unbound.err.starts_with("panic: the journal " + old +
                                      " names no site (an earlier version wrote it): nothing was sent\n"))
      << unbound.err;

  const std::string other = writeCsv(makeTempDir(), std::string(kHeader) + goodRow(3));
  std::ofstream(other + ".journal") << "{\"username\":\"s3\",\"outcome\":\"created\",\"id\":3}\n";
  const ProcessResult legacy = runMoodle({"--site", production.baseUrl(), "--accounts", other}, tokenEnv());
  EXPECT_EQ(legacy.status, 2);
  EXPECT_TRUE(legacy.err.starts_with("panic: the journal " + other +
                                     ".journal of an earlier version is beside the accounts file: nothing was sent\n"))
      << legacy.err;
  EXPECT_EQ(production.requests().size(), productionRequests);
}

// Whether `pid` has blocked SIGTERM: past that point the program takes the signal as a stop of its own.
bool blocksSigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  }
  return false;
}

// An input that cannot be read twice (a pipe, a FIFO) is read once and held, with a journal named, and
// a wait for one that no one writes ends at a signal like every other wait of the run.
TEST(BulkRun, HoldsAnInputReadableOnlyOnceAndStopsOnASignalWhileWaitingForIt) {
  StandinSite site;
  const std::string dir = makeTempDir();
  const std::string fifo = dir + "/accounts.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const ProcessResult unnamed = runMoodle({"--site", site.baseUrl(), "--accounts", fifo}, tokenEnv());
  EXPECT_EQ(unnamed.status, 2);
  EXPECT_EQ(unnamed.err, "panic: the accounts file " + fifo +
                             " can be read only once (a pipe or a FIFO): it is held in memory, and needs --journal "
                             "PATH, as standard input does\n");

  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << kHeader << goodRow(1) << goodRow(2); });
  const ProcessResult held =
      runMoodle({"--site", site.baseUrl(), "--accounts", fifo, "--journal", dir + "/j"}, tokenEnv());
  writer.join();
  EXPECT_EQ(held.status, 0) << held.err;
  EXPECT_EQ(byUsername(held.out).size(), 2u) << held.out;

  RunOptions options(tokenEnv());
  options.limit = std::chrono::seconds(20);
  options.whileRunning = [](pid_t pid) {
    for (int i = 0; i < 2000 && !blocksSigterm(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(pid, SIGTERM);
  };
  const ProcessResult stalled =
      runMoodle({"--site", site.baseUrl(), "--accounts", fifo, "--journal", dir + "/j2"}, options);
  EXPECT_EQ(stalled.status, 2);
  EXPECT_EQ(stalled.err, "summary: stopped by a signal while the accounts were read: nothing was sent\n");
}

// Whatever the site sends, the replies of a run stay within one budget: calls in flight at the most
// jobs, each answered with a reply that decodes to 63 MiB, leave the run far below 128 MiB, with the
// calls' accounts unknown (the site may have acted on them), not created.
TEST(BulkRun, BoundsTheMemoryOfAllTheRunsRepliesTogether) {
  StandinSite site;
  std::string rows;
  for (int i = 0; i < 64; ++i) rows += goodRow(i);
  const std::string csv = writeCsv(makeTempDir(), kHeader + rows);
  RunOptions options(tokenEnv());
  options.limit = std::chrono::seconds(120);
  options.measurePeak = testingOtherBinary();
  const ProcessResult run = runMoodle(
      {"--site", site.baseUrl() + "bomb/gzip/66060288/", "--accounts", csv, "--batch", "1", "--jobs", "64"}, options);
  EXPECT_EQ(run.status, 2);
  const std::map<std::string, nlohmann::json> outcomes = byUsername(run.out);
  EXPECT_EQ(outcomes.size(), 64u) << run.err.substr(0, 400);
  for (const auto& [name, line] : outcomes) {
    EXPECT_EQ(line["outcome"], "unknown") << line.dump();
    EXPECT_TRUE(std::string(line["reason"]).starts_with("The reply is larger than 1 MiB")) << line.dump();
  }
  if (options.measurePeak) {
    EXPECT_LT(run.peakKiB, 128 * 1024);
  }
}

// A plain http base URL that the site redirects to https: the first call crosses in the clear and is
// answered over https, every later call and lookup goes straight to the https address, and the run
// says so once.
TEST(BulkRun, SendsTheLaterCallsStraightToTheHttpsAddressTheSiteRedirectedTo) {
  StandinSite site;
  std::string rows;
  for (int i = 0; i < 9; ++i) rows += goodRow(i);
  const std::string csv = writeCsv(makeTempDir(), kHeader + rows);
  const ProcessResult run =
      runMoodle({"--site", site.plainUrl(), "--accounts", csv, "--journal", csv + ".j", "--batch", "3", "--jobs", "1"},
                tokenEnv());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(byUsername(run.out).size(), 9u);
  EXPECT_TRUE(run.err.starts_with(warningText(sentInClearWarning(site.baseUrl())) + "summary: ")) << run.err;
  std::size_t inClear = 0;
  for (const nlohmann::json& request : site.requests()) {
    if (std::to_string(request["port"].get<int>()) == portOf(site.plainUrl())) ++inClear;
  }
  EXPECT_EQ(inClear, 1u);
}

// A request queued as an HTTP/2 stream may go out after its transfer ended (a time-out, a stop) and
// its accounts were counted as never sent: a run of many keeps to HTTP/1.1 connections, even where
// the site offers HTTP/2.
TEST(BulkRun, KeepsToHttp1ConnectionsWhereTheSiteOffersHttp2) {
  StandinSite::Options options;
  options.offerHttp2 = true;
  StandinSite site(options);
  std::string rows;
  for (int i = 0; i < 12; ++i) rows += goodRow(i);
  const std::string csv = writeCsv(makeTempDir(), kHeader + rows);
  const ProcessResult run =
      runMoodle({"--site", site.baseUrl(), "--accounts", csv, "--journal", csv + ".j", "--batch", "2", "--jobs", "4"},
                tokenEnv());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(byUsername(run.out).size(), 12u);
  const std::vector<nlohmann::json> requests = site.requests();
  EXPECT_FALSE(requests.empty());
  for (const nlohmann::json& request : requests) EXPECT_EQ(request.value("alpn", ""), "http/1.1") << request.dump();
}

TEST(BulkRun, IsolatesRefusalsAndCreatesEveryAccountOnceAcrossRuns) {
  for (const std::string& version : kMoodleVersions) {
    SCOPED_TRACE(version);
    StandinSite site(StandinSite::Options{.debugging = StandinSite::Debugging::on, .moodle = version});
    const Env env = tokenEnv();
    ASSERT_EQ(runMoodle({"--site", site.baseUrl(), "--email", "taken@example.org", "--username", "taken"}, env).status,
              0);
    const std::string dir = makeTempDir();
    std::string firstHalf, secondHalf;
    for (int i = 0; i < 40; ++i) (i < 20 ? firstHalf : secondHalf) += goodRow(i);
    const std::string rows = firstHalf + secondHalf;
    const std::string faulty =
        "taken,t2@example.org,T,K,,,\nbadlang,bl@example.org,B,L,,xx,\n"
        "weak,weak@example.org,W,K,weak,,\nsso,sso@example.org,S,O,,,saml2\n";
    const std::string csv = writeCsv(dir, std::string(kHeader) + firstHalf + faulty + secondHalf);
    const std::vector<std::string> args{"--site", site.baseUrl(), "--accounts", csv, "--batch", "8", "--jobs", "3"};
    const ProcessResult first = runMoodle(args, env);
    EXPECT_EQ(first.status, 2) << first.err;
    std::map<std::string, nlohmann::json> outcomes = byUsername(first.out);
    ASSERT_EQ(outcomes.size(), 44u) << first.out << first.err;
    for (int i = 0; i < 40; ++i) EXPECT_EQ(outcomes["s" + std::to_string(i)]["outcome"], "created") << i;
    const std::map<std::string, std::string> reasons{
        {"taken", "Username already exists: taken"},
        {"badlang", "the server was expecting \"lang\" type"},
        {"weak", "Passwords must be at least 8 characters long."},
        {"sso", "the server was expecting \"auth\" type"},
    };
    for (const auto& [name, reason] : reasons) {
      EXPECT_EQ(outcomes[name]["outcome"], "refused") << name;
      EXPECT_NE(std::string(outcomes[name]["reason"]).find(reason), std::string::npos) << outcomes[name].dump();
      EXPECT_EQ(outcomes[name]["row"], name == "taken" ? 22 : name == "badlang" ? 23 : name == "weak" ? 24 : 25);
    }
    EXPECT_NE(first.err.find("summary: 44 accounts: 40 created, 0 skipped, 0 exists, 0 updated, 4 refused, 0 unknown"),
              std::string::npos)
        << first.err;

    const std::size_t callsBefore = createCalls(site);
    const ProcessResult second = runMoodle(args, env);
    EXPECT_EQ(second.status, 2);
    outcomes = byUsername(second.out);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(outcomes["s" + std::to_string(i)]["outcome"], "skipped") << i;
    // Only the four refused accounts went again, in one call and then each on its own.
    EXPECT_EQ(createCalls(site) - callsBefore, 1u + 2 + 4);

    std::ofstream(csv, std::ios::binary) << kHeader << rows
                                         << "taken2,t2@example.org,T,K,,,\nbadlang,bl@example.org,B,L,,en,\n"
                                         << "weak,weak@example.org,W,K,Str0ng!pass,,\nsso,sso@example.org,S,O,,,ldap\n";
    const ProcessResult third = runMoodle(args, env);
    EXPECT_EQ(third.status, 0) << third.out << third.err;
    outcomes = byUsername(third.out);
    for (const std::string name : {"taken2", "badlang", "weak", "sso"})
      EXPECT_EQ(outcomes[name]["outcome"], "created") << name;
  }
}

// The update forms the site got since `from`, its requests' count before.
std::vector<std::string> updateForms(const StandinSite& site, std::size_t from) {
  std::vector<std::string> forms;
  const std::vector<nlohmann::json> requests = site.requests();
  for (std::size_t i = from; i < requests.size(); ++i) {
    const std::string body = requests[i]["body"];
    if (body.find("wsfunction=core_user_update_users") != std::string::npos) forms.push_back(body);
  }
  return forms;
}

// A new account its row suspends is created, then suspended by an update; a file run again with
// --existing update updates the accounts the site holds with the row's values that are not empty (the
// password only with --update-passwords) and creates the rest; the run after it skips them. With
// update-only nothing is created, and a password the site's policy refuses is refused by account.
TEST(BulkRun, UpdatesTheAccountsTheSiteHolds) {
  StandinSite site;
  const std::string base = site.baseUrl() + "lookup/";
  const std::string header = "username,email,firstname,lastname,password,city,suspended\n";
  const std::string dir = makeTempDir();
  const ProcessResult first = runMoodle(
      {"--site", base, "--accounts",
       writeCsv(dir, header + "s0,s0@example.org,S,Zero,Pass-w0rd1,,1\ns1,s1@example.org,S,One,Pass-w0rd1,,0\n"
                              "s2,s2@example.org,S,Two,Pass-w0rd1,,\n")},
      tokenEnv());
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  std::map<std::string, nlohmann::json> made = byUsername(first.out);
  const std::vector<std::string> suspension = updateForms(site, 0);
  ASSERT_EQ(suspension.size(), 1u);
  EXPECT_TRUE(
      suspension[0].ends_with("&users[0][id]=" + std::to_string(int(made["s0"]["id"])) + "&users[0][suspended]=1"))
      << suspension[0];
  EXPECT_FALSE(made["s0"].contains("suspended")) << made["s0"].dump();

  const std::string rows = header +
                           "s0,S0@example.org,S,Zero,Other-pa55,Oslo,\ns1,s1@example.org,S,One,weak,Rome,1\n"
                           "s2,s2@example.org,S,Two,,,\ns3,s3@example.org,S,Three,Pass-w0rd1,Lima,\n";
  const std::string csv = writeCsv(makeTempDir(), rows);
  const std::vector<std::string> args{"--site", base, "--accounts", csv, "--existing", "update"};
  const std::size_t before = site.requests().size();
  const ProcessResult second = runMoodle(args, tokenEnv());
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  std::map<std::string, nlohmann::json> outcomes = byUsername(second.out);
  for (const std::string name : {"s0", "s1", "s2"}) {
    EXPECT_EQ(outcomes[name]["outcome"], "updated") << outcomes[name].dump();
    EXPECT_EQ(outcomes[name]["id"], made[name]["id"]) << name;
  }
  EXPECT_EQ(outcomes["s3"]["outcome"], "created");
  EXPECT_NE(second.err.find("summary: 4 accounts: 1 created, 0 skipped, 0 exists, 3 updated, 0 refused, 0 unknown"),
            std::string::npos)
      << second.err;
  const std::vector<std::string> updates = updateForms(site, before);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_NE(updates[0].find("[email]=S0%40example.org&users[0][city]=Oslo"), std::string::npos) << updates[0];
  EXPECT_NE(updates[0].find("[city]=Oslo"), std::string::npos) << updates[0];
  EXPECT_NE(updates[0].find("[suspended]=1&users[1][city]=Rome"), std::string::npos) << updates[0];
  EXPECT_EQ(updates[0].find("[password]"), std::string::npos) << updates[0];
  // s2's empty cells are left out: the site keeps what it holds.
  for (const std::string member : {"city", "suspended", "password"}) {
    EXPECT_EQ(updates[0].find("users[2][" + member + "]"), std::string::npos) << updates[0];
  }

  const ProcessResult third = runMoodle(args, tokenEnv());
  EXPECT_EQ(third.status, 0) << third.out << third.err;
  for (const auto& [name, line] : byUsername(third.out)) EXPECT_EQ(line["outcome"], "skipped") << line.dump();

  const std::size_t createsBefore = createCalls(site);
  const ProcessResult only = runMoodle(
      {"--site", base, "--accounts",
       writeCsv(makeTempDir(), header + "s1,s1@example.org,S,One,abc,,\ns2,s2@example.org,S,Two,Better-pa55,,\n"
                                        "s9,s9@example.org,S,Nine,Pass-w0rd1,,\n"),
       "--existing", "update-only", "--update-passwords"},
      tokenEnv());
  EXPECT_EQ(only.status, 2) << only.out << only.err;
  outcomes = byUsername(only.out);
  EXPECT_EQ(outcomes["s1"]["outcome"], "refused");
  EXPECT_EQ(outcomes["s1"]["reason"], std::string(kWeakPasswordUpdate));
  EXPECT_EQ(outcomes["s2"]["outcome"], "updated");
  EXPECT_EQ(outcomes["s9"]["outcome"], "refused");
  EXPECT_EQ(outcomes["s9"]["reason"], std::string(kNoAccountToUpdate));
  EXPECT_EQ(createCalls(site), createsBefore);
}

// A file run again with more rows on a journal of its own, as next term's file would be: the accounts
// the first run made are on the site, and the second run tells them as exists with their ids, at the
// cost of one lookup and one call more than the new accounts need, and ends with status 0. The run
// after it skips them. With --existing refuse they are refused naming their ids, and a row whose user
// name is another person's account is refused whatever the choice.
TEST(BulkRun, TellsTheAccountsTheSiteAlreadyHolds) {
  StandinSite site;
  const std::string base = site.baseUrl() + "lookup/";
  std::string rows;
  for (int i = 0; i < 4; ++i) rows += goodRow(i);
  const ProcessResult first =
      runMoodle({"--site", base, "--accounts", writeCsv(makeTempDir(), kHeader + rows)}, tokenEnv());
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  std::map<std::string, nlohmann::json> made = byUsername(first.out);

  std::string more = rows;
  for (int i = 4; i < 8; ++i) more += goodRow(i);
  const std::string csv = writeCsv(makeTempDir(), kHeader + more);
  const std::vector<std::string> args{"--site", base, "--accounts", csv, "--batch", "8", "--jobs", "1"};
  const std::size_t createsBefore = createCalls(site), lookupsBefore = lookupCalls(site);
  const ProcessResult second = runMoodle(args, tokenEnv());
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  std::map<std::string, nlohmann::json> outcomes = byUsername(second.out);
  ASSERT_EQ(outcomes.size(), 8u) << second.out;
  for (int i = 0; i < 8; ++i) {
    const nlohmann::json& line = outcomes["s" + std::to_string(i)];
    EXPECT_EQ(line["outcome"], i < 4 ? "exists" : "created") << line.dump();
    if (i < 4) {
      EXPECT_EQ(line["id"], made["s" + std::to_string(i)]["id"]) << line.dump();
    }
  }
  EXPECT_EQ(createCalls(site) - createsBefore, 2u);
  EXPECT_EQ(lookupCalls(site) - lookupsBefore, 1u);
  EXPECT_NE(second.err.find(
                "summary: 8 accounts: 4 created, 0 skipped, 4 exists, 0 updated, 0 refused, 0 unknown, 0 not sent"),
            std::string::npos)
      << second.err;

  const std::size_t createsThen = createCalls(site);
  const ProcessResult third = runMoodle(args, tokenEnv());
  EXPECT_EQ(third.status, 0) << third.out << third.err;
  for (const auto& [name, line] : byUsername(third.out)) EXPECT_EQ(line["outcome"], "skipped") << line.dump();
  EXPECT_EQ(createCalls(site), createsThen);

  // Without the lookup in the token's service the call is halved as before, and the rows the site
  // holds are refused with its reason and a hint of what the lookup would have told.
  const ProcessResult blind = runMoodle(
      {"--site", site.baseUrl(), "--accounts", writeCsv(makeTempDir(), kHeader + rows + goodRow(9))}, tokenEnv());
  EXPECT_EQ(blind.status, 2) << blind.out << blind.err;
  for (const auto& [name, line] : byUsername(blind.out)) {
    EXPECT_EQ(line["outcome"], name == "s9" ? "created" : "refused") << line.dump();
    if (name != "s9") {
      EXPECT_NE(line["hints"].dump().find("a lookup would have said so"), std::string::npos) << line.dump();
    }
  }

  const std::string mixed = std::string(kHeader) + goodRow(0) + "s1,someone@example.net,S,O,,,\n" + goodRow(8);
  const ProcessResult refusing =
      runMoodle({"--site", base, "--accounts", writeCsv(makeTempDir(), mixed), "--existing", "refuse"}, tokenEnv());
  EXPECT_EQ(refusing.status, 2) << refusing.out << refusing.err;
  outcomes = byUsername(refusing.out);
  EXPECT_EQ(outcomes["s8"]["outcome"], "created") << refusing.out;
  EXPECT_EQ(outcomes["s0"]["outcome"], "refused") << refusing.out;
  const std::string id0 = made["s0"]["id"].dump(), id1 = made["s1"]["id"].dump();
  EXPECT_NE(std::string(outcomes["s0"]["reason"]).find("already holds this account (id " + id0 + ")"),
            std::string::npos)
      << outcomes["s0"].dump();
  EXPECT_EQ(outcomes["s1"]["outcome"], "refused") << refusing.out;
  EXPECT_NE(std::string(outcomes["s1"]["reason"]).find("another person's account (id " + id1 + ")"), std::string::npos)
      << outcomes["s1"].dump();
}

// What the site can tell without being changed names the cause of a refusal its words leave untold:
// a lookup of the refused accounts' e-mail addresses (one, for the run) names the account holding
// each. A custom profile field the site does not have, here one in another letter case, is dropped
// by the site without a word: the run stops after the first call, whose accounts the site created
// without it, and the rest of the file is not sent.
TEST(BulkRun, NamesTheHolderOfATakenAddressAndStopsAtADroppedProfileField) {
  StandinSite site;
  const std::string base = site.baseUrl() + "lookup/";
  const ProcessResult first =
      runMoodle({"--site", base, "--accounts", writeCsv(makeTempDir(), kHeader + goodRow(0) + goodRow(1))}, tokenEnv());
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string id0 = byUsername(first.out)["s0"]["id"].dump();
  const std::string taken = std::string(kHeader) + goodRow(2) + "s3,S0@EXAMPLE.org,S,T,,,\n" +
                            "s4,s1@example.org,S,U,,,\n" + goodRow(5) + "s6,s6@example.org,S,V,,xx,\n";
  const std::size_t lookupsBefore = lookupCalls(site);
  const ProcessResult named =
      runMoodle({"--site", base, "--accounts", writeCsv(makeTempDir(), taken), "--batch", "4"}, tokenEnv());
  EXPECT_EQ(named.status, 2) << named.out << named.err;
  std::map<std::string, nlohmann::json> outcomes = byUsername(named.out);
  EXPECT_EQ(outcomes["s2"]["outcome"], "created");
  EXPECT_EQ(outcomes["s5"]["outcome"], "created");
  EXPECT_EQ(outcomes["s3"]["reason"],
            "Invalid parameter value detected: the site holds its e-mail address "
            "S0@EXAMPLE.org already, as the account id " +
                id0 + " (user name s0)")
      << named.out;
  EXPECT_NE(std::string(outcomes["s4"]["reason"]).find("(user name s1)"), std::string::npos) << named.out;
  EXPECT_EQ(outcomes["s6"]["reason"], "Invalid parameter value detected: the site has no language pack xx installed")
      << named.out;
  // One lookup of each call's user names, one of the three refused accounts' addresses, one question of
  // whether the site has the language.
  EXPECT_EQ(lookupCalls(site) - lookupsBefore, 3u);
  EXPECT_EQ(callsOf(site, "core_get_component_strings"), 1u);

  struct Case {
    std::string column;
    int status;
    std::string err;  // the start of standard error
  };
  const Case cases[] = {
      {"profile_field_costcentre", 0, "summary: 6 accounts: 6 created"},
      {"profile_field_CostCentre", 2,
       "panic: the site dropped the custom profile field profile_field_CostCentre: it created the accounts of rows "
       "2, 3 without it, and the rest of the file was not sent\n"
       "hint: The site keeps a custom profile field only under a short name it has"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    std::string rows;
    const std::string prefix = c.status == 0 ? "f" : "g";
    for (int i = 10; i < 16; ++i) {
      const std::string name = prefix + std::to_string(i);
      rows += name + "," + name + "@example.org,F,G,CC-" + std::to_string(i) + "\n";
    }
    const std::string csv = writeCsv(makeTempDir(), "username,email,firstname,lastname," + c.column + "\n" + rows);
    const std::size_t before = lookupCalls(site);
    const ProcessResult run = runMoodle({"--site", base, "--accounts", csv, "--batch", "2", "--jobs", "3"}, tokenEnv());
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
    EXPECT_EQ(lookupCalls(site) - before, 1u);
    EXPECT_EQ(byUsername(run.out).size(), c.status == 0 ? 6u : 2u) << run.out;
    if (c.status != 0) {
      EXPECT_NE(run.err.find("2 created, 0 skipped, 0 exists, 0 updated, 0 refused, 0 unknown, 4 not sent"),
                std::string::npos)
          << run.err;
    }
  }
}

// A hostile site's refusal quotes the passwords of every account it holds: those of the run's earlier
// calls are masked as the refused call's own are, in the JSON lines and on standard error alike.
TEST(BulkRun, MasksThePasswordsOfEveryCallInWhatTheSiteQuotes) {
  StandinSite site;
  const std::string dir = makeTempDir();
  const std::string csv = writeCsv(dir,
                                   "username,email,firstname,lastname,password\n"
                                   "ana,ana@example.org,A,L,Ana-S3cret!pw\nbo'b,bob@example.org,B,L,Bob-S3cret!pw\n");
  const ProcessResult run = runMoodle(
      {"--site", site.baseUrl() + "quote-passwords/", "--accounts", csv, "--batch", "1", "--jobs", "1"}, tokenEnv());
  EXPECT_EQ(run.status, 2) << run.err;
  std::map<std::string, nlohmann::json> outcomes = byUsername(run.out);
  EXPECT_EQ(outcomes["ana"]["outcome"], "created") << run.out;
  EXPECT_EQ(outcomes["bo'b"]["outcome"], "refused") << run.out;
  for (const std::string secret : {"Ana-S3cret!pw", "Ana-S3cret%21pw", "Bob-S3cret!pw"}) {
    EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
  }
  EXPECT_NE(run.out.find("passwords held: (hidden)"), std::string::npos) << run.out;
}

// A call whose reply is lost: with the lookup in the token's service, the same run settles its
// accounts; without it they stay unknown, with the hint, until a run that can look them up.
TEST(BulkRun, SettlesTheAccountsOfALostReplyByLookingThemUp) {
  StandinSite site;
  std::string rows;
  for (int i = 0; i < 12; ++i) rows += goodRow(i);
  {
    const std::string csv = writeCsv(makeTempDir(), kHeader + rows);
    const ProcessResult run = runMoodle(
        {"--site", site.baseUrl() + "lose/2/lookup/", "--accounts", csv, "--batch", "4", "--jobs", "1"}, tokenEnv());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::map<std::string, nlohmann::json> outcomes = byUsername(run.out);
    ASSERT_EQ(outcomes.size(), 12u);
    for (const auto& [name, line] : outcomes) EXPECT_EQ(line["outcome"], "created") << line.dump();
  }
  // The lost call still runs in the site when its accounts are looked up: found absent, sent again,
  // refused as taken once that call has ended, and then found.
  {
    StandinSite late;
    const std::string csv = writeCsv(makeTempDir(), kHeader + rows.substr(0, rows.find("s8,")));
    const ProcessResult run =
        runMoodle({"--site", late.baseUrl() + "lose-late/2/lookup/", "--accounts", csv, "--batch", "4", "--jobs", "1"},
                  tokenEnv());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::map<std::string, nlohmann::json> outcomes = byUsername(run.out);
    ASSERT_EQ(outcomes.size(), 8u);
    for (const auto& [name, line] : outcomes) EXPECT_EQ(line["outcome"], "created") << line.dump();
  }
  // A lookup that finds them but hides their addresses cannot say whose they are: they stay unknown,
  // with the capability that would tell.
  {
    StandinSite hidden;
    const std::string csv = writeCsv(makeTempDir(), kHeader + rows.substr(0, rows.find("s8,")));
    const ProcessResult run = runMoodle(
        {"--site", hidden.baseUrl() + "lose/2/lookup-hidden/", "--accounts", csv, "--batch", "4", "--jobs", "1"},
        tokenEnv());
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    const std::map<std::string, nlohmann::json> outcomes = byUsername(run.out);
    ASSERT_EQ(outcomes.size(), 8u);
    for (const auto& [name, line] : outcomes) {
      const bool lostCall = name == "s4" || name == "s5" || name == "s6" || name == "s7";
      EXPECT_EQ(line["outcome"], lostCall ? "unknown" : "created") << line.dump();
      if (lostCall) {
        EXPECT_NE(line["hints"].dump().find("moodle/site:viewuseridentity"), std::string::npos) << line.dump();
      }
    }
  }
  StandinSite fresh;
  const std::string csv = writeCsv(makeTempDir(), kHeader + rows);
  const ProcessResult lost =
      runMoodle({"--site", fresh.baseUrl() + "lose/2/", "--accounts", csv, "--batch", "4", "--jobs", "1"}, tokenEnv());
  EXPECT_EQ(lost.status, 2);
  std::size_t unknown = 0;
  for (const auto& [name, line] : byUsername(lost.out)) {
    if (line["outcome"] != "unknown") continue;
    ++unknown;
    EXPECT_NE(line["hints"].dump().find("core_user_get_users_by_field"), std::string::npos) << line.dump();
  }
  EXPECT_EQ(unknown, 4u) << lost.out;
  rebindJournal(journalOf(csv, fresh), fresh.baseUrl() + "lookup/");
  const ProcessResult settled = runMoodle({"--site", fresh.baseUrl() + "lookup/", "--accounts", csv}, tokenEnv());
  EXPECT_EQ(settled.status, 0) << settled.out << settled.err;
  for (const auto& [name, line] : byUsername(settled.out)) EXPECT_EQ(line["outcome"], "skipped") << line.dump();
}

// The first call's reply is lost after the site created its accounts, and the token's user may not
// read accounts: the lookup finds none, with no account known to exist to check it against. The
// accounts sent again are refused as taken; a second lookup that finds nothing cannot tell that from
// a real refusal, so they stay unknown, in this run and in the next (never "refused": they exist).
TEST(BulkRun, KeepsUnknownWhatABlindLookupCannotSettle) {
  StandinSite site(StandinSite::Options{.debugging = StandinSite::Debugging::on});
  const std::string dir = makeTempDir();
  const std::string csv = writeCsv(dir, kHeader + goodRow(1) + goodRow(2));
  const std::vector<std::string> args{"--site", site.baseUrl() + "lookup-blind/lose/1/", "--accounts", csv};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const ProcessResult result = runMoodle(args, tokenEnv());
    EXPECT_EQ(result.status, 2);
    const std::map<std::string, nlohmann::json> outcomes = byUsername(result.out);
    ASSERT_EQ(outcomes.size(), 2u) << result.out << result.err;
    for (const auto& [name, line] : outcomes) EXPECT_EQ(line["outcome"], "unknown") << line.dump();
    // Not even for a moment: a run killed before its second look would have left them refused.
    std::ifstream journal(journalOf(csv, site));
    for (std::string line; std::getline(journal, line);) {
      EXPECT_EQ(line.find("\"outcome\":\"refused\""), std::string::npos) << line;
    }
  }
  rebindJournal(journalOf(csv, site), site.baseUrl() + "lookup/");
  const ProcessResult found = runMoodle({"--site", site.baseUrl() + "lookup/", "--accounts", csv}, tokenEnv());
  EXPECT_EQ(found.status, 0) << found.out << found.err;
  for (const auto& [name, line] : byUsername(found.out)) EXPECT_EQ(line["outcome"], "skipped") << line.dump();
}

// An account found absent after its call's reply was lost is sent again, and that call meets a
// maintenance page: the site ran nothing, so the lost call may still be running there and creating
// it. Only the site's own refusal (which waits for that call) would say the account is not there.
TEST(BulkRun, KeepsUnknownAnAccountSentAgainIntoAPageInsteadOfTheSitesAnswer) {
  const auto reply = [](std::string_view type, std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  };
  const std::string found = reply("application/json", R"([{"id":5,"username":"s0"}])");
  RawServer server(4, [&](int fd, int, RawServer& self) {
    while (self.readRequest(fd)) {
      switch (self.requests()) {
        case 1:  // s0 is created
        case 3:  // the lookup of s1, with s0 to check it against: s1 is absent
        case 5:  // a second lookup, if one came
          if (!sendAll(fd, found)) return;
          break;
        case 2:  // s1's call: the connection closes before any answer
          return;
        default:  // s1 sent again
          if (!sendAll(fd, reply("text/html", "<html><body>Down for maintenance</body></html>"))) return;
      }
    }
  });
  const std::string csv = writeCsv(makeTempDir(), kHeader + goodRow(0) + goodRow(1));
  const ProcessResult run =
      runMoodle({"--site", server.baseUrl(), "--accounts", csv, "--batch", "1", "--jobs", "1"}, tokenEnv());
  EXPECT_EQ(run.status, 2);
  const std::map<std::string, nlohmann::json> outcomes = byUsername(run.out);
  ASSERT_EQ(outcomes.size(), 2u) << run.out << run.err;
  EXPECT_EQ(outcomes.at("s0")["outcome"], "created");
  EXPECT_EQ(outcomes.at("s1")["outcome"], "unknown") << run.out;
  // After the page the run sends no account again; it only looks s1 up once more, which changes nothing.
  EXPECT_EQ(server.requests(), 5);
}

// The form of one request on `fd` (its body, by Content-Length); false when the peer closed first.
bool readForm(int fd, std::string& form) {
  std::string data;
  char buffer[65536];
  std::size_t headEnd = std::string::npos;
  std::size_t length = 0;
  while (headEnd == std::string::npos || data.size() < headEnd + 4 + length) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(got));
    if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
      const std::size_t at = data.find("Content-Length: ");
      length = at < headEnd ? std::stoul(data.substr(at + 16)) : 0;
    }
  }
  form = data.substr(headEnd + 4, length);
  return true;
}

// Two calls lost while the site goes on running them, so that the lookup after them finds neither
// account; the first sent again meets a maintenance page, which stops the run before the second is
// sent again. Both may exist: both are unknown, and the next run looks both up (never sending the
// second blindly into the site's "taken").
TEST(BulkRun, LooksUpAgainTheAccountsFoundAbsentThatARunStoppedBeforeSendingAgain) {
  std::mutex mutex;
  std::map<std::string, int> accounts;  // the site's
  std::vector<std::string> running;     // created by calls whose client has gone, once they end
  int creates = 0;
  const auto names = [](const std::string& form, const std::string& key) {
    std::vector<std::string> found;
    for (std::size_t at = form.find(key); at != std::string::npos; at = form.find(key, at + 1)) {
      const std::size_t from = at + key.size();
      found.push_back(form.substr(from, form.find('&', from) - from));
    }
    return found;
  };
  const auto json = [](int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: " + (status == 200 ? "application/json" : "text/html") +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  RawServer server(12, [&](int fd, int, RawServer&) {
    for (std::string form; readForm(fd, form);) {
      std::string reply;
      {
        const std::lock_guard lock(mutex);
        if (form.find("core_user_get_users_by_field") != std::string::npos) {
          std::string list;
          for (const std::string& name : names(form, "]=")) {
            if (!accounts.contains(name)) continue;
            list += std::string(list.empty() ? "" : ",") + R"({"id":)" + std::to_string(accounts[name]) +
                    R"(,"username":")" + name + R"(","email":")" + name + "@example.org\"}";
          }
          reply = json(200, "[" + list + "]");
        } else {
          const std::string name = names(form, "[username]=").at(0);
          ++creates;
          if (creates == 2 || creates == 3) {
            running.push_back(name);
            return;  // the reply is lost; the call goes on in the site
          }
          for (const std::string& made : std::exchange(running, {}))
            accounts.emplace(made, 100 + static_cast<int>(accounts.size()));
          if (creates == 4) {
            reply = json(503, "<html><body>Down for maintenance</body></html>");
          } else if (accounts.contains(name)) {
            reply = json(200, R"({"exception":"x","errorcode":"invalidparameter","message":"taken"})");
          } else {
            accounts[name] = creates;
            reply = json(200, R"([{"id":)" + std::to_string(creates) + R"(,"username":")" + name + "\"}]");
          }
        }
      }
      if (!sendAll(fd, reply)) return;
    }
  });
  const std::string csv = writeCsv(makeTempDir(), kHeader + goodRow(0) + goodRow(1) + goodRow(2));
  const std::vector<std::string> args{"--site", server.baseUrl(), "--accounts", csv, "--batch", "1", "--jobs", "1"};
  const ProcessResult first = runMoodle(args, tokenEnv());
  EXPECT_EQ(first.status, 2);
  std::map<std::string, nlohmann::json> outcomes = byUsername(first.out);
  ASSERT_EQ(outcomes.size(), 3u) << first.out << first.err;
  EXPECT_EQ(outcomes.at("s0")["outcome"], "created");
  for (const std::string name : {"s1", "s2"}) EXPECT_EQ(outcomes.at(name)["outcome"], "unknown") << first.out;

  const ProcessResult second = runMoodle(args, tokenEnv());
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  outcomes = byUsername(second.out);
  for (const std::string name : {"s0", "s1", "s2"}) EXPECT_EQ(outcomes[name]["outcome"], "skipped") << second.out;
  const std::lock_guard lock(mutex);
  EXPECT_EQ(creates, 4) << "an account was sent again blindly";
}

// kill -9 at any moment, then a second run: every account exists exactly once, and the journal's
// last word on each is the site's truth. Ctrl-C stops sending, records the calls in flight and ends 2.
TEST(BulkRun, StopsSafelyAtAnyMomentAndASecondRunFinishes) {
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    StandinSite site;
    const std::string dir = makeTempDir();
    std::string rows;
    for (int i = 0; i < 150; ++i) rows += goodRow(i);
    const std::string csv = writeCsv(dir, kHeader + rows);
    const std::string base = site.baseUrl() + "lookup/";
    const bool interrupt = round == 0;
    RunOptions options(tokenEnv());
    options.whileRunning = [&](pid_t pid) {
      // A signal before the program has blocked it ends the program as its default would: the
      // interrupt is sent once the run is talking to the site.
      for (int i = 0; interrupt && i < 1000 && site.requests().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 400)(random)));
      kill(pid, interrupt ? SIGINT : SIGKILL);
    };
    const ProcessResult stopped =
        runMoodle({"--site", base, "--accounts", csv, "--batch", "5", "--jobs", "4"}, options);
    if (interrupt && stopped.status != 0) {
      EXPECT_EQ(stopped.status, 2);
      EXPECT_NE(stopped.err.find("(stopped by a signal)"), std::string::npos) << stopped.err;
    }
    const ProcessResult second = runMoodle({"--site", base, "--accounts", csv}, tokenEnv());
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    const std::map<std::string, nlohmann::json> outcomes = byUsername(second.out);
    ASSERT_EQ(outcomes.size(), 150u);
    std::set<long> ids;
    for (const auto& [name, line] : outcomes) {
      EXPECT_TRUE(line["outcome"] == "created" || line["outcome"] == "skipped") << line.dump();
      ids.insert(line["id"].get<long>());
    }
    EXPECT_EQ(ids.size(), 150u) << "two accounts share an id";
    // The stand-in counts up from 3: 150 accounts created once each end at 152.
    EXPECT_EQ(*ids.rbegin(), 152);
  }
}

}  // namespace

// An intake file's names are looked up on the site before anything of it is sent: one that the site
// does not hold stops the whole file, told by row and column, and what could be made is not made.
TEST(BulkRun, SendsNothingOfAnIntakeFileThatNamesWhatTheSiteLacks) {
  StandinSite site;
  const std::string csv = writeCsv(makeTempDir(),
                                   "username,email,firstname,lastname,course1,group1,cohort1\n"
                                   "s1,s1@example.org,S,One,math102,Section 1,cohort1\n"
                                   "s2,s2@example.org,S,Two,math102,Section 9,cohort1\n"
                                   "s3,s3@example.org,S,Three,Math102,,nocohort\n");
  const ProcessResult run = runMoodle({"--site", site.baseUrl(), "--accounts", csv, "--role", "student=5",
                                       "--default-role", "student", "--create-groups"},
                                      tokenEnv());
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "panic: row 4: column course1: course Math102: " + std::string(kCourseNotSeen) +
                         "\n"
                         "panic: row 4: column cohort1: cohort nocohort: " +
                         std::string(kCohortMissing) +
                         "\n"
                         "summary: 3 accounts, 2 cells name what the site does not hold: nothing was sent\n");
  EXPECT_EQ(createCalls(site), 0U);
  EXPECT_EQ(callsOf(site, "core_group_create_groups"), 0U);
  EXPECT_EQ(callsOf(site, "core_course_get_courses_by_field"), 2U);  // each short name once
  EXPECT_EQ(callsOf(site, "core_group_get_course_groups"), 1U);
  EXPECT_EQ(callsOf(site, "core_cohort_get_cohorts"), 1U);

  // Without --create-groups the group the course lacks is refused too.
  const ProcessResult strict = runMoodle(
      {"--site", site.baseUrl(), "--accounts", csv, "--role", "student=5", "--default-role", "student"}, tokenEnv());
  EXPECT_EQ(strict.status, 2);
  EXPECT_TRUE(strict.err.starts_with("panic: row 3: column group1: group Section 9: " + std::string(kGroupMissing)))
      << strict.err;
  EXPECT_EQ(createCalls(site), 0U);
}
