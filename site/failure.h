#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

// Why an operation could not finish; main prints it after "panic: ".
struct Failure {
  std::string text;
  std::vector<std::string> hints;  // a few short lines on the likely cause, shown after the panic line
};

template <typename T>
using Result = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(std::string text, std::vector<std::string> hints = {}) {
  return std::unexpected(Failure{std::move(text), std::move(hints)});
}
