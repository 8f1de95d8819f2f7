#include "cli/bulk.h"

#include "cli/accounts.h"
#include "cli/journal.h"
#include "cli/report.h"
#include "site/batch.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <unordered_map>
#include <utility>
#include <memory>
#include <vector>

namespace {

constexpr int kFailed = 2;
using Clock = std::chrono::steady_clock;

// A call's accounts, each with its row in the file.
struct Call {
  std::vector<std::size_t> rows;
  std::vector<AccountDetails> accounts;
};

// An account whose call's reply was lost, kept until it is looked up.
struct Unsettled {
  std::size_t row = 0;
  AccountDetails account;
  Failure why;
};

// Calls waiting for a free worker: at most as many as there are workers, so that the file is read
// only as fast as it is sent.
class CallQueue {
 public:
  explicit CallQueue(std::size_t capacity) : capacity_(capacity) {}
  // False when the queue was stopped and the call not taken.
  bool push(Call call) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || calls_.size() < capacity_; });
    if (stopped_) return false;
    calls_.push_back(std::move(call));
    changed_.notify_all();
    return true;
  }
  std::optional<Call> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || closed_ || !calls_.empty(); });
    if (stopped_ || calls_.empty()) return std::nullopt;
    Call call = std::move(calls_.front());
    calls_.pop_front();
    changed_.notify_all();
    return call;
  }
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  // Ends the run's sending: what waits is not sent. Gives how many accounts were waiting.
  std::size_t stop() {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    std::size_t waiting = 0;
    for (const Call& call : calls_) waiting += call.accounts.size();
    calls_.clear();
    changed_.notify_all();
    return waiting;
  }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Call> calls_;
  bool closed_ = false, stopped_ = false;
};

struct Counts {
  std::atomic<std::size_t> created{0}, skipped{0}, refused{0}, unknown{0}, notSent{0};
  std::size_t total = 0;
  std::size_t done() const { return created + skipped + refused + unknown + notSent; }
};

// Everything the threads of a run share.
class RunState {
 public:
  RunState(std::ostream& out, Journal& journal) : out_(out), journal_(journal) {}

  Counts counts;
  CallQueue* queue = nullptr;
  std::shared_ptr<const SecretMasks> secrets;  // every secret of the run, masked in whatever any reply says

  bool stopping() const { return stop_.load(); }
  // Stops new calls, for `why` (none: a signal); the first reason is kept.
  void stop(std::optional<Failure> why) {
    {
      const std::lock_guard lock(mutex_);
      if (!failure_) {
        if (why) {
          failure_ = std::move(why);
        } else {
          interrupted_ = true;
        }
      }
    }
    stop_ = true;
    if (queue != nullptr) counts.notSent += queue->stop();
  }
  std::optional<Failure> failure() const {
    const std::lock_guard lock(mutex_);
    return failure_;
  }
  bool interrupted() const {
    const std::lock_guard lock(mutex_);
    return interrupted_;
  }
  Journal& journal() { return journal_; }

  // One JSON line on standard output, whole, flushed.
  void print(const std::string& line) {
    const std::lock_guard lock(outMutex_);
    out_ << line << '\n' << std::flush;
    if (!out_ && !outFailed_) {
      outFailed_ = true;
      // The journal keeps what could not be shown; no more calls are sent into a closed output.
      stop_ = true;
    }
  }
  bool outputFailed() const {
    const std::lock_guard lock(outMutex_);
    return outFailed_;
  }

  void holdUnsettled(Unsettled account) {
    const std::lock_guard lock(mutex_);
    unsettled_.push_back(std::move(account));
  }
  std::vector<Unsettled> takeUnsettled() {
    const std::lock_guard lock(mutex_);
    return std::exchange(unsettled_, {});
  }
  // Accounts a lookup found absent: the site may still have been running the call that held them
  // (a call whose reply was lost, or whose process was killed, runs on in the site), so a refusal of
  // one sent again is looked at twice.
  void lookedUpAbsent(const std::string& username, bool earlierRun) {
    const std::lock_guard lock(mutex_);
    absent_[username] = earlierRun;
  }
  // A refusal of an account found absent, held for a second look.
  void holdRefusal(Unsettled account) {
    const std::lock_guard lock(mutex_);
    refusedAfterAbsent_.push_back(std::move(account));
  }
  std::vector<Unsettled> takeRefusedAfterAbsent() {
    const std::lock_guard lock(mutex_);
    return std::exchange(refusedAfterAbsent_, {});
  }
  bool foundAbsent(const std::string& username) const {
    const std::lock_guard lock(mutex_);
    return absent_.contains(username);
  }
  bool absentInEarlierRun(const std::string& username) const {
    const std::lock_guard lock(mutex_);
    const auto found = absent_.find(username);
    return found != absent_.end() && found->second;
  }
  void sawCreated(const std::string& username) {
    const std::lock_guard lock(mutex_);
    if (createdName_.empty()) createdName_ = username;
  }
  std::string createdName() const {
    const std::lock_guard lock(mutex_);
    return createdName_;
  }

 private:
  std::ostream& out_;
  Journal& journal_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_, outMutex_;
  std::optional<Failure> failure_;
  bool interrupted_ = false;
  bool outFailed_ = false;
  std::vector<Unsettled> unsettled_;
  std::unordered_map<std::string, bool> absent_;  // user name -> found absent for an earlier run
  std::vector<Unsettled> refusedAfterAbsent_;
  std::string createdName_;
};

std::string hintsJson(const std::vector<std::string>& hints) {
  std::string json = "[";
  for (std::size_t i = 0; i < hints.size(); ++i) json += (i > 0 ? "," : "") + jsonString(hints[i]);
  return json + "]";
}

std::string outcomeLine(std::size_t row, std::string_view username, std::string_view outcome, std::int64_t id,
                        const Failure* why) {
  std::string line = "{\"row\":" + std::to_string(row) + ",\"username\":" + jsonString(username) + ",\"outcome\":\"" +
                     std::string(outcome) + "\"";
  if (id != 0) line += ",\"id\":" + std::to_string(id);
  if (why != nullptr) line += ",\"reason\":" + jsonString(why->text) + ",\"hints\":" + hintsJson(why->hints);
  return line + "}";
}

// The outcomes of one call, recorded in the journal together and then printed.
class CallRecorder {
 public:
  CallRecorder(RunState& state, const Call& call) : state_(state), call_(call) {}
  ~CallRecorder() { flush(); }
  CallRecorder(const CallRecorder&) = delete;
  CallRecorder& operator=(const CallRecorder&) = delete;

  BatchHooks hooks() {
    BatchHooks hooks;
    hooks.sending = [this](std::span<const std::size_t> indexes) {
      flush();
      std::vector<std::string_view> names;
      names.reserve(indexes.size());
      for (const std::size_t i : indexes) names.emplace_back(call_.accounts[i].username);
      const Result<void> recorded = state_.journal().sending(names);
      if (!recorded) state_.stop(recorded.error());
      return recorded.has_value();
    };
    hooks.settled = [this](const AccountResult& result) { pending_.push_back(result); };
    hooks.stopping = [this] { return state_.stopping(); };
    return hooks;
  }

  // Why the call's accounts not yet settled by the site were refused without being sent (the run
  // stopped, or the site refused every call alike).
  void runStopped(const std::optional<Failure>& why) { stopped_ = why; }

  // Records the outcomes known so far, then prints them: standard output never says more than the
  // journal.
  void flush() {
    // A refusal of an account a lookup found absent is not final: the call whose reply was lost may
    // still have been running in the site and making it. Only the site's own refusal, which waits for
    // that call to end, is looked at again (held), and the journal keeps the account unknown until
    // then, so that a run stopped first looks it up again instead of sending it into the same refusal.
    // Refused without being run (the run stopped), it stays unknown, to be looked up by the next run.
    std::vector<bool> held(pending_.size(), false);
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      AccountResult& result = pending_[i];
      if (result.outcome != Outcome::refused || !state_.foundAbsent(call_.accounts[result.index].username)) continue;
      if (stopped_ && result.why.text == stopped_->text) {
        result.outcome = Outcome::unknown;
        result.why.hints.emplace_back(
            "A lookup had not found the account, but the call whose reply was lost may still have been running "
            "in the site, and it was not sent again: it is looked up again by the next run.");
      } else {
        held[i] = true;
      }
    }
    std::vector<Journal::Settlement> settlements;
    settlements.reserve(pending_.size());
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      const AccountResult& result = pending_[i];
      settlements.push_back({call_.accounts[result.index].username, held[i] ? Outcome::unknown : result.outcome,
                             result.id, result.why.text});
    }
    if (const Result<void> recorded = state_.journal().settled(settlements); !recorded) state_.stop(recorded.error());
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      AccountResult& result = pending_[i];
      const AccountDetails& account = call_.accounts[result.index];
      const std::size_t row = call_.rows[result.index];
      switch (result.outcome) {
        case Outcome::created:
          ++state_.counts.created;
          state_.sawCreated(account.username);
          state_.print(outcomeLine(row, account.username, "created", result.id, nullptr));
          break;
        case Outcome::refused:
          if (held[i]) {
            state_.holdRefusal({row, account, result.why});
            break;
          }
          ++state_.counts.refused;
          state_.print(outcomeLine(row, account.username, "refused", 0, &result.why));
          break;
        case Outcome::unknown:
          // Printed once it is looked up, or known to stay unknown.
          state_.holdUnsettled({row, account, std::move(result.why)});
          break;
      }
    }
    pending_.clear();
  }

 private:
  RunState& state_;
  const Call& call_;
  std::vector<AccountResult> pending_;
  std::optional<Failure> stopped_;
};

// A client of the run's site over the run's shared connections. A signal does not cut a call in
// flight: the run stops sending and waits for the replies, within the time limits.
struct RunClient {
  RunClient(const BulkRun& run, SharedConnections& connections, const RunState& state)
      : fetcher(FetchSettings{FetchLimits{}, run.trustStore, -1}, run.headers, connections),
        client(run.site, fetcher, state.secrets) {}
  Fetcher fetcher;
  BatchClient client;
};

void sendCall(const BatchClient& client, RunState& state, const Call& call) {
  CallRecorder recorder(state, call);
  const BatchOutcome outcome = client.create(call.accounts, recorder.hooks());
  recorder.runStopped(outcome.runStopped);
  recorder.flush();
  if (outcome.runStopped && !state.stopping()) state.stop(*outcome.runStopped);
}

void worker(const BulkRun& run, SharedConnections& connections, RunState& state, CallQueue& queue) {
  // The workers' calls share the run's connections: streams of one HTTP/2 connection where the site
  // offers it, kept-alive connections otherwise.
  RunClient session(run, connections, state);
  const BatchClient& client = session.client;
  while (std::optional<Call> call = queue.pop()) sendCall(client, state, *call);
}

std::string durationText(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "?";
  const long whole = std::lround(seconds);
  if (whole < 60) return std::to_string(whole) + " s";
  return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
}

std::string countsText(const Counts& counts) {
  return std::to_string(counts.created) + " created, " + std::to_string(counts.skipped) + " skipped, " +
         std::to_string(counts.refused) + " refused, " + std::to_string(counts.unknown) + " unknown";
}

std::string progressText(const Counts& counts, Clock::time_point start) {
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const std::size_t sent = counts.created + counts.refused + counts.unknown;
  const double rate = elapsed > 0 ? static_cast<double>(sent) / elapsed : 0;
  const std::size_t left = counts.total > counts.done() ? counts.total - counts.done() : 0;
  return std::to_string(counts.done()) + "/" + std::to_string(counts.total) + " accounts: " + countsText(counts) +
         "; " + std::to_string(static_cast<long>(rate)) + "/s; " +
         (rate > 0 ? durationText(static_cast<double>(left) / rate) : std::string("?")) + " left";
}

// Watches the run's signalfd (a signal stops new calls) and redraws the progress line on a terminal,
// a few times a second, until the run ends.
class Monitor {
 public:
  Monitor(const BulkRun& run, RunState& state, std::ostream& err, Clock::time_point start)
      : thread_([this, &run, &state, &err, start] { watch(run.interruptFd, state, err, start); }) {}
  ~Monitor() { end(); }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void end() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void watch(int fd, RunState& state, std::ostream& err, Clock::time_point start) {
    const bool terminal = isatty(STDERR_FILENO) == 1;
    bool drawn = false;
    while (!done_) {
      pollfd watched{fd, POLLIN, 0};
      const int ready = fd >= 0 ? poll(&watched, 1, 250) : (usleep(250000), 0);
      if (ready > 0 && (watched.revents & POLLIN) != 0) {
        signalfd_siginfo info{};
        if (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) && !state.stopping())
          state.stop(std::nullopt);
      }
      if (terminal && state.counts.total > 0 && !done_) {
        err << "\r\x1b[K" << progressText(state.counts, start) << std::flush;
        drawn = true;
      }
    }
    if (drawn) err << "\r\x1b[K" << std::flush;
  }

  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Whether a signal waits on the run's signalfd (it is taken).
bool signalArrived(int fd) {
  if (fd < 0) return false;
  pollfd watched{fd, POLLIN, 0};
  if (poll(&watched, 1, 0) <= 0) return false;
  signalfd_siginfo info{};
  return read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}

std::string faultLine(const RowFault& fault) {
  return reportText(Failure{fault.row == 0 ? fault.text : "row " + std::to_string(fault.row) + ": " + fault.text, {}});
}

// The accounts the journal leaves unsure, looked up before anything is sent: found ones become
// created, absent ones are sent again. Gives why they could not be looked up, when they could not.
// An absent one is not recorded as such: the call that held it may still have been running in the
// site, and only a refusal held for a second look (this run's) copes with that. A run that stops
// before sending it leaves it unknown in the journal, to be looked up again, never sent blindly.
std::optional<Failure> settleEarlier(const BulkRun& run, SharedConnections& connections, Journal& journal,
                                     RunState& state, std::unordered_map<std::string, JournalEntry>& known) {
  std::vector<std::string> unsure;
  for (const auto& [name, entry] : known) {
    if (entry.state == JournalState::unknown) unsure.push_back(name);
  }
  if (unsure.empty()) return std::nullopt;
  RunClient session(run, connections, state);
  const BatchClient& client = session.client;
  const Result<LookupOutcome> found = client.lookup(unsure, journal.createdName());
  if (!found) return found.error();
  for (std::size_t i = 0; i < unsure.size(); ++i) {
    const std::optional<std::int64_t> id = found->ids[i];
    if (id) {
      if (const Result<void> recorded = journal.settled(unsure[i], Outcome::created, *id, ""); !recorded) {
        return recorded.error();
      }
      known[unsure[i]] = {JournalState::created, *id};
    } else {
      state.lookedUpAbsent(unsure[i], true);
      known.erase(unsure[i]);
    }
  }
  return std::nullopt;
}

// Accounts found absent, sent again and refused: the call that held them before may have been still
// running in the site when they were looked up, so they are looked up once more, now that the site
// has refused them (it waited for that call to end to do so). Found ones existed all along. A refusal
// stands only when this lookup can be trusted to find them: one that fails, or that no account known
// to exist vouches for (a token whose user may not read accounts finds none), leaves them unknown,
// for the site may have refused them as taken by the call whose reply was lost.
void lookAgain(const BulkRun& run, SharedConnections& connections, RunState& state) {
  std::vector<Unsettled> refused = state.takeRefusedAfterAbsent();
  if (refused.empty()) return;
  std::vector<std::string> names;
  names.reserve(refused.size());
  for (const Unsettled& account : refused) names.push_back(account.account.username);
  RunClient session(run, connections, state);
  const BatchClient& client = session.client;
  const std::string witness = state.createdName();
  const Result<LookupOutcome> found = client.lookup(names, witness);
  for (std::size_t i = 0; i < refused.size(); ++i) {
    const std::optional<std::int64_t>* foundId = found ? &found->ids[i] : nullptr;
    const std::string& name = names[i];
    if (foundId != nullptr && !foundId->has_value() && !witness.empty()) {
      if (const Result<void> recorded = state.journal().settled(name, Outcome::refused, 0, refused[i].why.text);
          !recorded) {
        state.stop(recorded.error());
      }
      ++state.counts.refused;
      state.print(outcomeLine(refused[i].row, name, "refused", 0, &refused[i].why));
      continue;
    }
    if (foundId == nullptr || !foundId->has_value()) {
      Failure why{
          "The site refused the account when it was sent again after a lookup did not find it, and no "
          "lookup that can be trusted followed: the call whose reply was lost may have created it (" +
              refused[i].why.text + ")",
          {}};
      if (found) {
        why.hints.emplace_back(
            "No account of this run or of the journal is known to exist to check the lookup against; a token "
            "whose user lacks moodle/user:viewdetails and moodle/user:viewalldetails finds no account.");
      } else {
        why.hints.push_back(found.error().text);
        why.hints.insert(why.hints.end(), found.error().hints.begin(), found.error().hints.end());
      }
      // With this reason, for the next run to look it up.
      if (const Result<void> recorded = state.journal().settled(name, Outcome::unknown, 0, why.text); !recorded) {
        state.stop(recorded.error());
      }
      ++state.counts.unknown;
      state.print(outcomeLine(refused[i].row, name, "unknown", 0, &why));
      continue;
    }
    const std::int64_t id = **foundId;
    if (const Result<void> recorded = state.journal().settled(name, Outcome::created, id, ""); !recorded) {
      state.stop(recorded.error());
    }
    const bool earlier = state.absentInEarlierRun(name);
    ++(earlier ? state.counts.skipped : state.counts.created);
    state.print(outcomeLine(refused[i].row, name, earlier ? "skipped" : "created", id, nullptr));
  }
}

// The accounts whose reply was lost in this run: looked up, the found ones printed as created, the
// absent ones sent again once; the rest stay unknown.
void settleLost(const BulkRun& run, SharedConnections& connections, RunState& state) {
  std::vector<Unsettled> lost = state.takeUnsettled();
  if (lost.empty()) return;
  const auto printUnknown = [&](const std::vector<Unsettled>& accounts, const std::optional<Failure>& lookupFault) {
    for (const Unsettled& account : accounts) {
      Failure why = account.why;
      if (lookupFault) {
        why.hints.push_back(lookupFault->text);
        why.hints.insert(why.hints.end(), lookupFault->hints.begin(), lookupFault->hints.end());
      }
      ++state.counts.unknown;
      state.print(outcomeLine(account.row, account.account.username, "unknown", 0, &why));
    }
  };
  if (state.stopping()) return printUnknown(lost, std::nullopt);
  RunClient session(run, connections, state);
  const BatchClient& client = session.client;
  std::vector<std::string> names;
  names.reserve(lost.size());
  for (const Unsettled& account : lost) names.push_back(account.account.username);
  const Result<LookupOutcome> found = client.lookup(names, state.createdName());
  if (!found) return printUnknown(lost, found.error());
  std::vector<Unsettled> absent;
  for (std::size_t i = 0; i < lost.size(); ++i) {
    Unsettled& account = lost[i];
    const std::string& name = account.account.username;
    if (const std::optional<std::int64_t> id = found->ids[i]) {
      if (const Result<void> recorded = state.journal().settled(name, Outcome::created, *id, ""); !recorded) {
        state.stop(recorded.error());
      }
      ++state.counts.created;
      state.print(outcomeLine(account.row, name, "created", *id, nullptr));
      continue;
    }
    // Not recorded as absent, as in settleEarlier: unsent, it stays unknown for the next run.
    state.lookedUpAbsent(name, false);
    absent.push_back(std::move(account));
  }
  std::size_t start = 0;
  for (; start < absent.size() && !state.stopping(); start += run.options.batch) {
    Call call;
    for (std::size_t i = start; i < std::min(absent.size(), start + run.options.batch); ++i) {
      call.rows.push_back(absent[i].row);
      call.accounts.push_back(absent[i].account);
    }
    sendCall(client, state, call);
  }
  // Lost a second time: they stay unknown, for the next run to look up.
  std::vector<Unsettled> unknown = state.takeUnsettled();
  // Found absent but not sent again, the run having stopped: sent once, they may exist all the same.
  for (std::size_t i = start; i < absent.size(); ++i) {
    absent[i].why.hints.emplace_back(
        "A lookup did not find the account, but the run stopped before it was sent again: the next run looks "
        "it up again.");
    unknown.push_back(std::move(absent[i]));
  }
  printUnknown(unknown, std::nullopt);
}

}  // namespace

int runBulk(const BulkRun& run, std::ostream& out, std::ostream& err) {
  const Clock::time_point start = Clock::now();
  const BulkOptions& options = run.options;
  const Result<AccountsInput> input = AccountsInput::open(options.accounts, options.checkOnly ? 1 : 2);
  if (!input) {
    err << reportText(input.error()) << std::flush;
    return kFailed;
  }
  bool interrupted = false;
  const CheckReport checked = checkAccounts(
      *input, [&](const RowFault& fault) { err << faultLine(fault); },
      [&] { return interrupted = interrupted || signalArrived(run.interruptFd); });
  if (interrupted) {
    err << "summary: stopped by a signal during the check: nothing was sent\n" << std::flush;
    return kFailed;
  }
  if (checked.faults > 0) {
    err << "summary: " << checked.accounts << " accounts, " << checked.faults
        << (checked.faults == 1 ? " fault" : " faults") << ": nothing was sent\n"
        << std::flush;
    return kFailed;
  }
  if (options.checkOnly) {
    err << "summary: " << checked.accounts << " accounts checked: no faults\n" << std::flush;
    return 0;
  }
  if (checked.columns > 0) {
    // Each column is a form field of each account, with one more for a password the site generates.
    const std::size_t perAccount = checked.columns + 1;
    const std::size_t most = (kMostFormFields - 3) / perAccount;
    if (options.batch > most) {
      err << reportText(Failure{"--batch " + std::to_string(options.batch) + " with " +
                                    std::to_string(checked.columns) + " columns makes calls of up to " +
                                    std::to_string(options.batch * perAccount + 3) + " form fields: use --batch " +
                                    std::to_string(most) + " or less",
                                {"A site refuses a whole call over PHP's max_input_vars; calls stay below " +
                                 std::to_string(kMostFormFields) + " fields."}})
          << std::flush;
      return kFailed;
    }
  }
  const std::string journalPath = options.journal.empty() ? options.accounts + ".journal" : options.journal;
  Result<std::unique_ptr<Journal>> journal = Journal::open(journalPath);
  if (!journal) {
    err << reportText(journal.error()) << std::flush;
    return kFailed;
  }
  RunState state(out, **journal);
  state.counts.total = checked.accounts;
  state.secrets = runSecretMasks(run.site, checked.passwords);
  if (!(*journal)->createdName().empty()) state.sawCreated((*journal)->createdName());
  Monitor monitor(run, state, err, start);

  SharedConnections connections(options.jobs);
  std::unordered_map<std::string, JournalEntry> known = (*journal)->accounts();
  const std::optional<Failure> lookupFault = settleEarlier(run, connections, **journal, state, known);

  CallQueue queue(options.jobs);
  state.queue = &queue;
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < options.jobs; ++i) workers.emplace_back([&] { worker(run, connections, state, queue); });
  Call call;
  const auto dispatch = [&] {
    if (call.accounts.empty()) return;
    const std::size_t size = call.accounts.size();
    if (!queue.push(std::exchange(call, Call{}))) state.counts.notSent += size;
  };
  Result<void> read = readAccounts(*input, [&](std::size_t row, AccountDetails& account) {
    if (state.stopping()) return false;
    if (const auto entry = known.find(account.username); entry != known.end()) {
      if (entry->second.state == JournalState::created) {
        ++state.counts.skipped;
        state.print(outcomeLine(row, account.username, "skipped", entry->second.id, nullptr));
      } else {
        Failure why{"An earlier run sent this account and its outcome is not known: the site may have created it",
                    lookupFault ? std::vector<std::string>{lookupFault->text} : std::vector<std::string>{}};
        if (lookupFault) why.hints.insert(why.hints.end(), lookupFault->hints.begin(), lookupFault->hints.end());
        ++state.counts.unknown;
        state.print(outcomeLine(row, account.username, "unknown", 0, &why));
      }
      return true;
    }
    call.rows.push_back(row);
    call.accounts.push_back(std::move(account));
    if (call.accounts.size() == options.batch) dispatch();
    return true;
  });
  if (!state.stopping()) dispatch();
  queue.close();
  for (std::thread& thread : workers) thread.join();
  if (!read) state.stop(read.error());
  settleLost(run, connections, state);
  lookAgain(run, connections, state);
  monitor.end();

  const Counts& counts = state.counts;
  const std::size_t notSent =
      counts.total - std::min(counts.total, counts.created + counts.skipped + counts.refused + counts.unknown);
  if (const std::optional<Failure> failure = state.failure()) err << reportText(*failure);
  if (state.outputFailed())
    err << reportText(Failure{
        "The outcomes could not be written to standard output; the journal " + journalPath + " holds them", {}});
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const std::size_t sent = counts.created + counts.refused + counts.unknown;
  err << "summary: " << counts.total << " accounts: " << countsText(counts) << ", " << notSent << " not sent";
  if (state.interrupted()) err << " (stopped by a signal)";
  err << "; " << static_cast<long>(elapsed > 0 ? static_cast<double>(sent) / elapsed : 0) << " accounts/s in "
      << durationText(elapsed) << "\n"
      << std::flush;
  const bool allExist = counts.created + counts.skipped == counts.total;
  return allExist && !state.outputFailed() ? 0 : kFailed;
}
