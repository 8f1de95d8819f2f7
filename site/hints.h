#pragma once

#include <string>
#include <string_view>
#include <vector>

// Short lines telling an operator what a site's reply that did not confirm the account most likely
// means, chosen by the reply's error code and form (never by its translated message): `text` is the
// trimmed reply, `status` and `contentType` those of the final HTTP reply.
std::vector<std::string> replyHints(std::string_view text, long status, std::string_view contentType);
