#pragma once

#include "site/failure.h"

#include <chrono>
#include <string>
#include <string_view>

// How long reading a local file may take, and the descriptor (a signalfd) that ends it early.
struct ReadBounds {
  std::chrono::milliseconds limit{10000};
  int interruptFd = -1;
};

// A secret file's content without the one line end that editors and `echo` leave behind. `flag` names
// the file's role in failures; the path is never repeated: it may be the secret itself, typed in the
// wrong place. A pipe or FIFO that gives nothing within the bounds' limit fails, as does one that
// gives more than a secret can hold.
[[nodiscard]] Result<std::string> readSecretFile(const std::string& path, std::string_view flag,
                                                 const ReadBounds& bounds);
