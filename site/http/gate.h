#pragma once

#include <string_view>

// Whether a reply with `status` and `contentType` may be read: anything but 200 may, and a 200 only
// when its type begins (case-sensitively) with one of the accepted text types.
bool passesGate(long status, std::string_view contentType);
