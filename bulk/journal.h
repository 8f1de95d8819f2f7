#pragma once
// The journal of a run of many accounts: append-only JSON lines, each durable before the step that
// relies on it, so that a run stopped at any moment (kill -9 included) can start again without
// creating any account twice. It never holds a secret: user names, ids and the site's reasons only.

#include "bulk/standing.h"
#include "site/failure.h"
#include "site/input_names.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

// Where the journal's lines are kept: a file, or memory in tests.
class JournalStore {
 public:
  virtual ~JournalStore() = default;
  // Gives each line held, in order, until `line` answers false. A last line without its line end is
  // given with `ended` false: when `line` takes it (a whole line an editor or printf left without
  // one) it is ended, and otherwise dropped (the process was killed while writing it), so that the
  // next line appended starts a line of its own.
  using LineReader = std::function<bool(std::string_view line, bool ended)>;
  [[nodiscard]] virtual Result<void> readLines(const LineReader& line) = 0;
  // Appends whole lines; they are durable when it returns.
  [[nodiscard]] virtual Result<void> append(const std::string& lines) = 0;
  // How fault texts name it.
  virtual const std::string& name() const = 0;
};

// The journal file at `path`, created (mode 0600) when there is none.
[[nodiscard]] Result<std::unique_ptr<JournalStore>> openJournalFile(const std::string& path);

// Lines held in memory: a journal for tests, which can also be cut short as a killed run leaves one.
class MemoryJournalStore final : public JournalStore {
 public:
  explicit MemoryJournalStore(std::string text = {}) : text_(std::move(text)) {}
  Result<void> readLines(const LineReader& line) override;
  Result<void> append(const std::string& lines) override;
  const std::string& name() const override { return name_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string name_ = "(memory)";
};

// What the journal last says of an account that a new run must not simply send.
enum class JournalState {
  created,  // with its id, created, found on the site (exists) or updated: skipped
  unknown,  // its call left and no outcome is known (its reply was lost, or the process was killed): looked up
  // With its id, an update of the account the site holds was about to leave, or its reply was lost: sent
  // again, as an update is repeatable (the site stores the same values and answers the same).
  updateDue,
  // With its id, created and not yet suspended as its row asks: its suspension is sent again.
  suspensionDue,
};

// What an account's settlement leaves to do, for the journal to keep.
enum class Due {
  nothing,
  suspension,  // created, and the update that suspends it did not succeed (yet)
  update,      // unknown: the update's reply was lost
};

struct JournalEntry {
  JournalState state = JournalState::unknown;
  std::int64_t id = 0;
};

// What the journal last says of one step of an account (see bulk/steps.h).
enum class StepState {
  sending,  // its call was about to leave, and no outcome followed (the run was killed): sent again
  done,     // the site holds it: never sent again
  refused,  // sent again
  unknown,  // its reply was lost: sent again, as the site answers each step's call the same when repeated
};

// A step as the journal names it: its account's user name, and the step's key (stepKey), which
// names it by the site's ids so that the same step has the same key in every run.
struct StepRef {
  std::string_view username;
  std::string_view key;
};

// The one text that names a step among all the journal's: user name and key, apart.
std::string stepId(std::string_view username, std::string_view key);

class Journal {
 public:
  // Reads what `store` holds. Any line that cannot be read is a fault, for a journal that cannot be
  // trusted cannot keep accounts from being created twice.
  // Its faults name the way to give another journal as `names` does.
  static Result<std::unique_ptr<Journal>> open(std::unique_ptr<JournalStore> store, const InputNames& names = {});
  // The journal file at `path` (openJournalFile), read.
  static Result<std::unique_ptr<Journal>> open(const std::string& path, const InputNames& names = {});
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The accounts the journal says were created or may have been, by user name. Refused and absent
  // accounts, and those never sent, are not here: they are sent. After keepCurrent, kept as the
  // journal is written; read it only between writes.
  const std::unordered_map<std::string, JournalEntry>& accounts() const { return accounts_; }
  // The steps the journal names, by stepId: the last of each one's lines.
  const std::unordered_map<std::string, StepState>& steps() const { return steps_; }
  // A user name the journal says was created, to check a lookup against; empty when there is none.
  const std::string& createdName() const { return createdName_; }
  const std::string& name() const { return store_->name(); }
  // The site the journal was made against; empty for a new journal (or one of an earlier version).
  const std::string& site() const { return site_; }

  // Binds the journal to `site` (siteOfJournal): a new one records it first; one made against
  // another site, or one that holds accounts but names no site, is refused, for its accounts would be
  // skipped or looked up on the wrong site.
  [[nodiscard]] Result<void> bind(const std::string& site);

  // From now on learns what it writes as a reading of the journal would (accounts() and steps()), so
  // that a later phase of the run relies on what an earlier one wrote: a run with steps sends them to
  // the accounts the journal holds once the accounts are settled. A run of accounts alone does without
  // the memory it takes.
  void keepCurrent();

  // Records that a call of these accounts is about to be sent. Safe from several threads.
  [[nodiscard]] Result<void> sending(std::span<const std::string_view> usernames);
  // Records that an update of these accounts the site holds, by their ids, is about to be sent.
  struct Updating {
    std::string_view username;
    std::int64_t id = 0;
  };
  [[nodiscard]] Result<void> updating(std::span<const Updating> accounts);
  // Records the standings of several accounts with one write: created, exists or updated (with its id),
  // refused or unknown (with the reason), and what is left to do (`due`, with the id). Safe from
  // several threads.
  struct Settlement {
    std::string_view username;
    Standing standing = Standing::unknown;
    std::int64_t id = 0;
    std::string_view reason;
    Due due = Due::nothing;
  };
  [[nodiscard]] Result<void> settled(std::span<const Settlement> settlements);
  [[nodiscard]] Result<void> settled(std::string_view username, Standing standing, std::int64_t id,
                                     std::string_view reason);

  // Records that a call of these steps is about to be sent: a line for each. Safe from several threads.
  [[nodiscard]] Result<void> stepsSending(std::span<const StepRef> steps);
  // Records the outcomes of several steps with one write: done, refused (with the reason) or unknown.
  struct StepSettlement {
    StepRef step;
    StepStanding standing = StepStanding::unknown;
    std::string_view reason;
  };
  [[nodiscard]] Result<void> stepsSettled(std::span<const StepSettlement> settlements);

 private:
  Journal(std::unique_ptr<JournalStore> store, const InputNames& names)
      : store_(std::move(store)), journalName_(names.journal) {}
  Result<void> append(const std::string& lines);

  std::unique_ptr<JournalStore> store_;
  std::string journalName_;  // how the operator gives a journal
  std::mutex mutex_;
  std::unordered_map<std::string, JournalEntry> accounts_;
  std::unordered_map<std::string, StepState> steps_;
  std::string createdName_;
  std::string site_;
  bool holdsAccounts_ = false;
  bool keepCurrent_ = false;
};

// The site as a journal names it: scheme, host and port (the scheme's own when the URL names none)
// and path of the normalised base URL, in lower case but for the path, without the user information
// (it may hold a password) or anything after the path. Fails when the base URL cannot be read.
[[nodiscard]] Result<std::string> siteOfJournal(const std::string& baseUrl);

// The journal a run uses when none is given: the accounts file's path, the site's host and port, and
// ".journal", so that runs of one file against two sites never share one.
std::string defaultJournalPath(const std::string& accountsPath, const std::string& baseUrl);
