#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

// An ordered list of request headers put on every request of a run.
using HeaderPair = std::pair<std::string_view, std::string_view>;
using HeaderSet = std::span<const HeaderPair>;

inline constexpr int kHeaderSetCount = 2;

// The fixed header set number `index` (0: Safari 10 on macOS, 1: Chrome 61 on macOS), names as the
// tables write them.
HeaderSet headerSet(int index);

// One of the header sets, with equal chance, from a random source seeded with `seed`.
int chooseHeaderSetIndex(std::uint64_t seed);

// The current time in nanoseconds, to seed the choice of a run's header set.
std::uint64_t clockSeed();

// `name` with its first letter and every letter after a hyphen in upper case, all others in lower case.
std::string canonicalHeaderName(std::string_view name);
