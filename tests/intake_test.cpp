/*
 * Takes CSV text through the stages of an intake: the check, which reports faults and collects
 * names; the resolution, which turns those names into site ids; and the steps, which are built
 * from the file read again. The stages depend on this order, as resolveNames needs the names the
 * check filled in, and makeStepSource needs the check's report and the resolution. FakeIntakeSite
 * stands in for the site and logs its calls, so the tests can compare what was asked, how often
 * and in which order. Smaller tests cover the role mapping and the dates.
 */
#include "bulk/intake.h"

#include "tests/harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::string kHeader = "username,email,firstname,lastname,";

// What one check leaves behind: the faults in the order they were reported, and the names it
// collected for a later resolution.
struct Checked {
  std::vector<RowFault> faults;
  IntakeNames names;
};

AccountsInput inputOf(const std::string& text) {
  const std::string path = makeTempDir() + "/intake.csv";
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before open reads it. Binary mode keeps the line ends as written.
  std::ofstream(path, std::ios::binary) << text;
  Result<AccountsInput> input = AccountsInput::open(path, 2);
  EXPECT_TRUE(input.has_value());
  return std::move(*input);
}

// Runs the check over text as if it were a file. The names come back through out.names, which
// membershipCheck is given to fill, and the faults through the callback.
Checked check(const std::string& text, const IntakeRules& rules) {
  Checked out;
  const AccountsInput input = inputOf(text);
  const CheckReport report = checkAccounts(input, AccountDefaults{}, membershipCheck(rules, out.names),
                                           [&](const RowFault& fault) { out.faults.push_back(fault); });
  // The report's own count must agree with the number of callbacks, so that no fault is counted
  // without being told, or told without being counted.
  EXPECT_EQ(report.faults, out.faults.size());
  return out;
}

IntakeRules mappedRules() {
  IntakeRules rules;
  rules.roles.ids = {{"student", 5}, {"teacher", 4}, {"editingteacher", 3}, {"manager", 1}};
  // A fixed time makes the end of an enrolment without a start date computable; the steps test
  // relies on it. The default role and the two create switches are left unset here, and a test
  // that needs them sets them.
  rules.now = 1'000'000'000;
  return rules;
}

// Each cell is checked by row and column before anything is sent.
TEST(IntakeCheck, RefusesCellsByRowAndColumn) {
  struct Case {
    std::string name, columns, row;
    std::vector<std::string> faults;  // each fault's beginning, all on row 2
    bool withDefault = false;
  };
  // Some rows show precedence and limits. In "math,student,art,9,bio,2" the role 9 is in no
  // mapping but passes as an id, and type 2 stands for teacher. In "math,teacher,7" the type 7
  // would be refused alone, but the role given makes it irrelevant. A period of 36501 days is one
  // past the limit. A group, role or status without its course gives one fault for each such cell,
  // not one for the row.
  const Case cases[] = {
      {"a role by name, by id, by the legacy type",
       "course1,role1,course2,role2,course3,type3",
       "math,student,art,9,bio,2",
       {}},
      {"a role given wins over the type", "course1,role1,type1", "math,teacher,7", {}},
      {"a role neither mapped nor a number",
       "course1,role1",
       "math,Student",
       {"column role1: the role Student is no role id and no role name of the mapping given"}},
      {"a legacy type of no role", "course1,type1", "math,4", {"column type1 takes 1 (student), 2 (teacher)"}},
      {"an empty role without a default",
       "course1,role1",
       "math,",
       {"column course1: the enrolment in math has no role (role1 and type1 are empty or absent)"}},
      {"an empty role with a default", "course1,role1", "math,", {}, true},
      {"cells of an enrolment without its course",
       "course1,role1,group1,enrolstatus1",
       ",student,Section 1,1",
       {"column role1 needs course1, which this row leaves empty",
        "column group1 needs course1, which this row leaves empty",
        "column enrolstatus1 needs course1, which this row leaves empty"}},
      {"a status, a period and a start",
       "course1,role1,enrolstatus1,enrolperiod1,enroltimestart1",
       "math,student,1,30,2026-09-01",
       {}},
      {"a start in seconds", "course1,role1,enroltimestart1", "math,student,1788220800", {}},
      {"what is no status, no period, no date",
       "course1,role1,enrolstatus1,enrolperiod1,enroltimestart1",
       "math,student,yes,-3,2026-02-30",
       {"column enrolstatus1 takes 0 (active) or 1 (suspended)",
        "column enrolperiod1 takes the enrolment's length in whole days",
        "column enroltimestart1 takes a date as YYYY-MM-DD or as seconds since 1970, not 2026-02-30"}},
      {"a period over a century",
       "course1,role1,enrolperiod1",
       "math,student,36501",
       {"column enrolperiod1 takes the enrolment's length in whole days, at most 36500"}},
      {"dates that are none",
       "course1,role1,enroltimestart1",
       "math,student,next monday",
       {"column enroltimestart1 takes a date"}},
      {"a system role unmapped",
       "sysrole1,sysrole2",
       "manager,auditor",
       {"column sysrole2: the role auditor is no role id and no role name of the mapping given"}},
      {"a category without its role, a role without its category",
       "category1,categoryrole1,category2,categoryrole2",
       "MGMT,,,manager",
       {"column category1 needs categoryrole1", "column categoryrole2 needs category2"}},
      {"cohorts by idnumber or id", "cohort1,cohort2", "ASD,17", {}},
      {"a name longer than any the site stores",
       "cohort1",
       std::string(kLongestName + 1, 'x'),
       {"column cohort1 is longer than any name the site stores"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntakeRules rules = mappedRules();
    // The default is a pair of name and id. With it, the row "math," passes; without it, the same
    // row is a fault in column course1.
    if (c.withDefault) rules.defaultRole = std::pair{std::string("student"), std::int64_t{5}};
    // The header is row 1 and the single data row is row 2, which is the row number expected of
    // each fault below.
    const Checked checked = check(kHeader + c.columns + "\nana,a@x.org,A,L," + c.row + "\n", rules);
    // Stops the test when the counts differ, as the loop below indexes both lists by the same i.
    ASSERT_EQ(checked.faults.size(), c.faults.size());
    for (std::size_t i = 0; i < c.faults.size(); ++i) {
      EXPECT_EQ(checked.faults[i].row, 2U);
      // Compares beginnings, so an expected text may stop early: "column enroltimestart1 takes a
      // date" is enough for a longer message. The order of the faults still has to match.
      EXPECT_TRUE(checked.faults[i].text.starts_with(c.faults[i])) << checked.faults[i].text;
    }
  }
}

// The check collects each name once, whatever the number of rows, for the resolution to ask.
TEST(IntakeCheck, CollectsEachNameOnce) {
  std::string text = kHeader + "course1,group1,course2,cohort1,category1,categoryrole1\n";
  for (int i = 0; i < 50; ++i) {
    text += "u" + std::to_string(i) + ",u" + std::to_string(i) + "@x.org,U,L,math, Section " + std::to_string(i % 3) +
            " ,art,ASD,MGMT,manager\n";
  }
  IntakeRules rules = mappedRules();
  // The file has no role column for its courses, so without a default role each enrolment would be
  // a fault and the list of faults would not be empty.
  rules.defaultRole = std::pair{std::string("student"), std::int64_t{5}};
  const Checked checked = check(text, rules);
  EXPECT_TRUE(checked.faults.empty());
  EXPECT_EQ(checked.names.courses, (std::set<std::string, std::less<>>{"art", "math"}));
  // Blanks around a cell are not part of the name.
  EXPECT_EQ(checked.names.groups, (std::set<std::pair<std::string, std::string>>{
                                      {"math", "Section 0"}, {"math", "Section 1"}, {"math", "Section 2"}}));
  EXPECT_EQ(checked.names.cohorts, (std::set<std::string, std::less<>>{"ASD"}));
  EXPECT_EQ(checked.names.categories, (std::set<std::string, std::less<>>{"MGMT"}));
}

// A file that names more courses than any intake does is refused at the first row past the bound, and
// what the check holds stays bounded.
TEST(IntakeCheck, BoundsTheNamesItHolds) {
  std::string text = kHeader + "course1\n";
  // The bound is included, so this writes kMostCourses + 1 rows, each with a course of its own,
  // and just the last one goes past the limit.
  for (std::size_t i = 0; i <= kMostCourses; ++i) {
    text += "u" + std::to_string(i) + ",u" + std::to_string(i) + "@x.org,U,L,c" + std::to_string(i) + "\n";
  }
  IntakeRules rules = mappedRules();
  rules.defaultRole = std::pair{std::string("student"), std::int64_t{5}};
  const Checked checked = check(text, rules);
  ASSERT_EQ(checked.faults.size(), 1U);
  // Course c0 is on row 2, after the header, so course number i is on row i + 2. With the 10000
  // that the message names, the first course too many is c10000 on row 10002.
  EXPECT_EQ(checked.faults[0].row, kMostCourses + 2);
  EXPECT_TRUE(checked.faults[0].text.starts_with("column course1: the file names more than 10000 courses"))
      << checked.faults[0].text;
  // The course that went past the bound is reported but not stored.
  EXPECT_EQ(checked.names.courses.size(), kMostCourses);
}

TEST(IntakeRoles, ReadsTheMappingAndRefusesItsFaults) {
  RoleMapping mapping;
  const std::vector<MappingFault> faults = readRoleMapping(
      "# the site's roles\nstudent=5\n  teacher = 4 \n\nstudent=5\nmanager\n=3\n12=4\nauditor=x\nstudent=6\n"
      "coach=0\n",
      mapping);
  EXPECT_EQ(mapping.ids, (std::map<std::string, std::int64_t, std::less<>>{{"student", 5}, {"teacher", 4}}));
  const std::vector<std::pair<std::size_t, std::string>> want = {
      {6, "NAME=ID is the role's short name and its id on the site"},
      {7, "the role's short name is empty"},
      {8, "the role's short name 12 is a number, which a role cell gives as an id"},
      {9, "the id of auditor is x, not a whole number above zero"},
      {10, "the role student is mapped to 5 and to 6"},
      {11, "the id of coach is 0, not a whole number above zero"},
  };
  ASSERT_EQ(faults.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(faults[i].line, want[i].first);
    EXPECT_EQ(faults[i].text, want[i].second);
  }
  EXPECT_EQ(roleId("teacher", mapping), 4);
  // A number passes as an id even though no mapped role has it, while 0 further down is refused,
  // as ids start above zero.
  EXPECT_EQ(roleId("7", mapping), 7);
  EXPECT_EQ(roleId("Teacher", mapping), std::nullopt);  // a short name is matched whole
  EXPECT_EQ(roleId("0", mapping), std::nullopt);
}

TEST(IntakeDates, ReadsSecondsAndDaysOfTheCalendar) {
  EXPECT_EQ(readTimeStart("0"), 0);
  EXPECT_EQ(readTimeStart("1788220800"), 1788220800);
  EXPECT_EQ(readTimeStart("1970-01-01"), 0);
  // A day is read as its midnight in UTC: 2026-09-01 is 20697 days after 1970-01-01, and 20697 *
  // 86400 = 1788220800.
  EXPECT_EQ(readTimeStart("2026-09-01"), 1788220800);
  EXPECT_EQ(readTimeStart("2024-02-29"), 1709164800);
  // Covers a 29 February outside a leap year, months 13 and 0, a two-digit year, wrong separators,
  // a day before 1970, a negative number, an exponent and an empty cell. Each must give no value
  // rather than a nearby date.
  for (const char* none :
       {"2023-02-29", "2026-13-01", "2026-00-10", "26-09-01", "2026/09/01", "1969-12-31", "-5", "1e9", ""}) {
    EXPECT_EQ(readTimeStart(none), std::nullopt) << none;
  }
}

// The idnumber stays empty unless given, as for the courses and groups in these tests. Cohorts and
// categories are the records looked up by it.
SiteRecord record(std::int64_t id, std::string name, std::string idnumber = {}) {
  return SiteRecord{id, std::move(name), std::move(idnumber)};
}

// The code is the site's own error code, kept apart from the text: a closed course's reason quotes
// errorcoursecontextnotvalid from it.
LookupFailure failure(LookupFault fault, std::string text, std::string code = {}) {
  return LookupFailure{fault, Failure{std::move(text), {}}, std::move(code)};
}

// A site in process: what it holds, what each call answers, and what was asked of it.
class FakeIntakeSite final : public IntakeSite {
 public:
  // Keyed by the name asked, while the record carries the name answered. The two can differ, which
  // lets a test have Math102 answered with the record of math102.
  std::map<std::string, std::vector<SiteRecord>> coursesByName;
  // Keyed by course id. Each course holds its own list or its own fault, so one closed course does
  // not spoil the answers for the others.
  std::map<std::int64_t, LookupResult<std::vector<SiteRecord>>> groupsOf;
  LookupResult<std::vector<SiteRecord>> cohortList = std::vector<SiteRecord>{};
  std::map<std::string, LookupResult<std::vector<SiteRecord>>> categoriesBy;  // "id:3", "idnumber:MGMT"
  std::optional<LookupFailure> createFault;  // what making groups or cohorts answers; none: made
  bool madeDespiteLoss = false;              // a lost answer, and the site made them all the same
  std::vector<std::string> calls;
  // Starts above the ids that the tests store themselves, so a made record is easy to tell: the
  // first gets 900, the next 901. It moves on even when the call then answers with a fault.
  std::int64_t nextId = 900;

  // Gives one result for each name, in the order asked, so that the caller can match them by
  // position.
  std::vector<LookupResult<std::vector<SiteRecord>>> courses(std::span<const std::string> names) override {
    std::vector<LookupResult<std::vector<SiteRecord>>> out;
    for (const std::string& name : names) {
      calls.push_back("course " + name);
      const auto at = coursesByName.find(name);
      out.push_back(at == coursesByName.end() ? std::vector<SiteRecord>{} : at->second);
    }
    return out;
  }
  std::vector<LookupResult<std::vector<SiteRecord>>> groups(std::span<const std::int64_t> ids) override {
    std::vector<LookupResult<std::vector<SiteRecord>>> out;
    for (const std::int64_t id : ids) {
      calls.push_back("groups " + std::to_string(id));
      const auto at = groupsOf.find(id);
      out.push_back(at == groupsOf.end() ? LookupResult<std::vector<SiteRecord>>{std::vector<SiteRecord>{}}
                                         : at->second);
    }
    return out;
  }
  LookupResult<std::vector<SiteRecord>> cohorts() override {
    calls.push_back("cohorts");
    return cohortList;
  }
  LookupResult<std::vector<SiteRecord>> categories(CategoryKey key, std::string_view value) override {
    // Builds the key of categoriesBy from both parts, so the same value asked as an id and as an
    // idnumber is two different questions: "id:9" is not "idnumber:9".
    const std::string asked = (key == CategoryKey::id ? "id:" : "idnumber:") + std::string(value);
    calls.push_back("category " + asked);
    const auto at = categoriesBy.find(asked);
    return at == categoriesBy.end() ? LookupResult<std::vector<SiteRecord>>{std::vector<SiteRecord>{}} : at->second;
  }
  // Has three outcomes. Without createFault the groups are stored and returned. With a fault they
  // are normally not stored. With an unanswered fault and madeDespiteLoss they are stored, and the
  // caller still gets the fault, as when a site does the work but its answer is lost.
  LookupResult<std::vector<SiteRecord>> createGroups(std::int64_t course, std::span<const std::string> names) override {
    std::string call = "make groups of " + std::to_string(course) + ":";
    for (const std::string& name : names) call += " " + name;
    calls.push_back(call);
    std::vector<SiteRecord> made;
    for (const std::string& name : names) made.push_back(record(nextId++, name));
    // Leaves before anything is stored, unless the fault is a lost answer and the site is meant to
    // have made the groups. A refusal stores nothing, whatever madeDespiteLoss says.
    if (createFault && (!madeDespiteLoss || createFault->fault != LookupFault::unanswered)) {
      return std::unexpected(*createFault);
    }
    auto& held = groupsOf[course];
    // If this course's entry holds a fault, an empty list replaces it, as the made groups need a
    // list to be added to.
    if (!held) held = std::vector<SiteRecord>{};
    held->insert(held->end(), made.begin(), made.end());
    if (createFault) return std::unexpected(*createFault);
    return made;
  }
  LookupResult<std::vector<SiteRecord>> createCohorts(std::span<const std::string> idnumbers) override {
    std::string call = "make cohorts:";
    for (const std::string& idnumber : idnumbers) call += " " + idnumber;
    calls.push_back(call);
    std::vector<SiteRecord> made;
    // The idnumber serves as the name too, so a later look-up by idnumber finds the made cohort.
    for (const std::string& idnumber : idnumbers) made.push_back(record(nextId++, idnumber, idnumber));
    if (createFault && (!madeDespiteLoss || createFault->fault != LookupFault::unanswered)) {
      return std::unexpected(*createFault);
    }
    // Works on the listing itself, so cohortList must hold a list and not a fault whenever a test
    // lets cohorts be made.
    cohortList->insert(cohortList->end(), made.begin(), made.end());
    if (createFault) return std::unexpected(*createFault);
    return made;
  }
};

// A site as the test files name it: courses math102 (2) and art (3), math102's two groups, two
// cohorts, a category.
FakeIntakeSite termSite() {
  FakeIntakeSite site;
  site.coursesByName = {{"math102", {record(2, "math102")}}, {"art", {record(3, "art")}}};
  site.groupsOf.emplace(2, std::vector<SiteRecord>{record(11, "Section 1"), record(13, "Section 3")});
  site.cohortList = std::vector<SiteRecord>{record(1, "Autumn", "ASD"), record(2, "Spring", "DSA")};
  site.categoriesBy.emplace("idnumber:MGMT", std::vector<SiteRecord>{record(7, "Management", "MGMT")});
  return site;
}

// Builds by hand what a check would collect, so the resolution can be tested without a file. The
// sets are sorted, which fixes the order of the look-ups that the tests compare.
IntakeNames namesOf(std::set<std::string, std::less<>> courses, std::set<std::pair<std::string, std::string>> groups,
                    std::set<std::string, std::less<>> cohorts = {},
                    std::set<std::string, std::less<>> categories = {}) {
  IntakeNames names;
  names.courses = std::move(courses);
  names.groups = std::move(groups);
  names.cohorts = std::move(cohorts);
  names.categories = std::move(categories);
  return names;
}

TEST(IntakeResolve, GivesEveryNameItsIdOrItsReason) {
  FakeIntakeSite site = termSite();
  // A course the token's user cannot see reads as one that is not there; one whose groups it may not read is
  // refused by the site.
  site.coursesByName.emplace("closed", std::vector<SiteRecord>{record(4, "closed")});
  site.groupsOf.emplace(4,
                        std::unexpected(failure(LookupFault::courseClosed, "refused", "errorcoursecontextnotvalid")));
  // A site answer that lists another course's short name (in another case) is not the course asked.
  site.coursesByName.emplace("Math102", std::vector<SiteRecord>{record(2, "math102")});
  // Two groups of one name in the same course make the name ambiguous, so it must end up with a
  // reason and not with the id of either.
  site.groupsOf.at(2)->push_back(record(14, "Twice"));
  site.groupsOf.at(2)->push_back(record(15, "Twice"));
  // This cohort's idnumber is the id of the cohort Spring, so the name "2" fits both.
  site.cohortList->push_back(record(17, "Numbered", "2"));
  // Has a name but no idnumber. The value "9" finds it by id, while "FILM" is asked as an idnumber
  // and finds nothing, as a category's name is not searched.
  site.categoriesBy.emplace("id:9", std::vector<SiteRecord>{record(9, "Film", "")});
  const Result<Resolution> resolved =
      resolveNames(namesOf({"math102", "art", "hidden", "closed", "Math102"},
                           {{"math102", "Section 1"}, {"math102", "Section 2"}, {"math102", "Twice"}, {"closed", "A"}},
                           {"ASD", "NOPE", "1", "2", "42"}, {"MGMT", "9", "FILM"}),
                   mappedRules(), site);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().text;
  const Resolution& r = *resolved;
  // Course closed has its id even though its groups could not be read: that fault falls on its
  // group A, not on enrolments in the course.
  EXPECT_EQ(r.courses, (std::map<std::string, std::int64_t, std::less<>>{{"art", 3}, {"closed", 4}, {"math102", 2}}));
  EXPECT_EQ(r.missingCourses.at("hidden"), kCourseNotSeen);
  EXPECT_EQ(r.missingCourses.at("Math102"), kCourseNotSeen);
  EXPECT_EQ(r.groups.at({"math102", "Section 1"}), 11);
  EXPECT_EQ(r.missingGroups.at({"math102", "Section 2"}), kGroupMissing);
  EXPECT_EQ(r.missingGroups.at({"math102", "Twice"}),
            "the site lists 2 groups of this name: which one is meant cannot be told");
  EXPECT_TRUE(
      r.missingGroups.at({"closed", "A"})
          .starts_with("the token's user may not enter the course to read its groups (errorcoursecontextnotvalid)"));
  // By its idnumber, or by its id.
  EXPECT_EQ(r.cohorts, (std::map<std::string, std::int64_t, std::less<>>{{"1", 1}, {"ASD", 1}}));
  EXPECT_EQ(r.missingCohorts.at("NOPE"), kCohortMissing);
  EXPECT_EQ(r.missingCohorts.at("42"), kCohortMissing);
  // "2" is one cohort's idnumber and another's id.
  EXPECT_TRUE(
      r.missingCohorts.at("2").starts_with("the site holds a cohort of idnumber 2 (id 17) and another of id 2"));
  EXPECT_EQ(r.categories, (std::map<std::string, std::int64_t, std::less<>>{{"9", 9}, {"MGMT", 7}}));
  EXPECT_EQ(r.missingCategories.at("FILM"), kCategoryMissing);
  EXPECT_FALSE(r.complete());
  EXPECT_TRUE(r.made.empty());
  // Each name asked once, the groups once per course, the cohorts in one listing.
  EXPECT_EQ(site.calls, (std::vector<std::string>{"course Math102", "course art", "course closed", "course hidden",
                                                  "course math102", "groups 4", "groups 2", "cohorts", "category id:9",
                                                  "category idnumber:FILM", "category idnumber:MGMT"}));
}

TEST(IntakeResolve, StopsWhenTheSiteCannotBeAsked) {
  FakeIntakeSite site = termSite();
  // Cohorts come in one listing, so without it no cohort name can be judged. The whole resolution
  // fails with the site's text, instead of calling each cohort missing.
  site.cohortList = std::unexpected(failure(LookupFault::refused, "The call core_cohort_get_cohorts was refused"));
  const Result<Resolution> resolved = resolveNames(namesOf({"math102"}, {}, {"ASD"}), mappedRules(), site);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().text, "The call core_cohort_get_cohorts was refused");
  // Categories by idnumber need a capability the course look-ups do not: told as the name's reason.
  FakeIntakeSite other = termSite();
  // insert_or_assign is needed because termSite already holds this key: emplace would keep the old
  // answer and the fault would not be seen.
  other.categoriesBy.insert_or_assign("idnumber:MGMT",
                                      std::unexpected(failure(LookupFault::refused, "criteria", "criteriaerror")));
  const Result<Resolution> categories = resolveNames(namesOf({}, {}, {}, {"MGMT"}), mappedRules(), other);
  ASSERT_TRUE(categories.has_value());
  EXPECT_TRUE(categories->missingCategories.at("MGMT").find("moodle/category:manage") != std::string::npos);
}

// Missing groups and cohorts are made only when asked, after a look-up, and never twice: a lost answer
// is looked up again, and what that look-up does not find is left for the next run's look-up.
TEST(IntakeResolve, MakesWhatIsMissingOnlyWhenAskedAndNeverBlindly) {
  // One group and one cohort exist on termSite, and one of each do not, so the runs below show
  // both that existing ones are left alone and that missing ones are handled.
  const IntakeNames names = namesOf({"math102"}, {{"math102", "Section 1"}, {"math102", "Section 9"}}, {"ASD", "NEW"});
  {
    FakeIntakeSite site = termSite();
    IntakeRules rules = mappedRules();
    rules.createGroups = rules.createCohorts = true;
    const Result<Resolution> made = resolveNames(names, rules, site);
    ASSERT_TRUE(made.has_value());
    // Groups are made before cohorts, so the group takes 900 and the cohort 901.
    EXPECT_EQ(made->groups.at({"math102", "Section 9"}), 900);
    EXPECT_EQ(made->cohorts.at("NEW"), 901);
    EXPECT_EQ(made->made,
              (std::vector<std::string>{"group Section 9 of course math102 (id 900)", "cohort NEW (id 901)"}));
    EXPECT_EQ(site.calls, (std::vector<std::string>{"course math102", "groups 2", "cohorts",
                                                    "make groups of 2: Section 9", "make cohorts: NEW"}));
    // The next run finds them, and makes none.
    site.calls.clear();
    const Result<Resolution> again = resolveNames(names, rules, site);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->groups.at({"math102", "Section 9"}), 900);
    EXPECT_TRUE(again->made.empty());
    EXPECT_EQ(site.calls, (std::vector<std::string>{"course math102", "groups 2", "cohorts"}));
  }
  {
    FakeIntakeSite site = termSite();
    IntakeRules rules = mappedRules();
    rules.createGroups = rules.createCohorts = true;
    site.createFault = failure(LookupFault::unanswered, "lost");
    const Result<Resolution> lost = resolveNames(names, rules, site);
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(lost->missingGroups.at({"math102", "Section 9"}), kMadeUnanswered);
    EXPECT_EQ(lost->missingCohorts.at("NEW"), kMadeUnanswered);
    // After each lost answer comes one more look-up, "groups 2" and then "cohorts", and no second
    // attempt to make anything. As that look-up finds nothing either, the reason is
    // kMadeUnanswered, not a plain missing one.
    EXPECT_EQ(site.calls,
              (std::vector<std::string>{"course math102", "groups 2", "cohorts", "make groups of 2: Section 9",
                                        "groups 2", "make cohorts: NEW", "cohorts"}));
    // Lost, and made all the same: the look-up after it finds them.
    FakeIntakeSite madeSite = termSite();
    madeSite.createFault = failure(LookupFault::unanswered, "lost");
    madeSite.madeDespiteLoss = true;
    const Result<Resolution> found = resolveNames(names, rules, madeSite);
    ASSERT_TRUE(found.has_value());
    // The answer with the new ids was lost, so these ids can come just from the second look-up.
    EXPECT_EQ(found->groups.at({"math102", "Section 9"}), 900);
    EXPECT_EQ(found->cohorts.at("NEW"), 901);
  }
  {
    // A number names a cohort by its id, and none is made for it; as it cannot be resolved, nothing
    // else the file names is made either.
    FakeIntakeSite site = termSite();
    IntakeRules rules = mappedRules();
    rules.createGroups = rules.createCohorts = true;
    IntakeNames numbered = names;
    numbered.cohorts.insert("77");
    const Result<Resolution> none = resolveNames(numbered, rules, site);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->missingCohorts.at("77").starts_with(kCohortMissing));
    EXPECT_FALSE(none->missingGroups.contains({"math102", "Section 9"}));  // not refused: it would be made
    EXPECT_TRUE(none->made.empty());
    EXPECT_EQ(site.calls, (std::vector<std::string>{"course math102", "groups 2", "cohorts"}));
  }
  {
    FakeIntakeSite site = termSite();
    // The same names with the create switches left unset: the look-ups are the same, no make call
    // follows, and both names get their plain missing reason.
    const Result<Resolution> notAsked = resolveNames(names, mappedRules(), site);
    ASSERT_TRUE(notAsked.has_value());
    EXPECT_EQ(notAsked->missingGroups.at({"math102", "Section 9"}), kGroupMissing);
    EXPECT_EQ(notAsked->missingCohorts.at("NEW"), kCohortMissing);
    EXPECT_EQ(site.calls, (std::vector<std::string>{"course math102", "groups 2", "cohorts"}));
  }
}

// The steps of each row come from the file read again: enrolments first, then groups, cohorts and
// roles, each named by the site's ids; and every unresolved name is told by row and column.
TEST(IntakeSteps, GivesEachRowItsResolvedSteps) {
  // Three rows show three situations. Row 2, ana, fills nearly each kind of cell and names cohort
  // ASD twice. Row 3, bob, has an account but no membership. Row 4, cy, gives a course with a
  // period but no role and no start, plus a cohort.
  const std::string text =
      kHeader +
      "course1,role1,group1,enrolperiod1,enroltimestart1,enrolstatus1,course2,type2,cohort1,cohort2,sysrole1,"
      "category1,categoryrole1\n"
      "ana,a@x.org,A,L,math102,student,Section 1,10,2026-09-01,1,art,2,ASD,ASD,manager,MGMT,teacher\n"
      "bob,b@x.org,B,L,,,,,,,,,,,,,\n"
      "cy,c@x.org,C,L,art,,,30,,,,,DSA,,,,\n";
  IntakeRules rules = mappedRules();
  // Role 9 is in no mapping, so a step that carries it can have got it from this default alone.
  rules.defaultRole = std::pair{std::string("9"), std::int64_t{9}};
  IntakeNames names;
  const AccountsInput input = inputOf(text);
  const CheckReport report = checkAccounts(input, AccountDefaults{}, membershipCheck(rules, names),
                                           [](const RowFault& fault) { ADD_FAILURE() << fault.text; });
  // Counts ana and cy; bob's membership cells are all empty.
  EXPECT_EQ(report.withMemberships, 2U);
  FakeIntakeSite site = termSite();
  Result<Resolution> resolution = resolveNames(names, rules, site);
  ASSERT_TRUE(resolution.has_value());
  ASSERT_TRUE(resolution->complete());
  const StepSource source = makeStepSource(input, report, rules, *resolution);
  std::vector<std::pair<std::size_t, std::string>> rows;
  std::vector<Steps> given;
  // The username comes as a view and the steps by reference, so both are copied here to be
  // compared after the source has returned.
  ASSERT_TRUE(source([&](std::size_t row, std::string_view username, const Steps& steps) {
    rows.emplace_back(row, username);
    given.push_back(steps);
    return true;
  }));
  // Bob's row is passed over, yet cy keeps row number 4, the position in the file. This must hold
  // before given is indexed, as both lists grow together.
  ASSERT_EQ(rows, (std::vector<std::pair<std::size_t, std::string>>{{2, "ana"}, {4, "cy"}}));
  const Steps& ana = given[0];
  // The six are enrolments in math102 and art, the group Section 1, the cohort ASD, the system
  // role manager and the role teacher in category MGMT.
  ASSERT_EQ(ana.size(), 6U);  // the cohort named twice is one step
  EXPECT_EQ(ana[0].kind, StepKind::enrol);
  EXPECT_EQ(ana[0].courseId, 2);
  EXPECT_EQ(ana[0].roleId, 5);
  EXPECT_EQ(ana[0].timeStart, 1788220800);
  // The period counts from the start given: 1788220800 + 864000 = 1789084800.
  EXPECT_EQ(ana[0].timeEnd, 1788220800 + 10 * 86400);
  EXPECT_TRUE(ana[0].suspended);
  EXPECT_EQ(ana[1].kind, StepKind::enrol);
  EXPECT_EQ(ana[1].course, "art");
  EXPECT_EQ(ana[1].role, "teacher");  // type 2, as the site's importer reads it
  EXPECT_EQ(ana[1].roleId, 4);
  // The number that ends the column's name, here course2, and not the column's position in the
  // file.
  EXPECT_EQ(ana[1].column, 2U);
  EXPECT_EQ(ana[2].kind, StepKind::group);
  EXPECT_EQ(ana[2].groupId, 11);
  EXPECT_EQ(ana[2].courseId, 2);
  EXPECT_EQ(ana[2].group, "Section 1");
  EXPECT_EQ(ana[3].kind, StepKind::cohort);
  EXPECT_EQ(ana[3].cohortId, 1);
  EXPECT_EQ(ana[4].kind, StepKind::role);
  EXPECT_EQ(ana[4].roleId, 1);
  // Zero means that the role is held on the whole site; the role in a category, two steps on,
  // carries the category's id 7.
  EXPECT_EQ(ana[4].categoryId, 0);
  EXPECT_EQ(ana[5].kind, StepKind::role);
  EXPECT_EQ(ana[5].roleId, 4);
  EXPECT_EQ(ana[5].categoryId, 7);
  const Steps& cy = given[1];
  ASSERT_EQ(cy.size(), 2U);
  EXPECT_EQ(cy[0].role, "9");  // the default role
  EXPECT_EQ(cy[0].roleId, 9);
  EXPECT_EQ(cy[0].timeStart, 0);
  // With now at 1000000000 the end is 1000000000 + 2592000 = 1002592000, while the start itself
  // stays 0.
  EXPECT_EQ(cy[0].timeEnd, rules.now + 30 * 86400);  // a period without a start counts from now
  EXPECT_EQ(cy[1].cohortId, 2);

  // A site without the group and one cohort: each cell naming them is told by row and column.
  FakeIntakeSite poorer = termSite();
  poorer.groupsOf.insert_or_assign(2, std::vector<SiteRecord>{});
  // Keeps DSA, so cy's row still resolves and the faults below come from ana's row alone.
  poorer.cohortList = std::vector<SiteRecord>{record(2, "Spring", "DSA")};
  Result<Resolution> partial = resolveNames(names, rules, poorer);
  ASSERT_TRUE(partial.has_value());
  std::vector<RowFault> faults;
  const Result<std::size_t> told =
      reportUnresolved(input, report, *partial, [&](const RowFault& fault) { faults.push_back(fault); });
  // Faults are told per cell: ASD stands in cohort1 and in cohort2 and is told twice, although the
  // steps joined the two into one. With the group that makes three.
  ASSERT_EQ(told, 3U);
  EXPECT_EQ(faults[0].row, 2U);
  EXPECT_EQ(faults[0].text, "column group1: group Section 1: " + std::string(kGroupMissing));
  EXPECT_EQ(faults[1].text, "column cohort1: cohort ASD: " + std::string(kCohortMissing));
  EXPECT_EQ(faults[2].text, "column cohort2: cohort ASD: " + std::string(kCohortMissing));
}

}  // namespace
