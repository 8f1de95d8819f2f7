/*
 * Builds failure reports and warnings as strings for the caller to print. Message and hint text
 * goes through appendShown, which escapes it and ends its line, so callers only put a prefix in
 * front.
 */
#include "cli/report.h"

#include "util/escape.h"
#include "util/utf8.h"

#include <optional>

namespace {

// One line's text: line ends continue on an indented line, the characters unsafe on a terminal
// become escapes (\x for a byte, \u for a character).
void appendShown(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for controls below 0x20.
    const auto byte = static_cast<unsigned char>(text[i]);
    // Tested before the controls, which include it: "a\nb" becomes "a", then "b" after six spaces.
    if (byte == '\n') {
      out += '\n';
      out.append(kContinuation);
      ++i;
    } else if (byte < 0x20 || byte == 0x7F) {
      appendByteEscape(out, byte);
      ++i;
    } else if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
    } else if (const std::optional<Utf8Char> c = utf8CharAt(text, i); !c) {
      // Skips one byte only, so a valid character right after a stray byte is still shown.
      appendByteEscape(out, byte);
      ++i;
    } else if (unsafeOnTerminal(c->point)) {
      appendUnicodeEscape(out, c->point);  // all of them lie in the Basic Multilingual Plane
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

std::string warningText(const Failure& failure) {
  // This text already ends its line, so hints can follow directly.
  std::string out = warningText(std::string_view(failure.text));
  for (const std::string& hint : failure.hints) {
    out.append(kHintPrefix);
    appendShown(out, hint);
  }
  return out;
}

// Returns the bare message: no prefix, escaping or line end.
std::string sentInClearWarning(std::string_view securedAt) {
  return "the base URL is plain http: the first request crossed the network unencrypted, the token and the "
         "password with it, before the site redirected it to " +
         std::string(securedAt) +
         ". Replace the token (Site administration > Server > Web services > Manage tokens) and give the https:// "
         "address with --site or MOODLE_SITE.";
}
