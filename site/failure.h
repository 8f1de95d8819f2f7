#pragma once

#include <expected>
#include <string>
#include <utility>

// Why an operation could not finish; main prints it after "panic: ".
struct Failure {
  std::string text;
};

template <typename T>
using Result = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(std::string text) { return std::unexpected(Failure{std::move(text)}); }
