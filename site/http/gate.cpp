#include "site/http/gate.h"

#include <algorithm>
#include <iterator>

namespace {

// Compared in this order, as case-sensitive prefixes, so parameters such as "; charset=utf-8" may follow.
constexpr std::string_view kTextTypes[] = {
    "application/xml", "application/json", "application/rss+xml", "application/atom+xml",
    "text/html",       "text/json",        "text/plain",          "text/xml",
};

}  // namespace

bool passesGate(long status, std::string_view contentType) {
  if (status != 200) return true;
  return std::any_of(std::begin(kTextTypes), std::end(kTextTypes),
                     [&](std::string_view prefix) { return contentType.starts_with(prefix); });
}
