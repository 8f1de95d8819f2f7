/*
 * Encodes text byte by byte, letting the style's kept punctuation win over its rule for blanks.
 */
#include "site/query.h"

std::string percentEncode(std::string_view value, const PercentStyle& style) {
  const char* hex = style.lowerHex ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (const char c : value) {
    // Unsigned, so a byte such as 0xE9 gives the table indexes 14 and 9, never a negative one.
    const auto byte = static_cast<unsigned char>(c);
    const bool alnum = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9');
    if (alnum || style.kept.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ' && style.blankAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    }
  }
  return out;
}
