#pragma once
// What a run of many accounts knows of each account, and the one way it is told: journalled first,
// then shown, then counted.

#include "bulk/journal.h"
#include "bulk/standing.h"
#include "bulk/steps.h"
#include "site/failure.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

// One account's standing as it is shown.
struct AccountLine {
  std::size_t row = 0;  // in the file: the header is row 1
  std::string_view username;
  Standing standing = Standing::unknown;
  std::int64_t id = 0;           // created, skipped, exists, updated
  const Failure* why = nullptr;  // refused, unknown; created when not yet suspended
  bool suspensionDue = false;    // created, and not yet suspended as its row asks
};

// The account as one JSON line, without its line end.
std::string jsonLine(const AccountLine& line);

// One step of an account as its line shows it.
struct StepLine {
  const Step* step = nullptr;
  StepStanding standing = StepStanding::notSent;
  const Failure* why = nullptr;  // refused, unknown, not sent: why
};

// An account with its steps, all settled, as shown after its own line: its standing again, and each step.
struct AccountStepsLine {
  std::size_t row = 0;
  std::string_view username;
  Standing standing = Standing::created;
  std::int64_t id = 0;
  std::span<const StepLine> steps;
};

// The account and its steps as one JSON line, without its line end: each step with the file's names of
// what it names (the course, the group, the cohort, the role) and its outcome.
std::string jsonLine(const AccountStepsLine& line);

// Where the standings are shown (standard output in the program, a list in tests).
class OutcomeSink {
 public:
  virtual ~OutcomeSink() = default;
  // Shows one account; false when it could not be (standard output closed or full).
  virtual bool show(const AccountLine& line) = 0;
  // Shows an account's steps, after its own line; false as above.
  virtual bool show(const AccountStepsLine& line) = 0;
};

// Why a run stops sending: a signal, or a fault that every further call would meet. Safe from every
// thread; the first reason is kept.
class RunStop {
 public:
  bool stopping() const { return stopping_.load(); }
  void stop(Failure why);
  void interrupt();
  // Stops with no reason of its own to report (the caller reports it).
  void halt() { stopped(); }
  std::optional<Failure> failure() const;
  bool interrupted() const;
  // Called once when the run stops (from the thread that stops it), for as long as it is set.
  void onStop(std::function<void()> listener);

 private:
  void stopped();

  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::optional<Failure> failure_;
  bool interrupted_ = false;
  std::mutex listenerMutex_;
  std::function<void()> listener_;
};

struct Counts {
  std::size_t total = 0;  // accounts of the file
  std::size_t created = 0, skipped = 0, exists = 0, updated = 0, refused = 0, unknown = 0, notSent = 0;
  std::size_t notSuspended = 0;  // of the created and skipped: not yet suspended as their rows ask
  // The steps of the file's rows (enrolments, memberships, roles), as far as they are settled.
  struct Steps {
    std::size_t done = 0, refused = 0, unknown = 0, notSent = 0;
    std::size_t all() const { return done + refused + unknown + notSent; }
  } steps;
  std::size_t done() const { return created + skipped + exists + updated + refused + unknown + notSent; }
  std::size_t sent() const { return created + exists + updated + refused + unknown; }
};

// The one owner of what the run says of its accounts. Standard output never says more than the
// journal: a standing is journalled (durably) before it is shown, and counted once shown, so that a
// run killed at any moment has shown nothing that the next run does not also know. A journal that
// cannot be written stops the run, as nothing more could be sent safely.
class Ledger {
 public:
  Ledger(Journal& journal, OutcomeSink& sink, RunStop& stop, std::size_t total);

  struct Entry {
    std::size_t row = 0;
    std::string_view username;
    Standing standing = Standing::unknown;
    std::int64_t id = 0;
    Failure why;
    // False: journalled now and shown later, once decided (a lost reply to look up, a refusal held
    // for a second look); it is journalled unknown until then, but for what is `due`.
    bool shown = true;
    // What is left to do, journalled with the standing: a created account not yet suspended, an
    // update whose reply was lost.
    Due due = Due::nothing;
  };

  // Records that a call of these accounts is about to leave; false: it must not.
  bool sending(std::span<const std::string_view> usernames);
  // Records that an update of these accounts, by their ids, is about to leave; false: it must not.
  bool updating(std::span<const Journal::Updating> accounts);
  // Journals every entry with one write (skipped as created, held ones as unknown), then shows and
  // counts those shown.
  void record(std::span<const Entry> entries);
  void record(const Entry& entry) { record(std::span(&entry, 1)); }
  // Shows and counts an account whose standing the journal already holds: one an earlier run created
  // (skipped) or left unknown, or one this run journalled unknown and now leaves so.
  void tell(const Entry& entry);
  void notSent(std::size_t accounts);

  // Records that a call of these steps is about to leave; false: it must not.
  bool stepsSending(std::span<const StepRef> steps);
  // Journals the outcomes of steps with one write; false when the journal could not be written (the
  // run stops, and the journal says of them what it said before).
  bool stepsSettled(std::span<const Journal::StepSettlement> settlements);
  // Shows an account's line of steps, each of them settled (and journalled, but for those not sent),
  // then counts them.
  void show(const AccountStepsLine& line);
  // Counts steps that get no line: those of rows whose account the site does not hold.
  void stepsNotSent(std::size_t steps);
  // From now on keeps the standing and id each account is shown with, for its line of steps: a
  // run's worth of user names, asked for only by a run whose file has steps.
  void keepStandings();
  std::optional<std::pair<Standing, std::int64_t>> standingShown(std::string_view username) const;

  Counts counts() const;
  bool outputFailed() const { return outputFailed_.load(); }
  // A user name this run or the journal knows to exist (created or found), to check a lookup against;
  // empty when none.
  std::string createdName() const;

 private:
  void show(const Entry& entry);

  Journal& journal_;
  OutcomeSink& sink_;
  RunStop& stop_;
  mutable std::mutex mutex_;
  Counts counts_;
  std::string createdName_;
  bool keepStandings_ = false;
  std::unordered_map<std::string, std::pair<Standing, std::int64_t>> standings_;
  std::atomic<bool> outputFailed_{false};
};
