#pragma once

#include "cli/bulk.h"
#include "cli/secret_file.h"
#include "site/failure.h"
#include "site/http/fetch.h"
#include "site/request.h"
#include "site/site_client.h"

#include <optional>
#include <variant>

// Everything one run works with, read from the command line, the environment and the secret files.
struct RunValues {
  SiteSettings site;
  AccountDetails account;
  TrustStore trustStore;
  std::optional<BulkOptions> bulk;  // --accounts: many accounts from a file instead of the one
};

// The command line asked only for the usage or the version, which are printed already.
struct Printed {
  int status = 0;
};

using Command = std::variant<RunValues, Printed>;

// The run's values, or why the command line cannot make a run. Prints the usage or the version
// itself when asked for them. Secret files are read within `bounds`.
[[nodiscard]] Result<Command> readCommand(int argc, char** argv, const ReadBounds& bounds);
