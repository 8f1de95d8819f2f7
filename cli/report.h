#pragma once

#include "site/failure.h"

#include <string>
#include <string_view>

inline constexpr std::string_view kPanicPrefix = "panic: ";
inline constexpr std::string_view kHintPrefix = "hint: ";
inline constexpr std::string_view kWarningPrefix = "warning: ";
inline constexpr std::string_view kContinuation = "      ";

// The exit status of a run that did not do all it was asked.
inline constexpr int kFailedStatus = 2;

// The failure report for standard error: the panic line, then a line for each hint. Text from the site
// may hold anything, so every character unsafe on a terminal but the line end (controls, bidirectional
// controls, separators) and every byte that is not part of a UTF-8 character is shown as a visible
// escape, and a line end goes on to an indented line: every line begins with the panic or hint prefix
// or the indent, and no text starts one of its own.
std::string reportText(const Failure& failure);

// One warning line for standard error, shown as safely as the report's lines.
std::string warningText(std::string_view text);
// A warning with its hints, each on a line of its own.
std::string warningText(const Failure& failure);

// The warning of a run whose plain http base URL the site redirected to https (at `securedAt`): it
// succeeded, but what it sent first crossed the network unencrypted.
std::string sentInClearWarning(std::string_view securedAt);
