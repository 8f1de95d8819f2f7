#pragma once

#include <string>
#include <string_view>

// `value` for a URL query or a form: unreserved bytes stay, a space becomes "+", every other byte "%XX".
std::string queryEncode(std::string_view value);
