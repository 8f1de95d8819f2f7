#include "site/http/text.h"

namespace {

// Bytes of one Unicode white-space character starting at `text[i]`, or 0. UTF-8 is self-synchronising,
// so a match is always a whole character: the lead bytes below never occur inside another sequence.
std::size_t spaceAt(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const std::size_t left = text.size() - i;
  const unsigned char b0 = byte(0);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (left >= 2 && b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // next line, no-break space
  if (left < 3) return 0;
  const unsigned char b1 = byte(1), b2 = byte(2);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // ogham space mark
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // ideographic space
  if (b0 != 0xE2) return 0;
  if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;  // en quad ..
  if (b1 == 0x81 && b2 == 0x9F) return 3;  // medium mathematical space
  return 0;
}

// Bytes of one white-space character that ends `text`, or 0.
std::size_t spaceBefore(std::string_view text) {
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    const std::size_t start = text.size() - len;
    if (spaceAt(text, start) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = spaceAt(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const std::size_t n = spaceBefore(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

void trimSpaceInPlace(std::string& text) {
  const std::string_view kept = trimSpace(text);
  const auto offset = static_cast<std::size_t>(kept.data() - text.data());
  const std::size_t size = kept.size();
  text.resize(offset + size);
  text.erase(0, offset);
}
