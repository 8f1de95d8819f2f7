#pragma once

#include <string>
#include <string_view>

// `text` as a JSON string with its quotes. The characters unsafe on a terminal (unsafeOnTerminal)
// are written as \u escapes, and bytes that are not UTF-8 as U+FFFD, so that a line shown on a
// terminal holds only what it says.
std::string jsonString(std::string_view text);
