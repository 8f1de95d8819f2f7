#include "cli/bulk.h"

#include "bulk/accounts.h"
#include "bulk/journal.h"
#include "bulk/ledger.h"
#include "bulk/runner.h"
#include "bulk/steps_runner.h"
#include "cli/input_names.h"
#include "cli/report.h"
#include "site/http/url.h"
#include "site/request.h"
#include "util/signal_fd.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The standings as JSON lines on standard output, each whole and flushed.
class JsonLines final : public OutcomeSink {
 public:
  explicit JsonLines(std::ostream& out) : out_(out) {}
  bool show(const AccountLine& line) override {
    const std::lock_guard lock(mutex_);
    out_ << jsonLine(line) << '\n' << std::flush;
    return static_cast<bool>(out_);
  }
  bool show(const AccountStepsLine& line) override {
    const std::lock_guard lock(mutex_);
    out_ << jsonLine(line) << '\n' << std::flush;
    return static_cast<bool>(out_);
  }

 private:
  std::ostream& out_;
  std::mutex mutex_;
};

// The most one call's reply may hold, decoded. The site's answers to the calls of a run are small: a
// created account is listed in about 40 bytes, a found one in about 500 (the lookup's 100 at most per
// call: 50 KB), a refusal with the site's debugging on in a few KB. With --jobs calls in flight, the
// replies of the whole run then hold at most --jobs MiB whatever a site sends, 64 MiB at the most jobs,
// where the one-account run allows 64 MiB for its one reply.
constexpr std::size_t kCallReplyBytes = std::size_t{1} << 20;

// Transports over the run's shared connections. A signal does not cut a call in flight: the run stops
// sending and waits for the replies, within the time limits.
class SharedCalls final : public SiteCalls {
 public:
  SharedCalls(const BulkRun& run, SharedConnections& connections, std::size_t replyBytes = kCallReplyBytes)
      : run_(run), connections_(connections), replyBytes_(replyBytes) {}
  std::unique_ptr<Transport> transport() override {
    FetchLimits limits;
    limits.replyBytes = replyBytes_;
    return std::make_unique<Fetcher>(FetchSettings{limits, run_.trustStore, -1}, run_.headers, connections_);
  }

 private:
  const BulkRun& run_;
  SharedConnections& connections_;
  std::size_t replyBytes_;
};

// The most a look-up of the file's names may answer, decoded. The site's cohorts are listed whole in
// one reply: measured on 4.5, 5,000 cohorts with a description of 60 bytes made a reply of 1.0 MB
// (200 bytes a cohort) in 0.4 s, against 0.06 s for none, so 16 MiB holds some 80,000 such cohorts,
// read here in about 0.2 s. The look-ups are made before any account is sent, a few at a time, and
// only ids and names are kept of their replies.
constexpr std::size_t kLookupReplyBytes = std::size_t{16} << 20;

std::string secondsText(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "?";
  const long whole = std::lround(seconds);
  if (whole < 60) return std::to_string(whole) + " s";
  return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
}

std::string countsText(const Counts& counts) {
  return std::to_string(counts.created) + " created, " + std::to_string(counts.skipped) + " skipped, " +
         std::to_string(counts.exists) + " exists, " + std::to_string(counts.updated) + " updated, " +
         std::to_string(counts.refused) + " refused, " + std::to_string(counts.unknown) + " unknown";
}

std::string stepsText(const Counts::Steps& steps) {
  return "steps: " + std::to_string(steps.done) + " done, " + std::to_string(steps.refused) + " refused, " +
         std::to_string(steps.unknown) + " unknown, " + std::to_string(steps.notSent) + " not sent";
}

std::string progressText(const Counts& counts, Clock::time_point start) {
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const std::size_t sent = counts.sent();
  const double rate = elapsed > 0 ? static_cast<double>(sent) / elapsed : 0;
  const std::size_t left = counts.total > counts.done() ? counts.total - counts.done() : 0;
  return std::to_string(counts.done()) + "/" + std::to_string(counts.total) + " accounts: " + countsText(counts) +
         (counts.steps.all() > 0 ? "; " + stepsText(counts.steps) : std::string()) + "; " +
         std::to_string(static_cast<long>(rate)) + "/s; " +
         (rate > 0 ? secondsText(static_cast<double>(left) / rate) : std::string("?")) + " left";
}

// Watches the run's signalfd (a signal stops new calls) and redraws the progress line on a terminal,
// a few times a second, until the run ends.
class Monitor {
 public:
  Monitor(int interruptFd, const Ledger& ledger, RunStop& stop, std::ostream& err, Clock::time_point start)
      : thread_([this, interruptFd, &ledger, &stop, &err, start] { watch(interruptFd, ledger, stop, err, start); }) {}
  ~Monitor() { end(); }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void end() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void watch(int fd, const Ledger& ledger, RunStop& stop, std::ostream& err, Clock::time_point start) {
    const bool terminal = isatty(STDERR_FILENO) == 1;
    bool drawn = false;
    while (!done_) {
      pollfd watched{fd, POLLIN, 0};
      const int ready = fd >= 0 ? poll(&watched, 1, 250) : (usleep(250000), 0);
      if (ready > 0 && takeSignal(fd) && !stop.stopping()) stop.interrupt();
      const Counts counts = ledger.counts();
      if (terminal && counts.total > 0 && !done_) {
        err << "\r\x1b[K" << progressText(counts, start) << std::flush;
        drawn = true;
      }
    }
    if (drawn) err << "\r\x1b[K" << std::flush;
  }

  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::string faultLine(const RowFault& fault) {
  return reportText(Failure{fault.row == 0 ? fault.text : "row " + std::to_string(fault.row) + ": " + fault.text, {}});
}

// Refuses a --batch whose calls would pass the form fields a site takes.
std::optional<Failure> tooManyFields(std::size_t batch, const CheckReport& checked, bool defaults) {
  const std::size_t perAccount = checked.formFields;
  if (perAccount == 0) return std::nullopt;
  const std::size_t most = (kMostFormFields - 3) / perAccount;
  if (batch <= most) return std::nullopt;
  return Failure{"--batch " + std::to_string(batch) + " with " + std::to_string(checked.columns) + " columns" +
                     (defaults ? " and the defaults given" : "") + " makes calls of up to " +
                     std::to_string(batch * perAccount + 3) + " form fields: use --batch " + std::to_string(most) +
                     " or less",
                 {"A site refuses a whole call over PHP's max_input_vars; calls stay below " +
                  std::to_string(kMostFormFields) + " fields."}};
}

// The file checked whole before anything is sent; gives the check's report, or the exit status of a
// run that ends there.
std::variant<CheckReport, int> checkFile(const BulkRun& run, const AccountsInput& input, IntakeNames& names,
                                         std::ostream& err) {
  bool interrupted = false;
  CheckReport checked = checkAccounts(
      input, run.options.defaults, membershipCheck(run.options.intake, names),
      [&](const RowFault& fault) { err << faultLine(fault); },
      [&] { return interrupted = interrupted || takeSignal(run.interruptFd).has_value(); });
  // A signal that ended a wait for input is still there to be taken.
  interrupted = interrupted || checked.interrupted;
  if (interrupted) {
    err << "summary: stopped by a signal during the check: nothing was sent\n" << std::flush;
    return kFailedStatus;
  }
  if (checked.faults > 0) {
    err << "summary: " << checked.accounts << " accounts, " << checked.faults
        << (checked.faults == 1 ? " fault" : " faults") << ": nothing was sent\n"
        << std::flush;
    return kFailedStatus;
  }
  if (run.options.checkOnly) {
    err << "summary: " << checked.accounts << " accounts checked: no faults\n" << std::flush;
    return 0;
  }
  if (const std::optional<Failure> fault = tooManyFields(run.options.batch, checked, !run.options.defaults.empty())) {
    err << reportText(*fault) << std::flush;
    return kFailedStatus;
  }
  return checked;
}

// `steps`: the file has steps, which the summary counts after its accounts.
void printSummary(const Ledger& ledger, const RunStop& stop, const std::string& journalPath, bool steps,
                  std::ostream& err, Clock::time_point start) {
  const Counts counts = ledger.counts();
  const std::size_t notSent =
      counts.total - std::min(counts.total, counts.created + counts.skipped + counts.exists + counts.updated +
                                                counts.refused + counts.unknown);
  if (const std::optional<Failure> failure = stop.failure()) err << reportText(*failure);
  if (ledger.outputFailed())
    err << reportText(Failure{
        "The outcomes could not be written to standard output; the journal " + journalPath + " holds them", {}});
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  err << "summary: " << counts.total << " accounts: " << countsText(counts) << ", " << notSent << " not sent";
  if (stop.interrupted()) err << " (stopped by a signal)";
  // Created, and the suspension their rows ask for not yet made: the next run makes it.
  if (counts.notSuspended > 0) err << ", " << counts.notSuspended << " not yet suspended";
  if (steps) err << "; " << stepsText(counts.steps);
  err << "; " << static_cast<long>(elapsed > 0 ? static_cast<double>(counts.sent()) / elapsed : 0) << " accounts/s in "
      << secondsText(elapsed) << "\n"
      << std::flush;
}

// The run's journal, bound to the run's site. The journal an earlier version made by default beside
// the accounts file names no site: it is not taken up in silence, for it may hold another site's.
Result<std::unique_ptr<Journal>> openBoundJournal(const BulkRun& run, const std::string& path) {
  const std::string base = normalizeBaseUrl(run.site.baseUrl);
  if (std::optional<Failure> unusable =
          unusableRequest(parseUrl(base), parseUrl(endpointUrl(base)), run.site.token, kCommandLineNames)) {
    return std::unexpected(std::move(*unusable));
  }
  const Result<std::string> site = siteOfJournal(run.site.baseUrl);
  if (!site) return std::unexpected(site.error());
  const std::string legacy = run.options.accounts + ".journal";
  if (run.options.journal.empty() && access(legacy.c_str(), F_OK) == 0 && access(path.c_str(), F_OK) != 0) {
    return fail(
        "the journal " + legacy + " of an earlier version is beside the accounts file: nothing was sent",
        {"Journals are now one per site, named " + path + " for this one. If " + legacy + " was made against " + *site +
         ", rename it to that name and run again (the run then asks for "
         "one more line in it); otherwise move it away, or give a journal with --journal."});
  }
  Result<std::unique_ptr<Journal>> journal = Journal::open(path, kCommandLineNames);
  if (!journal) return journal;
  if (Result<void> bound = (*journal)->bind(*site); !bound) return std::unexpected(bound.error());
  return journal;
}

// The file's names resolved to the site's ids before anything of it is sent; gives the exit status of a
// run that ends there. What the run made (groups, cohorts) is told on `err`.
std::variant<Resolution, int> resolveFile(const BulkRun& run, const AccountsInput& input, const CheckReport& checked,
                                          const IntakeNames& names, std::shared_ptr<const SecretMasks> masks,
                                          std::shared_ptr<RunEndpoint> endpoint, std::ostream& err) {
  SharedConnections connections(run.options.jobs);
  SharedCalls calls(run, connections, kLookupReplyBytes);
  // A signal stops the look-ups between calls; the run then ends with nothing sent.
  bool interrupted = false;
  const std::unique_ptr<IntakeSite> site =
      siteIntake(run.site, calls, run.options.jobs, std::move(masks), std::move(endpoint),
                 [&] { return interrupted = interrupted || takeSignal(run.interruptFd).has_value(); });
  Result<Resolution> resolution = resolveNames(names, run.options.intake, *site);
  for (const std::string& made : resolution ? resolution->made : std::vector<std::string>{}) {
    err << warningText("made " + made + ", which the file names and the site lacked") << std::flush;
  }
  if (interrupted || takeSignal(run.interruptFd)) {
    err << "summary: stopped by a signal during the look-ups: nothing was sent\n" << std::flush;
    return kFailedStatus;
  }
  if (!resolution) {
    err << reportText(resolution.error()) << "summary: the names of the file could not be looked up: nothing was sent\n"
        << std::flush;
    return kFailedStatus;
  }
  if (resolution->complete()) return std::move(*resolution);
  const Result<std::size_t> told =
      reportUnresolved(input, checked, *resolution, [&](const RowFault& fault) { err << faultLine(fault); });
  if (!told) {
    err << reportText(told.error()) << std::flush;
    return kFailedStatus;
  }
  err << "summary: " << checked.accounts << " accounts, " << *told << (*told == 1 ? " cell names" : " cells name")
      << " what the site does not hold: nothing was sent\n"
      << std::flush;
  return kFailedStatus;
}

}  // namespace

// The run's accounts input, or the exit status of a run that cannot read it.
std::variant<AccountsInput, int> openInput(const BulkRun& run, std::ostream& err) {
  const BulkOptions& options = run.options;
  struct stat info {};
  if (options.accounts != "-" && options.journal.empty() && !options.checkOnly &&
      stat(options.accounts.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    // Its path names no file that a later run could find again beside its journal.
    err << reportText(Failure{"the accounts file " + options.accounts +
                                  " can be read only once (a pipe or a FIFO): it is held in memory, and needs "
                                  "--journal PATH, as standard input does",
                              {}})
        << std::flush;
    return kFailedStatus;
  }
  Result<AccountsInput> input =
      AccountsInput::open(options.accounts, options.checkOnly ? 1 : 2, run.interruptFd, options.format);
  if (!input) {
    err << reportText(input.error()) << std::flush;
    return kFailedStatus;
  }
  if (input->interrupted()) {
    err << "summary: stopped by a signal while the accounts were read: nothing was sent\n" << std::flush;
    return kFailedStatus;
  }
  return std::move(*input);
}

int runBulk(const BulkRun& run, std::ostream& out, std::ostream& err) {
  const Clock::time_point start = Clock::now();
  const BulkOptions& options = run.options;
  std::variant<AccountsInput, int> opened = openInput(run, err);
  if (const int* status = std::get_if<int>(&opened)) return *status;
  const AccountsInput* input = &std::get<AccountsInput>(opened);
  IntakeNames names;
  std::variant<CheckReport, int> checked = checkFile(run, *input, names, err);
  if (const int* status = std::get_if<int>(&checked)) return *status;
  const std::string journalPath =
      options.journal.empty() ? defaultJournalPath(options.accounts, run.site.baseUrl) : options.journal;
  Result<std::unique_ptr<Journal>> journal = openBoundJournal(run, journalPath);
  if (!journal) {
    err << reportText(journal.error()) << std::flush;
    return kFailedStatus;
  }
  const CheckReport& report = std::get<CheckReport>(checked);
  const auto endpoint = std::make_shared<RunEndpoint>(run.site.baseUrl);
  const std::shared_ptr<const SecretMasks> masks = runSecretMasks(run.site, report.passwords);
  // Every name of the file is the site's before any account is sent: a name that is not stops the file.
  std::optional<StepSource> steps;
  if (report.withMemberships > 0) {
    std::variant<Resolution, int> resolution = resolveFile(run, *input, report, names, masks, endpoint, err);
    if (const int* status = std::get_if<int>(&resolution)) return *status;
    steps = makeStepSource(*input, report, options.intake, std::move(std::get<Resolution>(resolution)));
  }
  JsonLines lines(out);
  RunStop stop;
  Ledger ledger(**journal, lines, stop, report.accounts);
  // The steps of the file's rows, resolved from its membership columns (or handed in with the run).
  const StepSource rowSteps = steps ? *steps : run.steps;
  // The steps go to the accounts the journal holds once they are settled; each account's line of steps
  // repeats its standing.
  if (rowSteps) {
    (*journal)->keepCurrent();
    ledger.keepStandings();
  }
  Monitor monitor(run.interruptFd, ledger, stop, err, start);
  SharedConnections connections(options.jobs);
  SharedCalls calls(run, connections);
  // Shown once the progress line is gone, before the summary.
  std::mutex noticesMutex;
  std::vector<Failure> notices;
  const auto notice = [&](const Failure& why) {
    const std::lock_guard lock(noticesMutex);
    notices.push_back(why);
  };
  const RunnerParts parts{run.site, calls, **journal, ledger, stop, masks, endpoint, notice};
  runAccounts(parts, RunnerOptions{options.batch, options.jobs, options.existing, options.updatePasswords},
              [&](const AccountSink& account) { return readAccounts(*input, report, account); });
  // The steps go once the accounts are settled: each to an account the journal now holds with its id.
  if (rowSteps) runSteps(parts, StepsOptions{options.jobs}, rowSteps);
  monitor.end();
  for (const Failure& why : notices) err << warningText(why) << std::flush;
  // Once, for the run: the calls that left before the site's redirect was known crossed in the clear.
  if (const std::string secured = endpoint->securedAt(); !secured.empty()) {
    err << warningText(sentInClearWarning(secured)) << std::flush;
  }
  printSummary(ledger, stop, journalPath, static_cast<bool>(rowSteps), err, start);
  const Counts counts = ledger.counts();
  const bool allExist =
      counts.created + counts.skipped + counts.exists + counts.updated == counts.total && counts.notSuspended == 0;
  const bool allSteps = counts.steps.all() == counts.steps.done;
  return allExist && allSteps && !ledger.outputFailed() ? 0 : kFailedStatus;
}
