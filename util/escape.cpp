/*
 * Decides which code points need escaping and writes the escapes, digit by digit from a hex table.
 */
#include "util/escape.h"

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

bool unsafeOnTerminal(char32_t point) {
  const bool control = point < 0x20 || (point >= 0x7F && point <= 0x9F);
  const bool mark = point == 0x061C || point == 0x200E || point == 0x200F;  // Arabic, left-to-right, right-to-left
  const bool embeddingOrOverride = point >= 0x202A && point <= 0x202E;
  const bool isolate = point >= 0x2066 && point <= 0x2069;
  const bool separator = point == 0x2028 || point == 0x2029;
  return control || mark || embeddingOrOverride || isolate || separator;
}

void appendByteEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kLowerHex[byte >> 4];
  out += kLowerHex[byte & 0xF];
}

void appendUnicodeEscape(std::string& out, char32_t unit, bool upperHex) {
  const char* hex = upperHex ? kUpperHex : kLowerHex;
  out += "\\u";
  // Highest digit first: 0x202E gives 2, 0, 2, e. Bits above the low 16 are dropped.
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}
