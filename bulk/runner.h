#pragma once
// The sending of a checked accounts file: earlier runs' unknowns looked up first, then calls of
// several accounts on a few threads, lost replies looked up and the accounts found absent sent again,
// refusals of those looked at twice. Every part it touches is handed in.

#include "bulk/ledger.h"
#include "site/batch.h"
#include "site/http/transport.h"
#include "site/mask.h"
#include "site/site_client.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

// Transports to the run's site, one per thread that calls it; they may share connections.
class SiteCalls {
 public:
  virtual ~SiteCalls() = default;
  virtual std::unique_ptr<Transport> transport() = 0;
};

// Gives each account of the checked file with its row, in order, until `account` answers false.
using AccountSink = std::function<bool(std::size_t row, AccountDetails& account)>;
using AccountSource = std::function<Result<void>(const AccountSink& account)>;

struct RunnerParts {
  SiteSettings site;
  SiteCalls& calls;
  Journal& journal;
  Ledger& ledger;
  RunStop& stop;
  // Every secret of the run (the token, every row's password): the site holds the passwords of every
  // call, and may quote any of them in any reply. None: each call masks its own.
  std::shared_ptr<const SecretMasks> secrets = nullptr;
  // Where every call goes, moved to https once the site redirects a plain http base URL there.
  std::shared_ptr<RunEndpoint> endpoint = nullptr;
  // Told what the operator should know while the run goes on (it does not stop it).
  std::function<void(const Failure&)> notice = [](const Failure&) {};
};

// What becomes of a row whose account the site already holds (its user name, and its e-mail address
// letter case aside): the site refuses such a call, and a lookup tells why. An account of the row's
// user name and another address is another person's: refused, naming its id, whatever is chosen.
enum class ExistingAccounts {
  skip,        // told as exists, with its id, and counted as on the site: the run may still end well
  refuse,      // told as refused, naming its id
  update,      // updated with the row's values that are not empty (core_user_update_users): updated
  updateOnly,  // the same, and nothing is created: every call's user names are looked up first, and a
               // row the site holds no account of is refused
};

struct RunnerOptions {
  std::size_t batch = 25;  // accounts per call
  std::size_t jobs = 4;    // calls in flight
  ExistingAccounts existing = ExistingAccounts::skip;
  bool updatePasswords = false;  // an update sends the row's password too (when it has one)
};

// The reason of a row that a run which only updates refuses, as the site holds no account of it.
inline constexpr std::string_view kNoAccountToUpdate =
    "the site holds no account of this user name, and the run was asked to update accounts only: none was created";

// Sends the accounts `source` gives and tells the ledger each one's standing. A fault that stops the
// run (the journal, the file, a refusal every call would meet) is left in `parts.stop`.
void runAccounts(const RunnerParts& parts, const RunnerOptions& options, const AccountSource& source);
