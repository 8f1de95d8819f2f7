// Trimming white space: idempotent, removes whole white-space characters only, and leaves none at
// either end.
#include "site/http/text.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Unicode's White_Space property.
bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence of `length` bytes at `s`, or -1.
long decodeAt(std::string_view s, std::size_t length) {
  if (length > s.size() || length == 0) return -1;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (length == 1) return b(0) < 0x80 ? b(0) : -1;
  const unsigned char lead = b(0);
  const std::size_t wanted = lead >= 0xF0 && lead < 0xF5 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  // A lead byte of 0xF5 or more falls through to 3 above, so it has to be refused here.
  if (wanted != length || lead >= 0xF5) return -1;
  // Keeps the lead's payload bits: for C2 A0 the mask is 0x1F, leaving 2, and the loop makes (2 <<
  // 6) | 0x20 = 0xA0.
  long c = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    if ((b(i) & 0xC0) != 0x80) return -1;
    c = (c << 6) | (b(i) & 0x3F);
  }
  constexpr long kShortest[] = {0, 0, 0x80, 0x800, 0x10000};  // anything less is an overlong form
  if (c < kShortest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return -1;
  return c;
}

bool startsWithSpace(std::string_view s) {
  // The lead byte fixes the length, so at most one n decodes; bytes that are not well-formed UTF-8
  // count as no space.
  for (std::size_t n = 1; n <= 4; ++n) {
    const long c = decodeAt(s, n);
    if (c >= 0) return isSpace(static_cast<char32_t>(c));
  }
  return false;
}

bool endsWithSpace(std::string_view s) {
  // Continuation bytes never decode on their own, so for E2 80 83 only n = 3 succeeds, giving
  // U+2003. The size bound keeps the subtraction below from wrapping.
  for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    const long c = decodeAt(s.substr(s.size() - n), n);
    if (c >= 0) return isSpace(static_cast<char32_t>(c));
  }
  return false;
}

// Whether `s` is made of whole white-space characters only.
bool allSpace(std::string_view s) {
  // An empty piece passes, as when nothing was trimmed at that end.
  while (!s.empty()) {
    bool matched = false;
    // Three bytes are enough: the highest white-space character, U+3000, takes three.
    for (std::size_t n = 1; n <= 3 && !matched; ++n) {
      const long c = decodeAt(s, n);
      if (c >= 0 && isSpace(static_cast<char32_t>(c))) {
        s.remove_prefix(n);
        matched = true;
      }
    }
    if (!matched) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view kept = trimSpace(text);
  // The result must be a view into the input itself, since the offsets below come from its
  // pointers.
  if (kept.data() < text.data() || kept.data() + kept.size() > text.data() + text.size()) std::abort();
  const auto front = static_cast<std::size_t>(kept.data() - text.data());
  // A cut through a multi-byte character would leave stray bytes in a removed piece, which
  // allSpace rejects.
  if (!allSpace(text.substr(0, front)) || !allSpace(text.substr(front + kept.size()))) std::abort();
  if (startsWithSpace(kept) || endsWithSpace(kept)) std::abort();
  if (trimSpace(kept) != kept) std::abort();
  std::string inPlace(text);
  trimSpaceInPlace(inPlace);
  if (inPlace != kept) std::abort();
  return 0;
}
