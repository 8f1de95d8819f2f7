#include "cli/report.h"

#include "site/http/text.h"

#include <optional>

namespace {

void appendEscape(std::string& out, std::string_view prefix, unsigned int value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append(prefix);
  out += kHex[(value >> 4) & 0xF];
  out += kHex[value & 0xF];
}

// Characters that reorder the text after them on a terminal (bidirectional embeddings, overrides and
// isolates) or end a line where a reader would not see one (the line and paragraph separators).
bool reordersOrBreaks(char32_t point) {
  return (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069) || point == 0x2028 ||
         point == 0x2029;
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
    } else if (const std::optional<Utf8Char> c = utf8CharAt(text, i); !c) {
      appendEscape(out, "\\x", byte);
      ++i;
    } else if (c->point < 0xA0) {
      appendEscape(out, "\\u00", c->point);  // a C1 control, U+0080 to U+009F
      i += c->length;
    } else if (reordersOrBreaks(c->point)) {
      appendEscape(out, "\\u20", c->point & 0xFF);  // all of them lie in U+20xx
      i += c->length;
    } else {
      out.append(text.substr(i, c->length));
      i += c->length;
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

std::string warningText(std::string_view text) {
  std::string out(kWarningPrefix);
  appendShown(out, text);
  return out;
}

std::string sentInClearWarning(std::string_view securedAt) {
  return "the base URL is plain http: the first request crossed the network unencrypted, the token and the "
         "password with it, before the site redirected it to " +
         std::string(securedAt) +
         ". Replace the token (Site administration > Server > Web services > Manage tokens) and give the https:// "
         "address with --site or MOODLE_SITE.";
}
