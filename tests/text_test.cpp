#include "site/http/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view input, want;
  };
  const Case cases[] = {
      {" \t\n\v\f\r[1]\r\n", "[1]"},
      {"\xC2\x85[1]\xC2\xA0", "[1]"},                              // next line, no-break space
      {"\xE3\x80\x80\xE2\x80\x83x\xE2\x80\xAF\xE2\x81\x9F", "x"},  // ideographic, em, narrow nbsp, math space
      {"\xE1\x9A\x80x\xE2\x80\xA8\xE2\x80\xA9", "x"},              // ogham, line and paragraph separators
      {"a b", "a b"},
      {"  \n ", ""},
      {"", ""},
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},  // zero-width space is not white space
      {"\x85x\xA0", "\x85x\xA0"},          // lone continuation bytes are not characters
      {"caf\xC3\xA9 ", "caf\xC3\xA9"},
      {"x\xC2", "x\xC2"},
      {"\xE2\x80"
       "Ax\xE2\x80",
       "\xE2\x80"
       "Ax\xE2\x80"},  // a broken sequence keeps the byte after it
      {"\xE2\x80\x16x", "\xE2\x80\x16x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trimSpace(c.input), c.want);
    std::string inPlace(c.input);
    trimSpaceInPlace(inPlace);
    EXPECT_EQ(inPlace, c.want);
  }
}

}  // namespace
