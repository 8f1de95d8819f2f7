#include "cli/report.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Whatever the site's text holds, every line of the report begins with a prefix of the report's own.
TEST(ReportText, ShowsSiteTextWithVisibleEscapesAndIndentedContinuations) {
  struct Case {
    std::string name, text, shown;
  };
  const Case cases[] = {
      {"plain", "Invalid token", "Invalid token"},
      {"line ends", "one\ntwo\n", "one\n      two\n      "},
      {"carriage return and escape", "a\rb\x1b[31m", "a\\x0db\\x1b[31m"},
      {"delete and nul", std::string("a\x7f\0b", 4), "a\\x7f\\x00b"},
      {"C1 control",
       "a\xC2\x9B"
       "b",
       "a\\u009bb"},
      {"invalid UTF-8", "caf\xE9 \xC3", "caf\\xe9 \\xc3"},
      {"valid UTF-8", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
      {"right-to-left override",
       "a\xE2\x80\xAE"
       "b",
       "a\\u202eb"},
      {"isolates", "\xE2\x81\xA6x\xE2\x81\xA9", "\\u2066x\\u2069"},
      {"bidirectional marks",
       "a\xE2\x80\x8F"
       "b\xE2\x80\x8E"
       "c\xD8\x9C",
       "a\\u200fb\\u200ec\\u061c"},
      {"line separator",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "a\\u2028b\\u2029"},
      {"other punctuation stays",
       "a\xE2\x80\x94"
       "b",
       "a\xE2\x80\x94"
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reportText(Failure{c.text, {}}), std::string(kPanicPrefix) + c.shown + "\n");
    EXPECT_EQ(reportText(Failure{"x", {c.text}}),
              std::string(kPanicPrefix) + "x\n" + std::string(kHintPrefix) + c.shown + "\n");
  }
}

TEST(ReportText, GivesEachHintALineOfItsOwn) {
  EXPECT_EQ(reportText(Failure{"Invalid token. URL", {"first", "second"}}),
            "panic: Invalid token. URL\nhint: first\nhint: second\n");
  EXPECT_EQ(reportText(Failure{"", {}}), "panic: \n");
}

}  // namespace
