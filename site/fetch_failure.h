#pragma once

#include "site/failure.h"
#include "site/http/transport.h"
#include "site/input_names.h"

#include <string>
#include <string_view>

inline constexpr std::string_view kIgnoredNonText = "Ignored non-text response: ";
inline constexpr std::string_view kProcessDescriptorsOut =
    "No connection could be opened: this process has used up its limit of open files (EMFILE)";
inline constexpr std::string_view kSystemDescriptorsOut =
    "No connection could be opened: this machine has used up its limit of open files (ENFILE)";

// What a failed fetch means for an account its call carried: the last hint of fetchFailure.
std::string_view outcomeHint(Reach reach);

// A failed fetch as the operator reads it: what went wrong and why it most likely did.
// `plainBase`: the base URL is plain http, so whatever was sent went in the clear. A hint that says
// how to give a value again names it as `names` does.
Failure fetchFailure(const FetchError& error, const InputNames& names, bool plainBase = false);

// A failed fetch of a call that creates accounts: fetchFailure, and what it means for the accounts
// (never sent, refused before the site acted, or possibly created).
Failure createFailure(const FetchError& error, const InputNames& names, bool plainBase = false);
