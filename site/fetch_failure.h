#pragma once

#include "site/failure.h"
#include "site/http/transport.h"

#include <chrono>
#include <string>
#include <string_view>

inline constexpr std::string_view kIgnoredNonText = "Ignored non-text response: ";
inline constexpr std::string_view kProcessDescriptorsOut =
    "No connection could be opened: this process has used up its limit of open files (EMFILE)";
inline constexpr std::string_view kSystemDescriptorsOut =
    "No connection could be opened: this machine has used up its limit of open files (ENFILE)";

// Failure texts of the three time limits; `limit` is the limit that ran out.
std::string connectTimeoutText(std::chrono::milliseconds limit);
std::string tlsTimeoutText(std::chrono::milliseconds limit);
std::string totalTimeoutText(std::chrono::milliseconds limit, std::string_view clientText);

// What a failed fetch means for an account its call carried: the last hint of fetchFailure.
std::string_view outcomeHint(Reach reach);

// A failed fetch as the operator reads it: what went wrong, why it most likely did, and what it
// means for the account (never sent, refused before the site acted, or possibly created).
// `plainBase`: the base URL is plain http, so whatever was sent went in the clear.
Failure fetchFailure(const FetchError& error, bool plainBase = false);
