#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// The byte order mark an editor may put in front of a UTF-8 file or reply.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// One character of UTF-8 text: its code point and how many bytes it takes.
struct Utf8Char {
  char32_t point;
  std::size_t length;
};

// The well-formed UTF-8 character that starts at `text[i]`, an ASCII byte included; nothing for a
// byte that starts none (a stray continuation byte, an overlong form, a surrogate, a cut sequence).
std::optional<Utf8Char> utf8CharAt(std::string_view text, std::size_t i);

// Whether all of `text` is well-formed UTF-8, as utf8CharAt reads it.
bool isUtf8(std::string_view text);
