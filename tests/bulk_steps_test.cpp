// A whole run of many accounts with steps, in process against the stand-in site on loopback: the
// accounts sent, then their enrolments, groups, cohorts and roles over the wire as the site names
// them, each account's line of steps, the summary's count of steps and the exit status, and a second
// run on the same journal that sends only what the first did not settle as done. The steps come from
// a source of the test's own, as the file's membership columns give them.
#include "cli/bulk.h"
#include "cli/report.h"
#include "tests/harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

Step enrolIn(std::string course, std::int64_t courseId, std::int64_t roleId) {
  Step step;
  step.kind = StepKind::enrol;
  step.column = 1;
  step.course = std::move(course);
  step.role = roleId == 5 ? "student" : "teacher";
  step.courseId = courseId;
  step.roleId = roleId;
  return step;
}

Step groupOf(std::string group, std::int64_t groupId) {
  Step step;
  step.kind = StepKind::group;
  step.column = 1;
  step.course = "math102";
  step.group = std::move(group);
  step.courseId = 2;
  step.groupId = groupId;
  return step;
}

Step cohortOne() {
  Step step;
  step.kind = StepKind::cohort;
  step.column = 1;
  step.cohort = "cohort1";
  step.cohortId = 1;
  return step;
}

Step systemRole() {
  Step step;
  step.kind = StepKind::role;
  step.column = 1;
  step.role = "intake_sysrole";
  step.roleId = 9;
  return step;
}

std::vector<nlohmann::json> jsonLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

std::size_t callsOf(const StandinSite& site, const std::string& function) {
  std::size_t calls = 0;
  for (const nlohmann::json& request : site.requests()) {
    if (request.dump().find("wsfunction=" + function) != std::string::npos) ++calls;
  }
  return calls;
}

TEST(BulkSteps, SendsEachAccountsStepsAfterTheAccountsAndCountsThem) {
  StandinSite site(StandinSite::Options{.holdings = true});
  const std::string dir = makeTempDir();
  const std::string csv = dir + "/intake.csv";
  std::ofstream(csv, std::ios::binary) << "username,email,firstname,lastname\n"
                                          "ana,ana@example.org,Ana,A\n"
                                          "bob,bob@example.org,Bob,B\n"
                                          "cy,cy@example.org,Cy,C\n";
  const std::map<std::string, Steps> steps{
      {"ana", {enrolIn("math102", 2, 5), groupOf("Section 1", 1), cohortOne(), systemRole()}},
      {"bob", {enrolIn("math102", 2, 4), groupOf("Section 3", 2)}},
      // A course whose manual enrolment method the site lacks: refused, and so not its group.
      {"cy", {enrolIn("nomanual101", 4, 5), cohortOne()}},
  };
  BulkRun run{SiteSettings{site.baseUrl(), StandinSite::kToken}, TrustStore{caFile(), ""}, headerSet(0), -1, {}};
  run.options.accounts = csv;
  run.options.journal = dir + "/intake.journal";
  run.options.jobs = 2;
  run.steps = [&](const StepSink& row) -> Result<void> {
    std::size_t number = 2;
    for (const std::string name : {"ana", "bob", "cy"}) {
      if (!row(number++, name, steps.at(name))) break;
    }
    return {};
  };
  std::ostringstream out, err;
  EXPECT_EQ(runBulk(run, out, err), kFailedStatus) << err.str();
  const std::vector<nlohmann::json> lines = jsonLines(out.str());
  ASSERT_EQ(lines.size(), 6u) << out.str();
  std::map<std::string, nlohmann::json> withSteps;
  for (const nlohmann::json& line : lines) {
    if (line.contains("steps")) withSteps[line["username"]] = line;
  }
  ASSERT_EQ(withSteps.size(), 3u);
  const nlohmann::json& ana = withSteps.at("ana");
  EXPECT_EQ(ana["outcome"], "created");
  EXPECT_EQ(ana["steps"],
            nlohmann::json::parse(R"([{"step":"enrol","course":"math102","role":"student","outcome":"done"},
    {"step":"group","course":"math102","group":"Section 1","outcome":"done"},
    {"step":"cohort","cohort":"cohort1","outcome":"done"},{"step":"role","role":"intake_sysrole","outcome":"done"}])"));
  EXPECT_EQ(withSteps.at("cy")["steps"][0]["outcome"], "refused");
  EXPECT_EQ(withSteps.at("cy")["steps"][1]["outcome"], "done");
  EXPECT_NE(err.str().find("summary: 3 accounts: 3 created, 0 skipped, 0 exists, 0 updated, 0 refused, 0 unknown, 0 "
                           "not sent; steps: 7 done, 1 refused, 0 unknown, 0 not sent; "),
            std::string::npos)
      << err.str();

  // What the site holds, read back.
  const nlohmann::json held = site.holdings();
  const std::int64_t anaId = ana["id"];
  EXPECT_EQ(held["enrolments"].size(), 2u) << held.dump();
  EXPECT_EQ(held["group_members"].size(), 2u) << held.dump();
  EXPECT_EQ(held["cohort_members"].size(), 2u) << held.dump();
  ASSERT_EQ(held["role_assignments"].size(), 3u) << held.dump();  // two in the course, one in the system
  bool systemRoleHeld = false;
  for (const nlohmann::json& assignment : held["role_assignments"]) {
    systemRoleHeld = systemRoleHeld || (assignment["userid"] == anaId && assignment["roleid"] == 9 &&
                                        assignment["contextlevel"] == "system");
  }
  EXPECT_TRUE(systemRoleHeld) << held.dump();

  // Run again: the accounts are skipped, the done steps not sent, the refused enrolment sent again.
  const std::size_t enrolments = callsOf(site, "enrol_manual_enrol_users");
  const std::size_t others = callsOf(site, "core_group_add_group_members") +
                             callsOf(site, "core_cohort_add_cohort_members") + callsOf(site, "core_role_assign_roles");
  std::ostringstream out2, err2;
  EXPECT_EQ(runBulk(run, out2, err2), kFailedStatus) << err2.str();
  EXPECT_NE(err2.str().find("; steps: 7 done, 1 refused, 0 unknown, 0 not sent; "), std::string::npos) << err2.str();
  EXPECT_EQ(callsOf(site, "enrol_manual_enrol_users"), enrolments + 1);
  EXPECT_EQ(callsOf(site, "core_group_add_group_members") + callsOf(site, "core_cohort_add_cohort_members") +
                callsOf(site, "core_role_assign_roles"),
            others);
}

}  // namespace

namespace {

std::size_t bodyCalls(const StandinSite& site, const std::string& function) {
  std::size_t calls = 0;
  for (const nlohmann::json& request : site.requests()) {
    if (request.contains("body") && std::string(request["body"]).find("wsfunction=" + function) != std::string::npos) {
      ++calls;
    }
  }
  return calls;
}

// The site's own sample upload file, through the built program: the accounts, then their enrolments,
// groups and cohorts, a lost reply to one membership call sent again in the run; the site holds each
// membership once, and a second run sends no membership call at all.
TEST(IntakeRun, SendsTheSampleFilesMembershipsOnceThroughTheProgram) {
  StandinSite site(StandinSite::Options{.holdings = true});
  const std::string dir = makeTempDir();
  const std::string csv = dir + "/upload_users.csv";
  std::ofstream(csv, std::ios::binary) << "username,email,firstname,lastname,course1,group1,cohort1\n"
                                          "jonest,jonest@example.com,Tom,Jones,math102,Section 1,cohort1\n"
                                          "reznort,reznort@example.com,Trent,Reznor,math102,Section 3,cohort1\n"
                                          "smithj,smithj@example.com,Jim,Smith,math102,Section 1,cohort1\n"
                                          "jonesa,jonesa@example.com,Ann,Jones,math102,Section 3,cohort1\n";
  const std::vector<std::string> args{"--site",         site.baseUrl() + "lose-step/2/",
                                      "--accounts",     csv,
                                      "--journal",      dir + "/j",
                                      "--role",         "student=5",
                                      "--default-role", "student",
                                      "--jobs",         "2"};
  const ProcessResult first = runMoodle(args, Env{{"MOODLE_TOKEN", StandinSite::kToken}});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("; steps: 12 done, 0 refused, 0 unknown, 0 not sent; "), std::string::npos) << first.err;
  const nlohmann::json held = site.holdings();
  EXPECT_EQ(held["enrolments"].size(), 4u) << held.dump();
  EXPECT_EQ(held["group_members"].size(), 4u) << held.dump();
  EXPECT_EQ(held["cohort_members"].size(), 4u) << held.dump();
  const std::size_t writes = bodyCalls(site, "enrol_manual_enrol_users") +
                             bodyCalls(site, "core_group_add_group_members") +
                             bodyCalls(site, "core_cohort_add_cohort_members");

  const ProcessResult second = runMoodle(args, Env{{"MOODLE_TOKEN", StandinSite::kToken}});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("summary: 4 accounts: 0 created, 4 skipped"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("; steps: 12 done, 0 refused, 0 unknown, 0 not sent; "), std::string::npos) << second.err;
  EXPECT_EQ(bodyCalls(site, "enrol_manual_enrol_users") + bodyCalls(site, "core_group_add_group_members") +
                bodyCalls(site, "core_cohort_add_cohort_members"),
            writes);
}

}  // namespace
