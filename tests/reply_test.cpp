#include "site/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

const std::string kShown = "SHOWN-URL";

TEST(ReadExceptionMessage, GivesMessageElseExceptionElseNothing) {
  struct Case {
    std::string_view reply, want;
  };
  const Case cases[] = {
      {R"({"exception":"E","errorcode":"c","message":"Invalid token - token not found"})",
       "Invalid token - token not found"},
      {R"({"exception":"core\\exception\\x","errorcode":"c","message":""})", R"(core\exception\x)"},
      {R"({"exception":"E","errorcode":"c","message":null,"debuginfo":null})", ""},
      {R"({"exception":"E","message":"","debuginfo":"why"})", "E"},
      {R"({"exception":"E","errorcode":"c","message":"m","other":[1,{"x":2}]})", "m"},
      {R"({"exception":"E","errorcode":"c","message":"error\/<div>x<\/div>"})", "error/<div>x</div>"},
      // Not readable: no "message":" in the text, a member of the wrong type, not JSON.
      {R"({"exception":"E","errorcode":"c"})", ""},
      {R"({"exception":"E","errorcode":"c","message" : "m"})", ""},
      {R"({"exception":"E","errorcode":7,"message":"m"})", ""},
      {R"({"exception":"E","errorcode":"c","message":"m","debuginfo":{}})", ""},
      {R"({"exception":"E","message":"m")", ""},
      {R"({"exception":"E","message":"m"} trailing)", ""},
      {R"({ "exception":"E","message":"m"})", ""},
      {R"(["exception","message":"m"])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(readExceptionMessage(c.reply), c.want);
  }
}

TEST(ReadCreatedId, GivesTheIdOfTheOneRecord) {
  struct Case {
    std::string_view reply;
    std::int64_t want;
  };
  const Case cases[] = {
      {R"([{"id":14,"username":"dedu"}])", 14},
      {R"([{"username":"dedu","id":7,"extra":{"id":"no"}}])", 7},
      {R"([{"id":7.9}])", 7},
      {R"([{"id":-3.5}])", -3},
      {R"([{"id":9223372036854775807}])", INT64_MAX},
      {R"([{"id":-9223372036854775808}])", INT64_MIN},
      {R"([{"id":1e3}])", 1000},
      {R"([{"id":1,"id":2}])", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const Result<std::int64_t> id = readCreatedId(c.reply, kShown);
    ASSERT_TRUE(id.has_value()) << id.error().text;
    EXPECT_EQ(*id, c.want);
  }
}

TEST(ReadCreatedId, RefusesEveryOtherShape) {
  const std::string unexpected(kUnexpectedResponse);
  struct Case {
    std::string_view reply;
    std::string want;
  };
  const Case cases[] = {
      {"[]", unexpected + "The reply lists 0 accounts instead of one. " + kShown},
      {"null", unexpected + "The reply lists 0 accounts instead of one. " + kShown},
      {R"([{"id":1},{"id":2}])", unexpected + "The reply lists 2 accounts instead of one. " + kShown},
      {R"([{"username":"dedu"}])", unexpected + std::string(kIdMissing) + kShown},
      {"[null]", unexpected + std::string(kIdMissing) + kShown},
      {"[{}]", unexpected + std::string(kIdMissing) + kShown},
      {R"([{"id":"14"}])", unexpected + "ID is not a number. It is a string. " + kShown},
      {R"([{"id":null}])", unexpected + "ID is not a number. It is null. " + kShown},
      {R"([{"id":true}])", unexpected + "ID is not a number. It is a boolean. " + kShown},
      {R"([{"id":{"v":1}}])", unexpected + "ID is not a number. It is an object. " + kShown},
      {R"([{"id":[1]}])", unexpected + "ID is not a number. It is a list. " + kShown},
      {R"([{"id":7,"id":"x"}])", unexpected + "ID is not a number. It is a string. " + kShown},
      {R"([{"id":9223372036854775808}])",
       unexpected + "ID is out of range. 9223372036854775808 does not fit a signed 64-bit integer. " + kShown},
      {R"([{"id":1e19}])", unexpected + "ID is out of range. 1e19 does not fit a signed 64-bit integer. " + kShown},
      {R"([{"id":-1e19}])", unexpected + "ID is out of range. -1e19 does not fit a signed 64-bit integer. " + kShown},
      {R"({ "exception":"x","message":"m"})", unexpected + "The reply is an object, not a list of records."},
      {R"("text")", unexpected + "The reply is a string, not a list of records."},
      {"42", unexpected + "The reply is a number, not a list of records."},
      {"[1]", unexpected + "The list holds a number, not a record."},
      {"[[]]", unexpected + "The list holds a list, not a record."},
      {R"([{"id":1},"x"])", unexpected + "The list holds a string, not a record."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const Result<std::int64_t> id = readCreatedId(c.reply, kShown);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().text, c.want);
  }
}

// Values of a mebibyte and more are read whole: checked to the end, and an id converted only when it
// can be exactly.
TEST(ReadCreatedId, ReadsValuesOfAMebibyteAndMore) {
  const std::string unexpected(kUnexpectedResponse);
  const std::string notJson = unexpected + "Not valid JSON at byte ";
  const std::string longText(std::size_t{1} << 20, 'x');
  const std::string zeros(std::size_t{1} << 20, '0');
  {
    const Result<std::int64_t> id = readCreatedId(R"([{"username":")" + longText + R"(","id":5}])", kShown);
    ASSERT_TRUE(id.has_value()) << id.error().text;
    EXPECT_EQ(*id, 5);
  }
  struct Case {
    std::string reply;
    std::string want;  // the start of the failure text
  };
  const Case cases[] = {
      {R"([{"id)" + longText + R"(":5}])", unexpected + std::string(kIdMissing) + kShown},
      {R"([{"id":5.)" + zeros + "}]", unexpected + "ID is out of range. A number of " +
                                          std::to_string(zeros.size() + 2) +
                                          " characters does not fit a signed 64-bit integer. " + kShown},
      // Valid JSON, though too large for a double: an id out of range.
      {R"([{"id":1)" + zeros + "}]", unexpected + "ID is out of range. "},
      {R"([{"id":1,"u":")" + longText + "\xFF\"}]", notJson},
      {R"([{"id":1,"u":")" + longText + R"(\ud800"}])", notJson},
      {R"([{"id":1,"u":")" + longText, notJson},
      {R"([{"id":1,"u":")" + longText + R"(\udc00"}])", unexpected + "Not valid JSON: a string holds a lone surrogate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const Result<std::int64_t> id = readCreatedId(c.reply, kShown);
    ASSERT_FALSE(id.has_value());
    EXPECT_TRUE(id.error().text.starts_with(c.want)) << id.error().text.substr(0, 300);
  }
}

// Deeper than any reply of the site, and no deeper than the reader's own stack may grow.
TEST(ReadCreatedId, RefusesAReplyNestedTooDeeply) {
  const std::string deep = R"([{"id":5,"x":)" + std::string(2000, '[') + std::string(2000, ']') + "}]";
  const Result<std::int64_t> id = readCreatedId(deep, kShown);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().text, std::string(kUnexpectedResponse) + "The reply nests deeper than 1000 levels.");
  const std::string shallow = R"([{"id":5,"x":)" + std::string(900, '[') + std::string(900, ']') + "}]";
  EXPECT_TRUE(readCreatedId(shallow, kShown).has_value());
}

TEST(ReadCreatedId, PassesOnTheReadersDescriptionOfTextThatIsNotJson) {
  const std::string notJson = std::string(kUnexpectedResponse) + "Not valid JSON at byte ";
  struct Case {
    std::string_view reply;
    std::string want;
  };
  const Case cases[] = {
      {"", notJson + "1: The document is empty."},
      {"File not found.", notJson + "1: Invalid value."},
      {"<?xml version=\"1.0\"?><RESPONSE/>", notJson + "1: Invalid value."},
      {R"([{"id":1}] [])", notJson + "12: The document root must not be followed by other values."},
      {R"([{"id":1})", notJson + "10: Missing a comma or ']' after an array element."},
      {"[{\"id\":1,\"u\":\"\xFF\"}]", notJson + "15: Invalid encoding in string."},
      {"[1e999999]", std::string(kUnexpectedResponse) + "The list holds a number, not a record."},
      {std::string_view("[{\"id\":5}]\0garbage", 18),
       std::string(kUnexpectedResponse) + "The reply holds a NUL byte at byte 11, where JSON allows none."},
      {std::string_view("[{\"id\":5\0}]", 11), notJson + "9: Missing a comma or '}' after an object member."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const Result<std::int64_t> id = readCreatedId(c.reply, kShown);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().text, c.want);
  }
  // A byte order mark is no value of its own, as for other JSON readers.
  EXPECT_EQ(readCreatedId("\xEF\xBB\xBF[{\"id\":4}]", kShown).value_or(0), 4);
}

}  // namespace

namespace {

// Numbers too large for a double are valid JSON: they change nothing where they do not matter, and
// an id that large is out of range.
TEST(ReadCreatedId, ReadsNumbersTooLargeForADoubleAsValidJson) {
  EXPECT_EQ(
      readCreatedId(R"([{"id":5,"x":1e400,"y":-1e400,"z":")" + std::string(400, '9') + R"("}])", kShown).value_or(0),
      5);
  EXPECT_EQ(readCreatedId("[{\"id\":5,\"x\":" + std::string(400, '9') + "}]", kShown).value_or(0), 5);
  const Result<std::int64_t> huge = readCreatedId(R"([{"id":1e400}])", kShown);
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(huge.error().text.starts_with(std::string(kUnexpectedResponse) + "ID is out of range."))
      << huge.error().text;
  EXPECT_EQ(readExceptionMessage(R"({"exception":"e","errorcode":"c","message":"Refused","n":1e400})"), "Refused");
  // A huge number is clamped only when it is one of JSON's own: these are no JSON, however a C
  // reader of numbers takes their heads.
  for (const std::string bad :
       {"11e400e400", "+1e400", "01e400", "1.e400", ".1e400", "1e400.5", "--1e400", "1e+-400"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(readCreatedId(R"([{"id":5,"x":)" + bad + "}]", kShown).has_value());
    EXPECT_EQ(readExceptionMessage(R"({"exception":"e","errorcode":"c","message":"Refused","n":)" + bad + "}"), "");
  }
}

}  // namespace

TEST(EndsInsideJson, TellsAReplyCutBeforeItsLastBracket) {
  struct Case {
    std::string name;
    std::string text;
    bool cut;
  };
  const Case cases[] = {
      {"list cut after a record", R"([{"id":65,"username":"u1"})", true},
      {"inside a string", R"([{"id":65,"username":"u)", true},
      {"inside a number", "[{\"id\":6", true},
      {"an opening bracket alone", " [", true},
      {"exception cut", R"({"exception":"moodle_exception","errorcode")", true},
      // No JSON before the cut either: a byte that is no UTF-8, a number no reader takes.
      {"cut after a byte no UTF-8 holds", "[{\"id\":5,\"u\":\"\xf4\x90\x80\x80\"}", true},
      {"cut after a number too long", R"([{"id":5,"x":11e400e400)", true},
      {"brackets inside a string", R"([{"u":"]}"})", true},
      {"an escaped quote", R"([{"u":"\"]}"}])", false},
      {"whole list", R"([{"id":65,"username":"u1"}])", false},
      {"whole, then more", "[1,2] x", false},
      {"broken inside", "[1,,2]", false},
      {"a NUL where it ends", std::string("[1,2", 4) + std::string(1, '\0'), false},
      {"a page", "<html><body>", false},
      {"a bare string", "\"abc", false},
      {"empty", "", false},
      {"nested deeper than any reader goes", std::string(5000, '['), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(endsInsideJson(c.text), c.cut);
  }
}
