#include "bulk/journal.h"

#include "tests/harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What a second run learns from the journal: the last outcome of each account wins; a call sent with
// no outcome recorded leaves its accounts unknown; refused ones, and those an operator marks absent,
// are sent again.
TEST(Journal, ReplaysTheLastOutcomeOfEachAccount) {
  const std::string path = makeTempDir() + "/run.journal";
  {
    Result<std::unique_ptr<Journal>> journal = Journal::open(path);
    ASSERT_TRUE(journal.has_value()) << journal.error().text;
    const std::vector<std::string_view> call{"ana", "bob", "cy", "dee", "eve"};
    ASSERT_TRUE((*journal)->sending(call));
    ASSERT_TRUE((*journal)->settled("ana", Standing::created, 57, ""));
    ASSERT_TRUE((*journal)->settled("bob", Standing::refused, 0, "Invalid parameter value detected"));
    ASSERT_TRUE((*journal)->settled("cy", Standing::unknown, 0, "Recv failure"));
    ASSERT_TRUE((*journal)->settled("dee", Standing::unknown, 0, ""));
  }
  // An operator who checked the site found no such account: it is sent again.
  std::ofstream(path, std::ios::binary | std::ios::app) << "{\"username\":\"dee\",\"outcome\":\"absent\"}\n";
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  Result<std::unique_ptr<Journal>> again = Journal::open(path);
  ASSERT_TRUE(again.has_value()) << again.error().text;
  const auto& accounts = (*again)->accounts();
  EXPECT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts.at("ana").state, JournalState::created);
  EXPECT_EQ(accounts.at("ana").id, 57);
  EXPECT_EQ(accounts.at("cy").state, JournalState::unknown);
  EXPECT_EQ(accounts.at("eve").state, JournalState::unknown);
  EXPECT_EQ((*again)->createdName(), "ana");
}

// What an update leaves: an update about to leave, or whose reply was lost, is due with its id (sent
// again, as an update is repeatable); one the site took is settled; a created account not yet
// suspended is due its suspension; an update refused sends the row again.
TEST(Journal, ReplaysUpdatesAndSuspensionsDue) {
  const std::string path = makeTempDir() + "/run.journal";
  {
    Result<std::unique_ptr<Journal>> journal = Journal::open(path);
    ASSERT_TRUE(journal.has_value()) << journal.error().text;
    const std::vector<Journal::Updating> update{{"ana", 5}, {"bob", 6}, {"cy", 7}, {"dee", 8}};
    ASSERT_TRUE((*journal)->updating(update));
    const std::vector<Journal::Settlement> settled{
        {"ana", Standing::updated, 5, "", Due::nothing},
        {"bob", Standing::unknown, 6, "Recv failure", Due::update},
        {"cy", Standing::refused, 0, "the site did not update the account", Due::nothing},
        {"eve", Standing::created, 9, "", Due::suspension},
    };
    ASSERT_TRUE((*journal)->settled(settled));
  }
  EXPECT_EQ(contents(path),
            "{\"updating\":[{\"username\":\"ana\",\"id\":5},{\"username\":\"bob\",\"id\":6},"
            "{\"username\":\"cy\",\"id\":7},{\"username\":\"dee\",\"id\":8}]}\n"
            "{\"username\":\"ana\",\"outcome\":\"updated\",\"id\":5}\n"
            "{\"username\":\"bob\",\"outcome\":\"unknown\",\"id\":6,\"reason\":\"Recv failure\"}\n"
            "{\"username\":\"cy\",\"outcome\":\"refused\",\"reason\":\"the site did not update the account\"}\n"
            "{\"username\":\"eve\",\"outcome\":\"created\",\"id\":9,\"suspended\":false}\n");
  Result<std::unique_ptr<Journal>> again = Journal::open(path);
  ASSERT_TRUE(again.has_value()) << again.error().text;
  const auto& accounts = (*again)->accounts();
  const std::vector<std::tuple<std::string, JournalState, std::int64_t>> expected = {
      {"ana", JournalState::created, 5},
      {"bob", JournalState::updateDue, 6},
      {"dee", JournalState::updateDue, 8},
      {"eve", JournalState::suspensionDue, 9},
  };
  EXPECT_EQ(accounts.size(), expected.size());
  for (const auto& [name, state, id] : expected) {
    ASSERT_TRUE(accounts.contains(name)) << name;
    EXPECT_EQ(accounts.at(name).state, state) << name;
    EXPECT_EQ(accounts.at(name).id, id) << name;
  }
}

// A line cut short by a killed run is dropped and the next record starts a line of its own; a damaged
// line elsewhere makes the journal untrusted.
TEST(Journal, DropsALastLineCutShortAndRefusesADamagedOne) {
  const std::string dir = makeTempDir();
  const std::string cut = dir + "/cut.journal";
  std::ofstream(cut, std::ios::binary) << "{\"sending\":[\"ana\"]}\n{\"username\":\"ana\",\"outc";
  {
    Result<std::unique_ptr<Journal>> journal = Journal::open(cut);
    ASSERT_TRUE(journal.has_value()) << journal.error().text;
    EXPECT_EQ((*journal)->accounts().at("ana").state, JournalState::unknown);
    ASSERT_TRUE((*journal)->settled("ana", Standing::created, 3, ""));
  }
  EXPECT_EQ(contents(cut), "{\"sending\":[\"ana\"]}\n{\"username\":\"ana\",\"outcome\":\"created\",\"id\":3}\n");

  const std::string damaged = dir + "/damaged.journal";
  std::ofstream(damaged, std::ios::binary) << "{\"sending\":[\"ana\"]}\nnot json\n{\"sending\":[\"bob\"]}\n";
  const Result<std::unique_ptr<Journal>> refused = Journal::open(damaged);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(
      refused.error().text.ends_with("is damaged at line 2: it cannot be trusted to keep accounts from being "
                                     "created twice"))
      << refused.error().text;
}

// A whole last line left without its line end (printf, many editors) is read, and the next record
// starts a line of its own: an operator's mend is never dropped in silence.
TEST(Journal, ReadsAWholeLastLineWithoutItsLineEnd) {
  const std::string path = makeTempDir() + "/mended.journal";
  std::ofstream(path, std::ios::binary) << "{\"username\":\"ana\",\"outcome\":\"unknown\"}\n"
                                           "{\"username\":\"ana\",\"outcome\":\"absent\"}";
  {
    Result<std::unique_ptr<Journal>> journal = Journal::open(path);
    ASSERT_TRUE(journal.has_value()) << journal.error().text;
    EXPECT_FALSE((*journal)->accounts().contains("ana"));
    ASSERT_TRUE((*journal)->settled("ana", Standing::created, 4, ""));
  }
  EXPECT_EQ(contents(path),
            "{\"username\":\"ana\",\"outcome\":\"unknown\"}\n{\"username\":\"ana\",\"outcome\":\"absent\"}\n"
            "{\"username\":\"ana\",\"outcome\":\"created\",\"id\":4}\n");
}

// The journal is the run's own regular file: a link is not followed (its target is neither written
// nor created), anything else is refused, a new one is readable by its owner only, and a second run
// cannot take it while the first holds it; the lock goes with the run.
TEST(Journal, OpensOnlyItsOwnFileAndOneRunAtATime) {
  const std::string dir = makeTempDir();
  const std::string target = dir + "/target";
  std::ofstream(target) << "precious\n";
  ASSERT_EQ(symlink(target.c_str(), (dir + "/link.journal").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/missing").c_str(), (dir + "/dangling.journal").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "/fifo.journal").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"link.journal", "the journal " + dir + "/link.journal is a symbolic link: give the journal's own path"},
      {"dangling.journal", "the journal " + dir + "/dangling.journal is a symbolic link: give the journal's own path"},
      {"fifo.journal", "the journal " + dir + "/fifo.journal is not a regular file"},
      {"", "cannot open the journal " + dir + "/: Is a directory"},
  };
  for (const Case& c : cases) {
    const Result<std::unique_ptr<Journal>> journal = Journal::open(dir + "/" + c.name);
    ASSERT_FALSE(journal.has_value()) << c.name;
    EXPECT_EQ(journal.error().text, c.text);
  }
  EXPECT_EQ(contents(target), "precious\n");
  EXPECT_EQ(access((dir + "/missing").c_str(), F_OK), -1);

  const std::string path = dir + "/run.journal";
  {
    const Result<std::unique_ptr<Journal>> first = Journal::open(path);
    ASSERT_TRUE(first.has_value()) << first.error().text;
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const Result<std::unique_ptr<Journal>> second = Journal::open(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text, "another run is using the journal " + path + ": wait for it to end");
  }
  EXPECT_TRUE(Journal::open(path).has_value());
}

// The steps of accounts: the last line of each step wins, whatever came between; a step whose call left
// with no outcome after it is sending. Written as the run goes, they are known at once, as the accounts
// settled before them are, once the journal is asked to keep current; and a journal of an earlier
// version, without steps, reads as before.
TEST(Journal, ReplaysTheLastWordOnEachStep) {
  const std::string path = makeTempDir() + "/run.journal";
  {
    std::ofstream(path, std::ios::binary) << R"({"sending":["ana","bob"]})"
                                             "\n"
                                          << R"({"username":"ana","outcome":"created","id":57})"
                                             "\n"
                                          << R"({"username":"bob","outcome":"refused","reason":"taken"})"
                                             "\n";
    Result<std::unique_ptr<Journal>> journal = Journal::open(path);
    ASSERT_TRUE(journal.has_value()) << journal.error().text;
    EXPECT_TRUE((*journal)->steps().empty());
    EXPECT_EQ((*journal)->accounts().size(), 1u);
    (*journal)->keepCurrent();
    ASSERT_TRUE((*journal)->settled("cy", Standing::created, 58, ""));
    EXPECT_EQ((*journal)->accounts().at("cy").id, 58);
    const std::vector<StepRef> call{{"ana", "enrol:2:5"}, {"ana", "cohort:7"}, {"cy", "enrol:2:5"}, {"cy", "group:4"}};
    ASSERT_TRUE((*journal)->stepsSending(call));
    const std::vector<Journal::StepSettlement> outcomes{{call[0], StepStanding::done, ""},
                                                        {call[1], StepStanding::refused, "no such cohort"},
                                                        {call[2], StepStanding::unknown, "Recv failure"},
                                                        {call[3], StepStanding::notSent, ""}};
    ASSERT_TRUE((*journal)->stepsSettled(outcomes));
    EXPECT_EQ((*journal)->steps().at(stepId("ana", "enrol:2:5")), StepState::done);
    EXPECT_EQ((*journal)->steps().at(stepId("cy", "group:4")), StepState::sending);
  }
  EXPECT_NE(
      contents(path).find(R"({"username":"ana","step":"cohort:7","outcome":"refused","reason":"no such cohort"})"),
      std::string::npos);
  // An operator's mend: the refused step is done after all.
  std::ofstream(path, std::ios::binary | std::ios::app) << R"({"username":"ana","step":"cohort:7","outcome":"done"})"
                                                        << "\n";
  Result<std::unique_ptr<Journal>> again = Journal::open(path);
  ASSERT_TRUE(again.has_value()) << again.error().text;
  const auto& steps = (*again)->steps();
  EXPECT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps.at(stepId("ana", "enrol:2:5")), StepState::done);
  EXPECT_EQ(steps.at(stepId("ana", "cohort:7")), StepState::done);
  EXPECT_EQ(steps.at(stepId("cy", "enrol:2:5")), StepState::unknown);
  EXPECT_EQ(steps.at(stepId("cy", "group:4")), StepState::sending);
  // A step's line names no account's standing.
  EXPECT_EQ((*again)->accounts().size(), 2u);
  EXPECT_EQ((*again)->accounts().at("ana").state, JournalState::created);
}

// Lines the JSON reader would let through but the program never writes are refused too: a member named
// twice (which is meant?), what follows a NUL, a stray first byte of a byte order mark, a string that is
// no text, an id no account has; and a line nested deep enough to exhaust a recursive reader is refused,
// not a crash.
TEST(Journal, RefusesLinesItCannotReadExactly) {
  const std::string dir = makeTempDir();
  const std::string lines[] = {
      R"({"username":"ana","outcome":"unknown","outcome":"absent"})",
      R"({"username":"bob","username":"ana","outcome":"created","id":3})",
      std::string(R"({"sending":["ana"]})") + '\0' + "garbage",
      "\xEF" + std::string(R"({"sending":["ana"]})"),
      R"({"sending":["\udc00"]})",
      R"({"username":"ana","outcome":"created","id":0})",
      R"({"username":"ana","outcome":"created","id":-3})",
      R"({"updating":[{"username":"ana"}]})",
      R"({"updating":[{"username":"ana","id":3,"city":"x"}]})",
      R"({"updating":["ana"]})",
      R"({"username":"ana","outcome":"created","id":3,"suspended":true})",
      R"({"username":"ana","outcome":"exists","id":3,"suspended":false})",
      R"({"username":"ana","outcome":"unknown","id":"3"})",
      R"({"username":"ana","step":"enrol:2:5","sending":false})",
      R"({"username":"ana","step":"enrol:2:5","sending":true,"outcome":"done"})",
      R"({"username":"ana","step":"","outcome":"done"})",
      R"({"username":"ana","step":"enrol:2:5","outcome":"created"})",
      R"({"username":"ana","step":"enrol:2:5","outcome":"refused","reason":3})",
      R"({"username":"ana","step":"enrol:2:5","outcome":"done","id":3})",
      R"({"step":"enrol:2:5","outcome":"done"})",
      std::string(200000, '[') + std::string(200000, ']'),
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.substr(0, 60));
    const std::string path = dir + "/damaged.journal";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "{\"sending\":[\"ana\"]}\n" << line << "\n";
    const Result<std::unique_ptr<Journal>> journal = Journal::open(path);
    ASSERT_FALSE(journal.has_value());
    EXPECT_NE(journal.error().text.find("is damaged at line 2:"), std::string::npos) << journal.error().text;
  }
  // A byte order mark that an editor put in front is no damage.
  const std::string edited = dir + "/edited.journal";
  std::ofstream(edited, std::ios::binary) << "\xEF\xBB\xBF{\"username\":\"ana\",\"outcome\":\"created\",\"id\":3}\n";
  const Result<std::unique_ptr<Journal>> journal = Journal::open(edited);
  ASSERT_TRUE(journal.has_value()) << journal.error().text;
  EXPECT_EQ((*journal)->accounts().at("ana").id, 3);
}

}  // namespace
