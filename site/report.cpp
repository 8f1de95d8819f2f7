/*
 * Turns a Failure into the text that reports it: its own text behind one prefix, then its hints in
 * their order, each behind another. Both kinds go through appendShown, which escapes control
 * characters and bytes that are not UTF-8 and ends with a newline, so that the next prefix starts
 * on a line of its own.
 */
#include "site/report.h"

namespace {

// Bytes of the well-formed UTF-8 character that starts `text[i]` (a non-ASCII lead byte), or 0.
std::size_t utf8Length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned int point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    point = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    point = (point << 6) | (byte(k) & 0x3F);
  }
  // The lead byte alone lets bad sequences through: E0 80 AF gives point 0x2F, which one byte
  // could hold, ED A0 80 gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000.
  const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
  const bool surrogate = point >= 0xD800 && point <= 0xDFFF;
  if (overlong || surrogate || point > 0x10FFFF) return 0;
  return length;
}

void appendEscape(std::string& out, std::string_view prefix, unsigned int value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append(prefix);
  out += kHex[(value >> 4) & 0xF];
  out += kHex[value & 0xF];
}

// One line's text: line ends continue on an indented line, control characters become escapes.
void appendShown(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      out += '\n';
      out.append(kContinuation);
      ++i;
    } else if (byte < 0x20 || byte == 0x7F) {
      appendEscape(out, "\\x", byte);
      ++i;
    } else if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
    } else if (const std::size_t length = utf8Length(text, i); length == 0) {
      // One byte is escaped, not the length its lead promised, so what follows is looked at
      // afresh: C3 41 is shown as \xc3 and then A.
      appendEscape(out, "\\x", byte);
      ++i;
    } else if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      appendEscape(out, "\\u00", static_cast<unsigned char>(text[i + 1]));  // a C1 control, U+0080 to U+009F
      i += 2;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '\n';
}

}  // namespace

std::string reportText(const Failure& failure) {
  std::string out(kPanicPrefix);
  appendShown(out, failure.text);
  for (const std::string& hint : failure.hints) {
    out.append(kHintPrefix);
    appendShown(out, hint);
  }
  return out;
}
