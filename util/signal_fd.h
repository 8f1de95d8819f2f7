#pragma once

#include <optional>

// Takes one signal from `fd`, the run's signal descriptor (a signalfd), without waiting: its number,
// or nothing when none is waiting (or `fd` is -1). Every wait of the run that watches the descriptor
// reads it here, so that a signal is taken whole, once.
std::optional<int> takeSignal(int fd);
