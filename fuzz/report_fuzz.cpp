// The failure report over arbitrary texts from a site: every line begins with the panic prefix (the
// first only), a hint prefix (one line for each hint, no more) or the indent; no control character
// but the line end is left, and what is left is UTF-8.
#include "cli/report.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Whether `text` is well-formed UTF-8 with no C1 control character (U+0080 to U+009F).
bool cleanUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = b(0);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || i + length > text.size()) return false;
    unsigned long point = lead & (0xFF >> (length + 1));
    if (length == 1) point = lead;
    for (std::size_t k = 1; k < length; ++k) {
      if ((b(k) & 0xC0) != 0x80) return false;
      point = (point << 6) | (b(k) & 0x3F);
    }
    const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
    if (overlong || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return false;
    if (point >= 0x80 && point <= 0x9F) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The panic text, then up to three hints, separated by 0xFF bytes (NUL is a byte the site may send).
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts(1);
  for (const char c : input) {
    if (c == '\xFF' && parts.size() < 4) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  const Failure failure{parts[0], std::vector<std::string>(parts.begin() + 1, parts.end())};
  const std::string report = reportText(failure);
  if (report.empty() || report.back() != '\n') std::abort();
  std::size_t hints = 0, start = 0;
  for (std::size_t end = report.find('\n'); end != std::string::npos; end = report.find('\n', start)) {
    const std::string_view line = std::string_view(report).substr(start, end - start);
    if (start == 0) {
      if (!line.starts_with(kPanicPrefix)) std::abort();
    } else if (line.starts_with(kHintPrefix)) {
      ++hints;
    } else if (!line.starts_with(kContinuation)) {
      std::abort();
    }
    for (const char c : line) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F) std::abort();
    }
    if (!cleanUtf8(line)) std::abort();
    start = end + 1;
  }
  if (hints != failure.hints.size()) std::abort();
  return 0;
}
