/*
 * Checks which replies pass the gate: a table of statuses and content types is run through
 * passesGate, where the type decides only for status 200.
 */
#include "site/http/gate.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(PassesGate, AcceptsTextTypesAsCaseSensitivePrefixesOfA200Reply) {
  struct Case {
    long status;
    std::string_view type;
    bool passes;
  };
  // The type is matched as a prefix, so application/json; charset=utf-8 passes, while a leading
  // space or capital letters make it fail. With the other statuses tried here, even an empty type
  // passes.
  const Case cases[] = {
      {200, "application/xml", true},
      {200, "application/json", true},
      {200, "application/rss+xml", true},
      {200, "application/atom+xml", true},
      {200, "text/html", true},
      {200, "text/json", true},
      {200, "text/plain", true},
      {200, "text/xml", true},
      {200, "application/json; charset=utf-8", true},
      {200, "application/xml; charset=utf-8", true},
      {200, "", false},
      {200, "image/png", false},
      {200, "Application/JSON", false},
      {200, "TEXT/HTML", false},
      {200, " text/html", false},
      {200, "application/javascript", false},
      {200, "text/css", false},
      {500, "image/png", true},
      {404, "", true},
      {301, "application/octet-stream", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::string(c.type));
    EXPECT_EQ(passesGate(c.status, c.type), c.passes);
  }
}

}  // namespace
