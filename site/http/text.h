#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// `text` without leading and trailing Unicode white space; never cuts a UTF-8 sequence in two.
std::string_view trimSpace(std::string_view text);

// Same as trimSpace, in place, without a second copy of the text.
void trimSpaceInPlace(std::string& text);

// `text` with every occurrence of `from` replaced by `to`, in one pass over the text.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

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
