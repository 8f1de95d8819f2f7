// The membership calls against scripted replies: the forms as the site names their members, the
// cohort warnings read, and each kind of reply settled as what it means for the call's entries.
#include "site/memberships.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

TEST(MembershipForm, NamesEachMemberAsTheSiteDoes) {
  const std::vector<Membership> entries{{.userId = 7, .courseId = 2, .groupId = 10, .cohortId = 20, .roleId = 5},
                                        {.userId = 8,
                                         .courseId = 3,
                                         .roleId = 4,
                                         .categoryId = 9,
                                         .timeStart = 1893456000,
                                         .timeEnd = 1924992000,
                                         .suspended = true}};
  const std::string head = "wstoken=" + kToken + "&wsfunction=";
  EXPECT_EQ(membershipForm(kToken, MembershipKind::enrol, entries),
            head +
                "enrol_manual_enrol_users&moodlewsrestformat=json&enrolments[0][roleid]=5&enrolments[0][userid]=7&"
                "enrolments[0][courseid]=2&enrolments[1][roleid]=4&enrolments[1][userid]=8&enrolments[1][courseid]=3&"
                "enrolments[1][timestart]=1893456000&enrolments[1][timeend]=1924992000&enrolments[1][suspend]=1");
  EXPECT_EQ(membershipForm(kToken, MembershipKind::group, std::span(entries).first(1)),
            head + "core_group_add_group_members&moodlewsrestformat=json&members[0][groupid]=10&members[0][userid]=7");
  EXPECT_EQ(membershipForm(kToken, MembershipKind::cohort, std::span(entries).first(1)),
            head +
                "core_cohort_add_cohort_members&moodlewsrestformat=json&members[0][cohorttype][type]=id&"
                "members[0][cohorttype][value]=20&members[0][usertype][type]=id&members[0][usertype][value]=7");
  EXPECT_EQ(membershipForm(kToken, MembershipKind::role, entries),
            head +
                "core_role_assign_roles&moodlewsrestformat=json&assignments[0][roleid]=5&assignments[0][userid]=7&"
                "assignments[0][contextlevel]=system&assignments[0][instanceid]=0&assignments[1][roleid]=4&"
                "assignments[1][userid]=8&assignments[1][contextlevel]=coursecat&assignments[1][instanceid]=9");
}

TEST(CohortWarnings, ReadsTheCodesOrSaysWhyNot) {
  struct Case {
    std::string reply;
    std::vector<std::string> codes;
    std::string fault;  // empty: read
  };
  const std::vector<Case> cases = {
      {R"({"warnings":[]})", {}, ""},
      {R"({"warnings":[{"warningcode":"3","message":"record already exists: cohort(idnumber=x username=y) "},)"
       R"({"message":"user id=9 not exists","warningcode":"2","item":"x"}]})",
       {"3", "2"},
       ""},
      {"[]", {}, "The reply is a list, not the call's answer."},
      {R"({"warnings":{}})", {}, "The reply's warnings are not a list."},
      {R"({"warnings":[{"message":"no code"}]})", {}, "A warning of the reply has no code."},
      {R"({"warnings":[{"warningcode":"3"},{"warningcode":"3"},{"warningcode":"3"}]})",
       {},
       "The reply holds more warnings than members were sent."},
      {R"({"other":1})", {}, "The reply holds no list of warnings."},
      {R"({"warnings":[3]})", {}, "The warnings' list holds a value that is not a warning."},
      {std::string(R"({"warnings":[)") + '\0' + "]}", {}, "The reply holds a NUL byte."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const Result<std::vector<std::string>> read = readCohortWarnings(c.reply, 2);
    if (c.fault.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().text;
      EXPECT_EQ(*read, c.codes);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().text, c.fault);
    }
  }
}

// Answers each call with the next of `replies`, and keeps the forms sent.
class ScriptedTransport final : public Transport {
 public:
  explicit ScriptedTransport(std::vector<FetchOutcome> replies) : replies_(std::move(replies)) {}
  FetchOutcome fetch(const std::string&, const std::string& form) override {
    forms.push_back(form);
    if (next_ >= replies_.size()) return FetchResult{"null", 200, "application/json", {}};
    return replies_[next_++];
  }
  std::vector<std::string> forms;

 private:
  std::vector<FetchOutcome> replies_;
  std::size_t next_ = 0;
};

FetchOutcome json(std::string text, long status = 200) {
  return FetchResult{std::move(text), status, "application/json", {}};
}

FetchOutcome broken(Reach reach) {
  FetchError error;
  error.fault = FetchFault::connectionBroke;
  error.clientText = "Recv failure: Connection reset by peer";
  error.reach = reach;
  return std::unexpected(error);
}

// One call of two entries: what each reply makes of them, whether the run stops, and how many calls
// it took (a refusal for a value is halved down to the entry).
TEST(MembershipClient, SettlesEachReplyAsItMeansForTheEntries) {
  const std::string noCode = R"({"exception":"TypeError","message":"Argument #1 ($user) \/var\/www )" + kToken + "\"}";
  const std::string refusedValue =
      R"({"exception":"core\\exception\\moodle_exception","errorcode":"wsnoinstance","message":"<b>x</b>"})";
  struct Case {
    std::string name;
    MembershipKind kind;
    std::vector<FetchOutcome> replies;
    std::vector<MembershipOutcome> outcomes;
    bool stops;
    std::size_t calls;
  };
  using O = MembershipOutcome;
  const std::vector<Case> cases = {
      {"null: both done", MembershipKind::enrol, {json("null")}, {O::done, O::done}, false, 1},
      {"refused for a value: halved",
       MembershipKind::enrol,
       {json(refusedValue), json("null"), json(refusedValue)},
       {O::done, O::refused},
       false,
       3},
      {"an exception without an error code is a value's",
       MembershipKind::enrol,
       {json(noCode), json(noCode)},
       {O::refused, O::done},
       false,
       3},
      {"a capability lacking stops the run",
       MembershipKind::role,
       {json(R"({"exception":"required_capability_exception","errorcode":"nopermissions","message":"m"})")},
       {O::notSent, O::notSent},
       true,
       1},
      {"a page instead of the answer", MembershipKind::group, {json("<html>", 200)}, {O::unknown, O::unknown}, true, 1},
      {"a failing site may have written",
       MembershipKind::group,
       {json("<html>", 500)},
       {O::unknown, O::unknown},
       false,
       1},
      {"a reply cut on its way",
       MembershipKind::enrol,
       {json("{\"exception\":\"x", 404)},
       {O::unknown, O::unknown},
       false,
       1},
      {"not found: nothing reached the service",
       MembershipKind::enrol,
       {json("<html>", 404)},
       {O::notSent, O::notSent},
       true,
       1},
      {"a lost reply", MembershipKind::cohort, {broken(Reach::mayHaveReached)}, {O::unknown, O::unknown}, false, 1},
      {"never sent", MembershipKind::cohort, {broken(Reach::neverSent)}, {O::notSent, O::notSent}, true, 1},
      {"cohort members already there",
       MembershipKind::cohort,
       {json(R"({"warnings":[{"warningcode":"3","message":"m"},{"warningcode":"3","message":"m"}]})")},
       {O::done, O::done},
       false,
       1},
      {"a cohort warning of another code: halved",
       MembershipKind::cohort,
       {json(R"({"warnings":[{"warningcode":"2","message":"m"}]})"), json(R"({"warnings":[]})"),
        json(R"({"warnings":[{"warningcode":"2","message":"m"}]})")},
       {O::done, O::refused},
       false,
       3},
      {"a cohort reply that cannot be read",
       MembershipKind::cohort,
       {json(R"({"warnings":7})")},
       {O::unknown, O::unknown},
       false,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport transport(c.replies);
    const MembershipClient client(SiteSettings{"https://site.test/", kToken}, transport);
    const std::vector<Membership> entries{{.userId = 7, .courseId = 2, .roleId = 5},
                                          {.userId = 8, .courseId = 4, .roleId = 5}};
    const MembershipsOutcome outcome = client.send(c.kind, entries);
    ASSERT_EQ(outcome.entries.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(outcome.entries[i].outcome, c.outcomes[i]) << i;
      const Failure& why = outcome.entries[i].why;
      EXPECT_EQ(why.text.find(kToken), std::string::npos) << why.text;
      EXPECT_EQ(why.text.find("<b>"), std::string::npos) << why.text;
      EXPECT_EQ(why.text.find("/var/www"), std::string::npos) << why.text;
    }
    EXPECT_EQ(outcome.runStopped.has_value() || outcome.functionStopped.has_value(), c.stops);
    EXPECT_EQ(transport.forms.size(), c.calls);
  }
}

// A refusal every call of the function would meet stops its calls (not the run's others) with what the
// function needs, never the hints of an account's creation.
TEST(MembershipClient, NamesWhatTheFunctionNeedsWhenEveryCallIsRefused) {
  for (const std::string code : {"nopermissions", "accessexception"}) {
    SCOPED_TRACE(code);
    ScriptedTransport transport(
        {json(R"({"exception":"webservice_access_exception","errorcode":")" + code + R"(","message":"m"})")});
    const MembershipClient client(SiteSettings{"https://site.test/", kToken}, transport);
    const std::vector<Membership> entries{{.userId = 7, .cohortId = 2}};
    const MembershipsOutcome outcome = client.send(MembershipKind::cohort, entries);
    EXPECT_FALSE(outcome.runStopped);
    ASSERT_TRUE(outcome.functionStopped);
    EXPECT_EQ(outcome.functionStopped->text, "The site refused the call to core_cohort_add_cohort_members (" + code +
                                                 "), as it would every such call: m");
    std::string hints;
    for (const std::string& hint : outcome.functionStopped->hints) hints += hint + "\n";
    EXPECT_EQ(hints.find("core_user_create_users"), std::string::npos) << hints;
    EXPECT_EQ(hints.find("moodle/user:create"), std::string::npos) << hints;
    EXPECT_NE(hints.find("moodle/cohort:assign"), std::string::npos) << hints;
  }
}

}  // namespace
