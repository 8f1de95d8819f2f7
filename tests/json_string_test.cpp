/*
 * Checks that jsonString quotes text, escaping control characters and direction marks and
 * replacing undecodable bytes, while ordinary non-ASCII letters stay as UTF-8.
 */
#include "util/json_string.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(JsonString, WritesTextAsJsonThatATerminalShowsAsItIs) {
  const std::pair<std::string, std::string> cases[] = {
      {"ana", "\"ana\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nend\x1b[2J", "\"line\\u000aend\\u001b[2J\""},
      {"c1 \xC2\x9B and rtl \xE2\x80\xAE", "\"c1 \\u009b and rtl \\u202e\""},
      {"not utf-8 \xFF", "\"not utf-8 \\ufffd\""},
      {"marks \xE2\x80\x8F\xE2\x80\x8E\xD8\x9C", "\"marks \\u200f\\u200e\\u061c\""},
      {"Zo\xC3\xAB", "\"Zo\xC3\xAB\""},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(jsonString(text), json);
}

}  // namespace
