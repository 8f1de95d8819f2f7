#pragma once

#include "site/failure.h"

#include <string>
#include <string_view>

// A secret file's content without the one line end that editors and `echo` leave behind. `flag` names
// the file's role in failures; the path is never repeated: it may be the secret itself, typed in the
// wrong place.
[[nodiscard]] Result<std::string> readSecretFile(const std::string& path, std::string_view flag);
