#pragma once

#include <string>
#include <string_view>

// `text` without leading and trailing Unicode white space; never cuts a UTF-8 sequence in two.
std::string_view trimSpace(std::string_view text);

// Same as trimSpace, in place, without a second copy of the text.
void trimSpaceInPlace(std::string& text);
