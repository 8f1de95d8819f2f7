// The steps of an intake file in process: a fake site that keeps its own truth of enrolments, group
// and cohort members and roles (all or nothing per call where the real sites are, member by member
// for cohorts, with their refusal codes), a journal in memory that can die as a killed run leaves
// one, and a sink that checks the journal said each outcome before it was shown.
#include "bulk/steps_runner.h"

#include "bulk/journal.h"
#include "bulk/ledger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

std::string exception(const std::string& type, const std::string& code) {
  return R"({"exception":")" + type + R"(","errorcode":")" + code + R"(","message":"<b>raw</b> \u001b[31m"})";
}

FetchOutcome reply(std::string text) { return FetchResult{std::move(text), 200, "application/json", {}}; }

FetchOutcome lost() {
  FetchError error;
  error.fault = FetchFault::connectionBroke;
  error.clientText = "Recv failure: Connection reset by peer";
  error.reach = Reach::mayHaveReached;
  return std::unexpected(error);
}

// What the fake site does with one writing call.
enum class Behaviour {
  answer,      // as a real site
  lostAfter,   // runs the call, and its reply is lost
  lostBefore,  // its reply is lost before the site ran it
};

// The form's members as a map: "enrolments[0][roleid]" -> "5".
std::map<std::string, std::string> members(const std::string& form) {
  std::map<std::string, std::string> all;
  std::size_t start = 0;
  while (start <= form.size()) {
    const std::size_t end = std::min(form.find('&', start), form.size());
    const std::string pair = form.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    if (eq != std::string::npos) all[pair.substr(0, eq)] = pair.substr(eq + 1);
    start = end + 1;
  }
  return all;
}

// A site with courses 2 and 3 (manual enrolment), 4 (none) and 6 (hidden from the token's user);
// course roles 5 and 4 the token may give, 3 it may not; groups 10 (course 2) and 11 (course 3);
// cohorts 20 and 21; role 18 assignable in the system and in category 7. Its accounts are those of
// the ids it is told.
class FakeSite {
 public:
  std::set<std::int64_t> users;
  std::function<Behaviour(int call)> behaviour = [](int) { return Behaviour::answer; };
  std::string everyCall;    // an error code every writing call gets (nopermissions): none when empty
  std::string everyCallOf;  // ... every call of this function only; empty: of every function

  FetchOutcome fetch(const std::string& form) {
    const std::lock_guard lock(mutex_);
    const std::map<std::string, std::string> m = members(form);
    const std::string function = m.at("wsfunction");
    ++calls_[function];
    if (!everyCall.empty() && (everyCallOf.empty() || everyCallOf == function)) {
      return reply(exception("required_capability_exception", everyCall));
    }
    const Behaviour what = behaviour(callNumber_++);
    if (what == Behaviour::lostBefore) return lost();
    std::string answer;
    if (function == "enrol_manual_enrol_users") answer = enrol(m);
    if (function == "core_group_add_group_members") answer = group(m);
    if (function == "core_cohort_add_cohort_members") answer = cohort(m);
    if (function == "core_role_assign_roles") answer = role(m);
    if (what == Behaviour::lostAfter) return lost();
    return reply(answer);
  }

  struct Enrolment {
    bool suspended = false;
    std::int64_t start = 0, end = 0;
    bool operator==(const Enrolment&) const = default;
  };
  std::map<std::pair<std::int64_t, std::int64_t>, Enrolment> enrolments;       // (user, course)
  std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>> courseRoles;  // (user, course, role)
  std::set<std::pair<std::int64_t, std::int64_t>> groupMembers;                // (group, user)
  std::set<std::pair<std::int64_t, std::int64_t>> cohortMembers;               // (cohort, user)
  std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>> roles;        // (user, role, category)

  // How often each entry was sent, by its function, user and ids.
  std::map<std::string, int> sent;
  int calls(const std::string& function) const {
    const std::lock_guard lock(mutex_);
    const auto at = calls_.find(function);
    return at == calls_.end() ? 0 : at->second;
  }
  int allCalls() const {
    const std::lock_guard lock(mutex_);
    int all = 0;
    for (const auto& [name, count] : calls_) all += count;
    return all;
  }

 private:
  static std::int64_t number(const std::map<std::string, std::string>& m, const std::string& key) {
    const auto at = m.find(key);
    return at == m.end() ? 0 : std::stoll(at->second);
  }
  static std::size_t count(const std::map<std::string, std::string>& m, const std::string& list,
                           const std::string& first) {
    std::size_t n = 0;
    while (m.contains(list + "[" + std::to_string(n) + "][" + first + "]")) ++n;
    return n;
  }
  static std::string at(const std::string& list, std::size_t i, const std::string& member) {
    return list + "[" + std::to_string(i) + "][" + member + "]";
  }

  // One transaction: the first bad entry's exception, and nothing written; else all of it.
  std::string enrol(const std::map<std::string, std::string>& m) {
    const std::size_t n = count(m, "enrolments", "roleid");
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t course = number(m, at("enrolments", i, "courseid"));
      const std::int64_t roleId = number(m, at("enrolments", i, "roleid"));
      if (course != 2 && course != 3 && course != 4 && course != 6) {
        return exception("invalid_parameter_exception", "invalidparameter");
      }
      if (course == 6) return exception("require_login_exception", "requireloginerror");
      if (course == 4) return exception("moodle_exception", "wsnoinstance");
      if (roleId != 5 && roleId != 4) return exception("moodle_exception", "wsusercannotassign");
      if (!users.contains(number(m, at("enrolments", i, "userid")))) {
        return R"({"exception":"TypeError","message":"core\\user::get_name_placeholders(): \/var\/www"})";
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t user = number(m, at("enrolments", i, "userid"));
      const std::int64_t course = number(m, at("enrolments", i, "courseid"));
      const std::int64_t roleId = number(m, at("enrolments", i, "roleid"));
      ++sent["enrol:" + std::to_string(user) + ":" + std::to_string(course) + ":" + std::to_string(roleId)];
      // Sent again, an enrolment takes the entry's values.
      enrolments[{user, course}] = {number(m, at("enrolments", i, "suspend")) == 1,
                                    number(m, at("enrolments", i, "timestart")),
                                    number(m, at("enrolments", i, "timeend"))};
      courseRoles.insert({user, course, roleId});
    }
    return "null";
  }

  std::string group(const std::map<std::string, std::string>& m) {
    const std::size_t n = count(m, "members", "groupid");
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t groupId = number(m, at("members", i, "groupid"));
      const std::int64_t user = number(m, at("members", i, "userid"));
      if (groupId != 10 && groupId != 11) return exception("dml_missing_record_exception", "invalidrecord");
      if (!users.contains(user)) return exception("dml_missing_record_exception", "invaliduser");
      if (!enrolments.contains({user, groupId == 10 ? 2 : 3})) {
        return exception("invalid_parameter_exception", "invalidparameter");
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t groupId = number(m, at("members", i, "groupid"));
      const std::int64_t user = number(m, at("members", i, "userid"));
      ++sent["group:" + std::to_string(user) + ":" + std::to_string(groupId)];
      groupMembers.insert({groupId, user});
    }
    return "null";
  }

  // Member by member, each bad one a warning without its index.
  std::string cohort(const std::map<std::string, std::string>& m) {
    std::string warnings;
    const auto warn = [&](const std::string& code) {
      warnings +=
          (warnings.empty() ? "" : ",") + std::string(R"({"warningcode":")") + code + R"(","message":"<i>record</i>"})";
    };
    for (std::size_t i = 0; m.contains(at("members", i, "cohorttype][type")); ++i) {
      const std::int64_t cohortId = number(m, at("members", i, "cohorttype][value"));
      const std::int64_t user = number(m, at("members", i, "usertype][value"));
      ++sent["cohort:" + std::to_string(user) + ":" + std::to_string(cohortId)];
      if (m.at(at("members", i, "cohorttype][type")) != "id" || m.at(at("members", i, "usertype][type")) != "id") {
        warn("1");
      } else if ((cohortId != 20 && cohortId != 21) || !users.contains(user)) {
        warn("2");
      } else if (!cohortMembers.insert({cohortId, user}).second) {
        warn("3");
      }
    }
    return R"({"warnings":[)" + warnings + "]}";
  }

  std::string role(const std::map<std::string, std::string>& m) {
    const std::size_t n = count(m, "assignments", "roleid");
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t roleId = number(m, at("assignments", i, "roleid"));
      const std::string level = m.at(at("assignments", i, "contextlevel"));
      const std::int64_t category = number(m, at("assignments", i, "instanceid"));
      if (!users.contains(number(m, at("assignments", i, "userid")))) {
        return exception("coding_exception", "codingerror");
      }
      const bool where = (level == "system" && category == 0) || (level == "coursecat" && category == 7);
      if (roleId != 18 || !where) return exception("invalid_parameter_exception", "invalidparameter");
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t user = number(m, at("assignments", i, "userid"));
      const std::int64_t roleId = number(m, at("assignments", i, "roleid"));
      const std::int64_t category = number(m, at("assignments", i, "instanceid"));
      ++sent["role:" + std::to_string(user) + ":" + std::to_string(roleId) + ":" + std::to_string(category)];
      roles.insert({user, roleId, category});
    }
    return "null";
  }

  mutable std::mutex mutex_;
  int callNumber_ = 0;
  std::map<std::string, int> calls_;
};

class FakeTransport final : public Transport {
 public:
  explicit FakeTransport(FakeSite& site) : site_(site) {}
  FetchOutcome fetch(const std::string&, const std::string& form) override { return site_.fetch(form); }

 private:
  FakeSite& site_;
};

class FakeCalls final : public SiteCalls {
 public:
  explicit FakeCalls(FakeSite& site) : site_(site) {}
  std::unique_ptr<Transport> transport() override { return std::make_unique<FakeTransport>(site_); }

 private:
  FakeSite& site_;
};

// A journal in memory that dies after `appendsLeft` writes, the last one cut short when asked.
class DyingStore final : public JournalStore {
 public:
  DyingStore(std::string& text, int appendsLeft, bool cutLast) : text_(text), left_(appendsLeft), cut_(cutLast) {}
  Result<void> readLines(const LineReader& line) override {
    MemoryJournalStore copy(text_);
    Result<void> read = copy.readLines(line);
    text_ = copy.text();
    return read;
  }
  Result<void> append(const std::string& lines) override {
    const std::lock_guard lock(mutex_);
    if (left_ == 0) return fail("killed");
    if (--left_ == 0 && cut_) {
      text_ += lines.substr(0, lines.size() / 2);
      return fail("killed");
    }
    text_ += lines;
    return {};
  }
  const std::string& name() const override { return name_; }
  std::string snapshot() const {
    const std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string& text_;
  int left_;
  bool cut_;
  std::string name_ = "(memory)";
};

// The last word of the journal on each step, by "username step".
std::map<std::string, std::string> journalledSteps(const std::string& text) {
  std::map<std::string, std::string> last;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    const nlohmann::json line = nlohmann::json::parse(text.substr(start, end - start));
    start = end + 1;
    if (!line.contains("step")) continue;
    last[line["username"].get<std::string>() + " " + line["step"].get<std::string>()] =
        line.contains("sending") ? "sending" : line["outcome"].get<std::string>();
  }
  return last;
}

struct ShownStep {
  std::string key;
  StepStanding standing;
  std::string reason;
};
struct ShownAccount {
  std::string username;
  Standing standing;
  std::int64_t id;
  std::vector<ShownStep> steps;
  std::string json;
};

// Records each account's line of steps, checking first that the journal says as much of each step.
class CheckingSink final : public OutcomeSink {
 public:
  explicit CheckingSink(const DyingStore& journal) : journal_(journal) {}
  bool show(const AccountLine&) override { return true; }
  bool show(const AccountStepsLine& line) override {
    const auto said = journalledSteps(journal_.snapshot());
    ShownAccount account{std::string(line.username), line.standing, line.id, {}, jsonLine(line)};
    for (const StepLine& step : line.steps) {
      const std::string key = stepKey(*step.step);
      const auto at = said.find(account.username + " " + key);
      if (step.standing == StepStanding::done || step.standing == StepStanding::refused) {
        EXPECT_TRUE(at != said.end() && at->second == stepStandingName(step.standing))
            << account.username << " " << key << " shown " << stepStandingName(step.standing) << " unjournalled";
      }
      // Unknown says less than any line of the journal: it needs only that the step's call was journalled
      // (a write cut short may have kept some of its outcomes).
      if (step.standing == StepStanding::unknown) {
        EXPECT_TRUE(at != said.end()) << account.username << " " << key;
      }
      account.steps.push_back({key, step.standing, step.why ? step.why->text : ""});
    }
    shown.push_back(std::move(account));
    return true;
  }
  std::vector<ShownAccount> shown;

 private:
  const DyingStore& journal_;
};

struct Row {
  std::string username;
  Steps steps;
};

Step enrol(std::int64_t course, std::int64_t roleId = 5) {
  Step step;
  step.kind = StepKind::enrol;
  step.course = "c" + std::to_string(course);
  step.role = "r" + std::to_string(roleId);
  step.courseId = course;
  step.roleId = roleId;
  return step;
}
Step group(std::int64_t course, std::int64_t groupId) {
  Step step;
  step.kind = StepKind::group;
  step.course = "c" + std::to_string(course);
  step.group = "g" + std::to_string(groupId);
  step.courseId = course;
  step.groupId = groupId;
  return step;
}
Step cohort(std::int64_t id) {
  Step step;
  step.kind = StepKind::cohort;
  step.cohort = "h" + std::to_string(id);
  step.cohortId = id;
  return step;
}
Step role(std::int64_t roleId, std::int64_t category = 0) {
  Step step;
  step.kind = StepKind::role;
  step.role = "r" + std::to_string(roleId);
  step.roleId = roleId;
  step.categoryId = category;
  return step;
}

// `count` rows u0, u1 ..., each enrolled in course 2 as a student, in group 10, in cohort 20 and
// given role 18 in the system.
std::vector<Row> rows(int count) {
  std::vector<Row> all;
  for (int i = 0; i < count; ++i)
    all.push_back({"u" + std::to_string(i), {enrol(2), group(2, 10), cohort(20), role(18)}});
  return all;
}

// A journal whose accounts u0 ... u(count-1) were created with ids 100, 101 ...; told to the site.
std::string journalOfAccounts(int count, FakeSite& site) {
  std::string text = "{\"site\":\"https://site.test:443/\"}\n";
  for (int i = 0; i < count; ++i) {
    text +=
        R"({"username":"u)" + std::to_string(i) + R"(","outcome":"created","id":)" + std::to_string(100 + i) + "}\n";
    site.users.insert(100 + i);
  }
  return text;
}

struct StepsRun {
  std::vector<ShownAccount> shown;
  Counts counts;
  std::optional<Failure> stopped;
};

StepsRun runOnce(FakeSite& site, std::string& journal, const std::vector<Row>& list, StepsOptions options = {2, 3},
                 int appendsLeft = -1, bool cutLast = false) {
  auto store = std::make_unique<DyingStore>(journal, appendsLeft, cutLast);
  CheckingSink sink(*store);
  Result<std::unique_ptr<Journal>> opened = Journal::open(std::move(store));
  if (!opened) {
    ADD_FAILURE() << opened.error().text;
    return {};
  }
  RunStop stop;
  Ledger ledger(**opened, sink, stop, list.size());
  FakeCalls calls(site);
  runSteps(RunnerParts{SiteSettings{"https://site.test/", kToken}, calls, **opened, ledger, stop}, options,
           [&](const StepSink& row) -> Result<void> {
             for (std::size_t i = 0; i < list.size(); ++i) {
               if (!row(i + 2, list[i].username, list[i].steps)) break;
             }
             return {};
           });
  return {sink.shown, ledger.counts(), stop.failure()};
}

// Each step of each account shown, by "username key".
std::map<std::string, ShownStep> stepsShown(const StepsRun& run) {
  std::map<std::string, ShownStep> all;
  for (const ShownAccount& account : run.shown) {
    for (const ShownStep& step : account.steps) {
      EXPECT_FALSE(all.contains(account.username + " " + step.key)) << "twice: " << step.key;
      all[account.username + " " + step.key] = step;
    }
  }
  return all;
}

// The site refuses a call whole for one entry, or warns of a cohort member without saying which: the
// run halves the call down to the entry at fault, which alone is refused, in the program's words; a
// group whose enrolment did not succeed is not sent. Seven rows in calls of three.
TEST(Steps, SettlesEachStepAsTheSiteDecidedIt) {
  struct Case {
    std::string name;
    std::function<void(std::vector<Row>&)> setUp;
    std::map<std::string, std::pair<StepStanding, std::string>> expected;  // the rest: done
  };
  const std::vector<Case> cases = {
      {"every step done", [](std::vector<Row>&) {}, {}},
      {"an enrolment in a course without a manual method is refused alone, and its group not sent",
       [](std::vector<Row>& r) {
         r[4].steps = {enrol(4), group(4, 10), cohort(20), role(18)};
       },
       {{"u4 enrol:4:5",
         {StepStanding::refused,
          "the course has no manual enrolment method, or it is disabled (the course's Participants > Enrolment "
          "methods) (wsnoinstance)"}},
        {"u4 group:10", {StepStanding::notSent, "not sent: the enrolment in c4 it needs was not confirmed"}}}},
      {"a role the token may not give in a course",
       [](std::vector<Row>& r) { r[1].steps[0] = enrol(2, 3); },
       {{"u1 enrol:2:3",
         {StepStanding::refused,
          "the token's user may not give this role in the course: its role lacks moodle/role:assign, or this role is "
          "not in its \"Allow role assignments\", is not a course role, or no role has that id (wsusercannotassign)"}},
        {"u1 group:10", {StepStanding::notSent, "not sent: the enrolment in c2 it needs was not confirmed"}}}},
      {"an exception without an error code is one entry's fault, its message not shown",
       [](std::vector<Row>& r) { r[6].username = "u9"; },
       {}},
      {"a group of a course the row does not enrol in, the account not enrolled there",
       [](std::vector<Row>& r) { r[2].steps.push_back(group(3, 11)); },
       {{"u2 group:11",
         {StepStanding::refused, "the account is not enrolled in the group's course (invalidparameter)"}}}},
      {"an unknown group",
       [](std::vector<Row>& r) { r[3].steps[1] = group(2, 99); },
       {{"u3 group:99",
         {StepStanding::refused,
          "the site holds no record the entry names: the account (deleted since it was "
          "made?) or the group (invalidrecord)"}}}},
      {"a cohort the site does not hold, among good members",
       [](std::vector<Row>& r) { r[5].steps[2] = cohort(29); },
       {{"u5 cohort:29",
         {StepStanding::refused, "the site holds no such cohort or account (deleted since the run began?) (2)"}}}},
      {"a role not assignable in a category",
       [](std::vector<Row>& r) { r[0].steps[3] = role(18, 8); },
       {{"u0 role:18:8",
         {StepStanding::refused,
          "the site would not assign the role there: no role has that id, the role cannot be assigned at that level "
          "(system or category), it is not in the token's role's \"Allow role assignments\", or no category has that "
          "id (invalidparameter)"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSite site;
    std::string journal = journalOfAccounts(7, site);
    std::vector<Row> list = rows(7);
    c.setUp(list);
    if (list[6].username == "u9") {
      // u9's id is one the site does not hold: on 4.5 its enrolment breaks off without an error code.
      journal += R"({"username":"u9","outcome":"created","id":999})"
                 "\n";
    }
    const StepsRun run = runOnce(site, journal, list);
    auto expected = c.expected;
    if (list[6].username == "u9") {
      expected["u9 enrol:2:5"] = {StepStanding::refused,
                                  "the site broke off the call with an error of its own, without an error code (on "
                                  "4.5, an account id it does not hold); its message is not shown"};
      expected["u9 group:10"] = {StepStanding::notSent, "not sent: the enrolment in c2 it needs was not confirmed"};
      expected["u9 cohort:20"] = {StepStanding::refused,
                                  "the site holds no such cohort or account (deleted since the run began?) (2)"};
      expected["u9 role:18:0"] = {StepStanding::refused,
                                  "the site holds no record the entry names: the account (deleted since it was made?) "
                                  "(codingerror)"};
    }
    ASSERT_EQ(run.shown.size(), 7u);
    for (const auto& [name, step] : stepsShown(run)) {
      const auto want = expected.find(name);
      if (want == expected.end()) {
        EXPECT_EQ(step.standing, StepStanding::done) << name << ": " << step.reason;
        continue;
      }
      EXPECT_EQ(step.standing, want->second.first) << name;
      EXPECT_EQ(step.reason, want->second.second) << name;
    }
    std::size_t done = 0;
    for (const auto& [name, step] : stepsShown(run)) done += step.standing == StepStanding::done ? 1 : 0;
    EXPECT_EQ(run.counts.steps.done, done);
    EXPECT_FALSE(run.stopped) << run.stopped->text;
    // Each good entry was written once: the halves of a refused call wrote nothing.
    for (const auto& [entry, times] : site.sent) {
      if (!entry.starts_with("cohort:")) {
        EXPECT_EQ(times, 1) << entry;
      }
    }
  }
}

// Cohort members the site holds already answer with code 3, which is done: no call is halved for it.
TEST(Steps, TakesAlreadyACohortMemberForDone) {
  FakeSite site;
  std::string journal = journalOfAccounts(6, site);
  for (std::int64_t id = 100; id < 106; ++id) site.cohortMembers.insert({20, id});
  std::vector<Row> list;
  for (int i = 0; i < 6; ++i) list.push_back({"u" + std::to_string(i), {cohort(20)}});
  const StepsRun run = runOnce(site, journal, list, {1, 6});
  EXPECT_EQ(run.counts.steps.done, 6u);
  EXPECT_EQ(site.calls("core_cohort_add_cohort_members"), 1);
}

// A reply lost before or after the site acted is settled by sending the same entries again, as each
// of the four calls answers the same when repeated; lost every time, the steps stay unknown, and the
// next run sends them again.
TEST(Steps, SendsAStepWhoseReplyWasLostAgain) {
  for (const Behaviour loss : {Behaviour::lostBefore, Behaviour::lostAfter}) {
    SCOPED_TRACE(loss == Behaviour::lostBefore ? "lost before" : "lost after");
    FakeSite site;
    std::string journal = journalOfAccounts(4, site);
    site.behaviour = [loss](int call) { return call < 2 ? loss : Behaviour::answer; };
    const StepsRun run = runOnce(site, journal, rows(4), {1, 4});
    EXPECT_EQ(run.counts.steps.done, 16u);
    EXPECT_EQ(site.enrolments.size(), 4u);

    FakeSite always;
    std::string again = journalOfAccounts(4, always);
    always.behaviour = [loss](int) { return loss; };
    const StepsRun lostRun = runOnce(always, again, rows(4), {1, 4});
    // The enrolments are lost three times, and so their groups are not sent.
    EXPECT_EQ(lostRun.counts.steps.unknown, 12u);
    EXPECT_EQ(lostRun.counts.steps.notSent, 4u);
    EXPECT_EQ(always.calls("enrol_manual_enrol_users"), 3);
    always.behaviour = [](int) { return Behaviour::answer; };
    const StepsRun second = runOnce(always, again, rows(4), {1, 4});
    EXPECT_EQ(second.counts.steps.done, 16u);
    EXPECT_EQ(always.groupMembers.size(), 4u);
  }
}

// A refusal every call of a function would meet (the token's role lacks its capability) stops the
// calls of that function, its steps not sent, and says so once; the other functions' calls go on.
TEST(Steps, StopsTheCallsOfAFunctionEveryCallOfWhichIsRefused) {
  struct Case {
    std::string name;
    std::string function;  // refused every call; empty: every function
    std::size_t done, calls;
  };
  const std::vector<Case> cases = {
      // Each function's first call, and no more.
      {"every function", "", 0, 3},
      // Three enrolment calls refused, and so no group sent; two of cohorts, two of roles.
      {"enrolments only", "enrol_manual_enrol_users", 10, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSite site;
    std::string journal = journalOfAccounts(5, site);
    site.everyCall = "nopermissions";
    site.everyCallOf = c.function;
    std::vector<Failure> notices;
    auto store = std::make_unique<DyingStore>(journal, -1, false);
    CheckingSink sink(*store);
    Result<std::unique_ptr<Journal>> opened = Journal::open(std::move(store));
    ASSERT_TRUE(opened.has_value());
    RunStop stop;
    Ledger ledger(**opened, sink, stop, 5);
    FakeCalls calls(site);
    const std::vector<Row> list = rows(5);
    runSteps(RunnerParts{SiteSettings{"https://site.test/", kToken}, calls, **opened, ledger, stop, nullptr, nullptr,
                         [&](const Failure& why) { notices.push_back(why); }},
             {1, 3}, [&](const StepSink& row) -> Result<void> {
               for (std::size_t i = 0; i < list.size(); ++i) (void)row(i + 2, list[i].username, list[i].steps);
               return {};
             });
    EXPECT_FALSE(stop.failure());
    EXPECT_EQ(ledger.counts().steps.done, c.done);
    EXPECT_EQ(ledger.counts().steps.notSent, 20 - c.done);
    EXPECT_EQ(site.allCalls(), static_cast<int>(c.calls));
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.front().text,
              "The site refused the call to enrol_manual_enrol_users (nopermissions), as it would every such call: "
              "<b>raw</b> \x1b[31m; the run sent no more of its calls");
    EXPECT_EQ(notices.size(), c.function.empty() ? 3u : 1u);
    for (const ShownAccount& account : sink.shown) {
      EXPECT_EQ(account.steps[0].reason, notices.front().text.substr(0, notices.front().text.find(';')));
      EXPECT_EQ(account.steps[1].reason, "not sent: the enrolment in c2 it needs was not confirmed");
    }
  }
}

// Rows whose account the journal does not hold with an id (refused or unknown in the run's first
// phase) get no steps and no line: their steps are counted not sent.
TEST(Steps, SendsNoStepOfAnAccountTheSiteDoesNotHold) {
  FakeSite site;
  std::string journal = journalOfAccounts(2, site);
  journal += R"({"sending":["u2","u3"]})"
             "\n"
             R"({"username":"u2","outcome":"refused","reason":"no"})"
             "\n";
  const StepsRun run = runOnce(site, journal, rows(4));
  ASSERT_EQ(run.shown.size(), 2u);
  EXPECT_EQ(run.counts.steps.done, 8u);
  EXPECT_EQ(run.counts.steps.notSent, 8u);
}

// An account's line carries its standing and each step with the file's names, as one JSON line.
TEST(Steps, ShowsEachAccountWithItsSteps) {
  FakeSite site;
  std::string journal = journalOfAccounts(1, site);
  std::vector<Row> list = rows(1);
  list[0].steps.push_back(role(18, 7));
  list[0].steps.push_back(enrol(4));
  const StepsRun run = runOnce(site, journal, list);
  ASSERT_EQ(run.shown.size(), 1u);
  EXPECT_EQ(
      nlohmann::json::parse(run.shown[0].json),
      nlohmann::json::parse(
          R"j({"row":2,"username":"u0","outcome":"skipped","id":100,"steps":[)j"
          R"j({"step":"enrol","course":"c2","role":"r5","outcome":"done"},)j"
          R"j({"step":"group","course":"c2","group":"g10","outcome":"done"},)j"
          R"j({"step":"cohort","cohort":"h20","outcome":"done"},)j"
          R"j({"step":"role","role":"r18","outcome":"done"},)j"
          R"j({"step":"role","role":"r18","category":7,"outcome":"done"},)j"
          R"j({"step":"enrol","course":"c4","role":"r5","outcome":"refused","reason":"the course has no manual )j"
          R"j(enrolment method, or it is disabled (the course's Participants > Enrolment methods) (wsnoinstance)"}]})j"));
}

// A run killed between any two journal writes (the last cut short or not), then run again: every step
// ends on the site once, as the file asks; the second run sends none the first journalled done, and
// shows every step done.
TEST(Steps, ARunKilledBetweenJournalLinesIsFinishedByTheNext) {
  for (int appends = 0; appends < 16; ++appends) {
    for (const bool cut : {false, true}) {
      SCOPED_TRACE("killed after " + std::to_string(appends) + " writes" + (cut ? ", the last cut short" : ""));
      FakeSite site;
      std::string journal = journalOfAccounts(5, site);
      std::vector<Row> list = rows(5);
      list[3].steps[0].suspended = true;
      list[3].steps[0].timeStart = 1893456000;
      (void)runOnce(site, journal, list, {2, 2}, appends, cut);
      const std::map<std::string, std::string> first = journalledSteps(journal);
      const std::map<std::string, int> sentFirst = site.sent;
      const StepsRun second = runOnce(site, journal, list, {2, 2});
      for (const auto& [name, step] : stepsShown(second)) {
        EXPECT_EQ(step.standing, StepStanding::done) << name << ": " << step.reason;
      }
      EXPECT_EQ(second.counts.steps.done, 20u);
      for (const auto& [entry, times] : site.sent) {
        // entry: "kind:user:ids"; done in the first run's journal: not sent again.
        const std::size_t colon = entry.find(':');
        const std::int64_t user = std::stoll(entry.substr(colon + 1));
        const std::string key = entry.substr(0, colon) + entry.substr(entry.find(':', colon + 1));
        const auto was = first.find("u" + std::to_string(user - 100) + " " + key);
        const int before = sentFirst.contains(entry) ? sentFirst.at(entry) : 0;
        if (was != first.end() && was->second == "done") {
          EXPECT_EQ(times, before) << entry;
        }
        EXPECT_LE(times, before + 1) << entry;
      }
      EXPECT_EQ(site.enrolments.size(), 5u);
      EXPECT_EQ((site.enrolments.at({103, 2})), (FakeSite::Enrolment{true, 1893456000, 0}));
      EXPECT_EQ(site.groupMembers.size(), 5u);
      EXPECT_EQ(site.cohortMembers.size(), 5u);
      EXPECT_EQ(site.roles.size(), 5u);
    }
  }
}

// Over many generated sites (lost replies before and after acting, refused entries, journals that
// die mid-run), each first run followed by a second on the same journal against an honest site: no
// step is shown done that the site does not hold, none refused that it holds, and after the second
// run every good step is done.
TEST(Steps, NeverTellsAStepUntrue) {
  std::mt19937 random(20261221);
  for (int scenario = 0; scenario < 60; ++scenario) {
    SCOPED_TRACE("scenario " + std::to_string(scenario));
    const int count = 1 + static_cast<int>(random() % 12);
    FakeSite site;
    std::string journal = journalOfAccounts(count, site);
    std::vector<Row> list = rows(count);
    for (Row& row : list) {
      if (random() % 6 == 0) row.steps[0] = enrol(4);
      if (random() % 6 == 0) row.steps[2] = cohort(29);
      if (random() % 8 == 0) row.steps.push_back(role(18, 7));
    }
    std::vector<Behaviour> behaviours;
    for (int i = 0; i < 100; ++i) {
      const unsigned roll = random() % 10;
      behaviours.push_back(roll < 6 ? Behaviour::answer : roll < 8 ? Behaviour::lostAfter : Behaviour::lostBefore);
    }
    site.behaviour = [behaviours](int call) {
      return call < static_cast<int>(behaviours.size()) ? behaviours[static_cast<std::size_t>(call)]
                                                        : Behaviour::answer;
    };
    const StepsOptions options{1 + random() % 5, 1 + random() % 3};
    const int appendsLeft = random() % 3 == 0 ? static_cast<int>(random() % 10) : -1;
    for (int runNumber = 0; runNumber < 2; ++runNumber) {
      if (runNumber == 1) site.behaviour = [](int) { return Behaviour::answer; };
      const StepsRun run = runOnce(site, journal, list, options, runNumber == 0 ? appendsLeft : -1, random() % 2 == 0);
      for (const ShownAccount& account : run.shown) {
        const std::int64_t user = account.id;
        for (std::size_t i = 0; i < account.steps.size(); ++i) {
          const ShownStep& step = account.steps[i];
          const Step& asked = list[std::stoul(account.username.substr(1))].steps[i];
          bool held = false;
          switch (asked.kind) {
            case StepKind::enrol:
              held = site.courseRoles.contains({user, asked.courseId, asked.roleId});
              break;
            case StepKind::group:
              held = site.groupMembers.contains({asked.groupId, user});
              break;
            case StepKind::cohort:
              held = site.cohortMembers.contains({asked.cohortId, user});
              break;
            case StepKind::role:
              held = site.roles.contains({user, asked.roleId, asked.categoryId});
              break;
          }
          if (step.standing == StepStanding::done) {
            EXPECT_TRUE(held) << account.username << " " << step.key;
          }
          if (step.standing == StepStanding::refused) {
            EXPECT_FALSE(held) << account.username << " " << step.key;
          }
          const bool bad =
              asked.courseId == 4 || asked.cohortId == 29 ||
              (asked.kind == StepKind::group && list[std::stoul(account.username.substr(1))].steps[0].courseId == 4);
          if (runNumber == 1 && !bad) {
            EXPECT_EQ(step.standing, StepStanding::done) << account.username << " " << step.key;
          }
        }
      }
    }
  }
}

}  // namespace
