/*
 * Keeps two constant header tables and hands them out as spans, which stay valid for the whole run
 * because the tables have static storage; the rest turns a seed into a table index and normalises
 * the case of header names.
 */
#include "site/http/headers.h"

#include <chrono>
#include <cstdint>
#include <random>

namespace {

constexpr HeaderPair kSafari10Headers[] = {
    {"DNT", "1"},
    {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
    {"User-Agent",
     "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_12_6) AppleWebKit/603.3.4 (KHTML, like Gecko) Version/10.1.2 "
     "Safari/603.3.4"},
    {"Upgrade-Insecure-Requests", "1"},
    {"Accept-Language", "en-au"},
};

constexpr HeaderPair kChrome61Headers[] = {
    {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,image/apng,*/*;q=0.8"},
    {"Accept-Language", "en-AU,en;q=0.8,en-US;q=0.6"},
    {"User-Agent",
     "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_12_6) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/61.0.3163.79 Safari/537.36"},
    {"Upgrade-Insecure-Requests", "1"},
};

}  // namespace

HeaderSet headerSet(int index) {
  if (index == 0) return kSafari10Headers;
  // Every index but 0 lands here, out-of-range ones included.
  return kChrome61Headers;
}

int chooseHeaderSetIndex(std::uint64_t seed) {
  std::mt19937_64 random(seed);
  // Both bounds are inclusive, hence the minus one: a count of 2 draws 0 or 1.
  return std::uniform_int_distribution<int>(0, kHeaderSetCount - 1)(random);
}

std::uint64_t clockSeed() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Bit 0x20 separates the ASCII cases; without the letter test, clearing it would turn '-'
    // (0x2D) into a carriage return.
    if (letter) c = static_cast<char>(upper ? (c & ~0x20) : (c | 0x20));
    // Any character but a hyphen ends the upper-case position, so "x-1a" gives "X-1a".
    upper = c == '-';
  }
  return out;
}
