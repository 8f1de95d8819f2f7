/*
 * Tests the look-ups at two levels, without a network. First, reply texts go straight into
 * readSiteRecords, which must return their records or a reason for refusing them. Then a
 * LookupClient runs over Scripted, a transport that keeps each form it is given and answers from a
 * function the test replaces before a call. That shows both directions: the exact form sent, and
 * the fault a given answer turns into.
 */
#include "site/lookups.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Shared by the client's settings, the expected forms and the searches of error texts, so a token
// that leaks into a message is found by the same value that was sent.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// The replies of the look-ups, as the sites give them and as a hostile one might: each read to its
// records or refused with the reason.
TEST(LookupReplies, ReadsRecordsAndRefusesWhatIsNoList) {
  // wrapped names the member that holds the list, and is empty where the reply itself must be the
  // list; nameKey is the member read into a record's name.
  struct Case {
    std::string name, reply, wrapped, nameKey;
    std::vector<std::string> records;  // "id name idnumber"
    std::string fault;                 // the beginning of the reason; empty: read
  };
  // In the first case the nested ids 9 and 3 and the nested name must not replace the course's own
  // id 2 and short name. The too large id has twenty digits, beyond any 64-bit integer. The NUL
  // case passes the length 22, since a string built from the bare literal would end at the NUL and
  // lose the rest.
  const Case cases[] = {
      {"a course by short name, with the record's nested members",
       R"({"courses":[{"id":2,"fullname":"F","shortname":"math102","idnumber":"M","courseformatoptions":[{"name":"id","value":9}],"filters":[{"id":3}]}],"warnings":[]})",
       "courses",
       "shortname",
       {"2 math102 M"},
       ""},
      {"no course", R"({"courses":[],"warnings":[]})", "courses", "shortname", {}, ""},
      {"warnings before the list",
       R"({"warnings":[{"item":"x","warningcode":"1"}],"courses":[]})",
       "courses",
       "shortname",
       {},
       ""},
      {"groups, an idnumber null",
       R"([{"id":1,"courseid":2,"name":"Section 1","idnumber":null},{"id":2,"name":"S3"}])",
       "",
       "name",
       {"1 Section 1 ", "2 S3 "},
       ""},
      {"cohorts with custom fields",
       R"([{"id":1,"name":"C","idnumber":"cohort1","customfields":[{"id":8,"name":"x"}]}])",
       "",
       "name",
       {"1 C cohort1"},
       ""},
      {"a list where the object is",
       R"([{"id":2,"shortname":"m"}])",
       "courses",
       "shortname",
       {},
       "The reply is a list, not an object."},
      {"an object where the list is", R"({"id":2})", "", "name", {}, "The reply is an object, not a list."},
      {"no list in the object",
       R"({"warnings":[]})",
       "courses",
       "shortname",
       {},
       "The reply holds no list of courses."},
      {"the list twice",
       R"({"courses":[],"courses":[]})",
       "courses",
       "shortname",
       {},
       "The reply names its list twice."},
      {"an id as text", R"([{"id":"1","name":"a"}])", "", "name", {}, "A record of the reply has no usable id."},
      {"an id of zero", R"([{"id":0,"name":"a"}])", "", "name", {}, "A record of the reply has no usable id."},
      {"an id too large",
       R"([{"id":99999999999999999999,"name":"a"}])",
       "",
       "name",
       {},
       "A record of the reply has no usable id."},
      {"no id", R"([{"name":"a"}])", "", "name", {}, "A record of the reply has no usable id."},
      {"two records of one id",
       R"([{"id":1,"name":"a"},{"id":1,"name":"b"}])",
       "",
       "name",
       {},
       "The reply gives one id to two records."},
      {"a member twice",
       R"([{"id":1,"name":"a","name":"b"}])",
       "",
       "name",
       {},
       "A record of the reply names its name twice."},
      {"a name that is a number", R"([{"id":1,"name":5}])", "", "name", {}, "A record's name is not text."},
      {"a name that is an object",
       R"([{"id":1,"name":{"x":1}}])",
       "",
       "name",
       {},
       "A record of the reply holds an object"},
      {"a list of lists", "[[1]]", "", "name", {}, "The list holds a list, not a record."},
      {"a list of numbers", "[1]", "", "name", {}, "The list holds a value that is not a record."},
      {"too deep",
       R"([{"id":1,"x":)" + std::string(40, '[') + std::string(40, ']') + "}]",
       "",
       "name",
       {},
       "The reply nests too deep."},
      {"a NUL byte", std::string("[{\"id\":1,\"name\":\"a\0\"}]", 22), "", "name", {}, "The reply holds a NUL byte."},
      {"a lone surrogate", R"([{"id":1,"name":"\udc00"}])", "", "name", {}, "The reply is not valid JSON."},
      {"cut short", R"([{"id":1,"name":"a"})", "", "name", {}, "The reply is not valid JSON (byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of 10 lies above the record count of each case, so it never causes the refusal
    // here.
    const Result<std::vector<SiteRecord>> read = readSiteRecords(c.reply, c.wrapped, c.nameKey, 10);
    if (!c.fault.empty()) {
      ASSERT_FALSE(read.has_value());
      // Just the beginning is compared, as a reason may go on with details such as the byte where
      // parsing stopped.
      EXPECT_TRUE(read.error().text.starts_with(c.fault)) << read.error().text;
      // A refused reply has no records, so the checks below, which dereference the result, must be
      // skipped.
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().text;
    std::vector<std::string> got;
    for (const SiteRecord& record : *read) {
      // A null or missing idnumber reads as empty text, which leaves a space at the end: id 2
      // named S3 gives "2 S3 ".
      got.push_back(std::to_string(record.id) + " " + record.name + " " + record.idnumber);
    }
    EXPECT_EQ(got, c.records);
  }
  // More records than such a list holds.
  const Result<std::vector<SiteRecord>> many = readSiteRecords(R"([{"id":1},{"id":2},{"id":3}])", "", "name", 2);
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().text, "The reply lists more records than any such list holds.");
}

// Stands in for the network. The form is stored before site runs, so it can be inspected whatever
// the answer was. site must be set before the first fetch, because calling an empty std::function
// throws.
struct Scripted final : Transport {
  std::function<FetchOutcome(const std::string&)> site;
  std::vector<std::string> forms;
  FetchOutcome fetch(const std::string&, const std::string& form) override {
    forms.push_back(form);
    return site(form);
  }
};

// Wraps the text as a JSON answer with status 200. The site's exceptions below are sent this way
// too, so the client has to recognise them by the body and not by the status.
FetchOutcome replyOf(std::string text) { return FetchResult{std::move(text), 200, "application/json", ""}; }

// The calls' forms as the site takes them, and each failure by what it means for the names asked.
TEST(LookupClient, SendsTheSitesFormsAndTellsEachFailureByItsKind) {
  Scripted transport;
  // One client serves the whole test and keeps using this transport, so assigning transport.site
  // changes what its next call receives.
  const LookupClient client(SiteSettings{"https://site.test/", kToken, {}}, transport, nullptr);
  transport.site = [](const std::string&) { return replyOf(R"({"courses":[{"id":2,"shortname":"a, b"}]})"); };
  const LookupResult<std::vector<SiteRecord>> course = client.coursesByShortname("a, b");
  ASSERT_TRUE(course.has_value());
  // The whole form is compared, order of parameters included. The value "a, b" must arrive
  // form-encoded: the comma as %2C and the space as a plus sign, giving a%2C+b.
  EXPECT_EQ(transport.forms.back(), std::string("wstoken=") + kToken +
                                        "&wsfunction=core_course_get_courses_by_field&moodlewsrestformat=json"
                                        "&field=shortname&value=a%2C+b");
  transport.site = [](const std::string&) { return replyOf(R"([{"id":9,"name":"Section 9"}])"); };
  const std::vector<std::string> groups{"Section 9"};
  ASSERT_TRUE(client.createGroups(2, groups).has_value());
  // The course id 2 is repeated inside the group's own entry, index 0, and the description is sent
  // though empty. Brackets in the parameter names stay as they are; the values are encoded.
  EXPECT_EQ(transport.forms.back(), std::string("wstoken=") + kToken +
                                        "&wsfunction=core_group_create_groups&moodlewsrestformat=json"
                                        "&groups[0][courseid]=2&groups[0][name]=Section+9&groups[0][description]=");
  transport.site = [](const std::string&) { return replyOf(R"([{"id":5,"name":"NEW","idnumber":"NEW"}])"); };
  const std::vector<std::string> cohorts{"NEW"};
  ASSERT_TRUE(client.createCohorts(cohorts).has_value());
  // The one given text, NEW, is sent both as the cohort's name and as its idnumber.
  EXPECT_EQ(transport.forms.back(),
            std::string("wstoken=") + kToken +
                "&wsfunction=core_cohort_create_cohorts&moodlewsrestformat=json&cohorts[0][categorytype][type]=system"
                "&cohorts[0][categorytype][value]=&cohorts[0][name]=NEW&cohorts[0][idnumber]=NEW"
                "&cohorts[0][description]=");

  // errorcode stays empty where the answer carries no exception from the site.
  struct Case {
    std::string name;
    FetchOutcome answer;
    LookupFault fault;
    std::string errorcode;
  };
  // The two transport failures differ in what may have happened at the site: a connection that
  // broke after the request may have reached it counts as unanswered, while a refused connection
  // counts as not sent.
  FetchError lost;
  lost.fault = FetchFault::connectionBroke;
  lost.reach = Reach::mayHaveReached;
  FetchError refusedConnection;
  refusedConnection.fault = FetchFault::refused;
  // The first two answers have the same shape and are told apart by their content:
  // errorcoursecontextnotvalid closes one course, nopermissions refuses the call. The last two did
  // arrive, so they are unreadable rather than unanswered, even the page with status 500.
  const Case cases[] = {
      {"a course the token's user may not enter",
       replyOf(R"({"exception":"moodle_exception","errorcode":"errorcoursecontextnotvalid","message":"no"})"),
       LookupFault::courseClosed, "errorcoursecontextnotvalid"},
      {"a missing capability",
       replyOf(R"({"exception":"required_capability_exception","errorcode":"nopermissions","message":"no"})"),
       LookupFault::refused, "nopermissions"},
      {"an answer lost on its way", std::unexpected(lost), LookupFault::unanswered, ""},
      {"a site that takes no connection", std::unexpected(refusedConnection), LookupFault::notSent, ""},
      {"an answer that is no list", replyOf("null"), LookupFault::unreadable, ""},
      {"a page of HTML", FetchResult{"<html>", 500, "text/html", ""}, LookupFault::unreadable, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda refers to this round's case, so it is used within the round and replaced before
    // the next call.
    transport.site = [&](const std::string&) { return c.answer; };
    const LookupResult<std::vector<SiteRecord>> groupsRead = client.courseGroups(2);
    ASSERT_FALSE(groupsRead.has_value());
    EXPECT_EQ(groupsRead.error().fault, c.fault);
    EXPECT_EQ(groupsRead.error().errorcode, c.errorcode);
    // The text must open with the web service function's name, so that a reader can tell which
    // call failed.
    EXPECT_TRUE(groupsRead.error().why.text.starts_with("The call core_group_get_course_groups "))
        << groupsRead.error().why.text;
    // The token travels in each form, so no failure text may repeat it, including those made from
    // transport errors.
    EXPECT_EQ(groupsRead.error().why.text.find(kToken), std::string::npos);
  }
  // The site's words quoting the token are masked.
  transport.site = [](const std::string&) {
    // Here the token comes back inside the site's own message, so leaving the form out of the
    // error text would not be enough to hide it.
    return replyOf(std::string(R"({"exception":"x","errorcode":"invalidparameter","message":"bad )") + kToken + "\"}");
  };
  const LookupResult<std::vector<SiteRecord>> quoted = client.cohorts();
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error().why.text.find(kToken), std::string::npos) << quoted.error().why.text;
}

}  // namespace
