#pragma once

#include <string>
#include <string_view>

// How a byte outside the letters and digits is written.
struct PercentStyle {
  std::string_view kept = "-_.~";  // punctuation that stays as it is
  bool blankAsPlus = true;         // a blank as "+" rather than "%20"
  bool lowerHex = false;           // "%7e" rather than "%7E"
};

// `value` with every byte but the letters, the digits and `style.kept` as "%XX".
std::string percentEncode(std::string_view value, const PercentStyle& style);

// `value` for a URL query or a form: unreserved bytes stay, a space becomes "+", every other byte "%XX".
inline std::string queryEncode(std::string_view value) { return percentEncode(value, PercentStyle{}); }
