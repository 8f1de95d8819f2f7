/*
 * Reads the text through utf8CharAt and copies, escapes or replaces what it finds at each step.
 */
#include "util/json_string.h"

#include "util/escape.h"
#include "util/utf8.h"

#include <optional>

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<Utf8Char> c = utf8CharAt(text, i);
    if (!c) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (c->point == '"' || c->point == '\\') {
      out += '\\';
      out += static_cast<char>(c->point);
    } else if (unsafeOnTerminal(c->point)) {
      appendUnicodeEscape(out, c->point);
    } else {
      out.append(text.substr(i, c->length));
    }
    i += c->length;
  }
  out += '"';
  return out;
}
