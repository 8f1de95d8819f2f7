#pragma once

#include <rapidjson/reader.h>

// What the readers of the site's replies ask of the JSON reader: strict JSON, UTF-8 checked, numbers
// given as their text (so that an id is converted exactly, and a number no double holds is no error),
// and no recursion.
inline constexpr unsigned kReplyParseFlags =
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
