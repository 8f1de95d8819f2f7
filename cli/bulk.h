#pragma once
// A run of many accounts: the accounts file checked whole, then sent in calls of several accounts,
// a few calls in flight, every call recorded in the journal before it leaves and every outcome after.

#include "bulk/accounts.h"
#include "bulk/intake.h"
#include "bulk/runner.h"
#include "bulk/steps.h"
#include "site/http/fetch.h"
#include "site/http/headers.h"
#include "site/site_client.h"

#include <cstddef>
#include <iosfwd>
#include <string>

// Accounts per call: measured on real Moodle 4.5 and 5.0 sites, where a call costs about 36 ms before
// its first account and 13 ms per account, calls of this size spend under a tenth of their time on
// the call's own cost, while a refused account costs only a few extra calls to isolate.
inline constexpr std::size_t kDefaultBatch = 25;
inline constexpr std::size_t kMostBatch = 500;
// Calls in flight: enough to keep a site busy, few enough not to swamp a production site.
inline constexpr std::size_t kDefaultJobs = 4;
inline constexpr std::size_t kMostJobs = 64;
// The most form fields one call sends. PHP refuses a whole call over its max_input_vars (1000 by
// default, at least 5000 on any site that passed Moodle's install checks).
inline constexpr std::size_t kMostFormFields = 1000;

struct BulkOptions {
  std::string accounts;  // the CSV's path, "-" for standard input
  CsvFormat format;      // its delimiter and character set
  std::string journal;   // empty: defaultJournalPath
  std::size_t batch = kDefaultBatch;
  std::size_t jobs = kDefaultJobs;
  bool checkOnly = false;                              // check the file and send nothing
  ExistingAccounts existing = ExistingAccounts::skip;  // a row whose account the site already holds
  bool updatePasswords = false;                        // an update sends the row's password
  AccountDefaults defaults;                            // what the command line gives every row that leaves it out
  IntakeRules intake;                                  // the role mapping and choices of the memberships
};

struct BulkRun {
  SiteSettings site;
  TrustStore trustStore;
  HeaderSet headers;
  int interruptFd = -1;  // the run's signalfd: a signal stops new calls
  BulkOptions options;
  // The steps of the file's rows (its enrolments, groups, cohorts and roles, resolved to the site's
  // ids), sent after the accounts; empty when the file has none, and the run is the accounts' alone.
  StepSource steps = {};
};

// The whole run: JSON lines on `out`, the progress (on a terminal), faults and the summary on `err`.
// Gives the exit status: 0 when every account of the file exists on the site as its row asks (created
// now or by an earlier run, held by the site before and skipped, or updated) and every step of its
// rows is done, 2 otherwise (a created account not yet suspended too).
int runBulk(const BulkRun& run, std::ostream& out, std::ostream& err);
