#pragma once
// The journal of a run of many accounts: an append-only file of JSON lines, each written and synced
// to disk before the step that relies on it, so that a run stopped at any moment (kill -9 included)
// can start again without creating any account twice. It never holds a secret: user names, ids and
// the site's reasons only.

#include "site/batch.h"
#include "site/failure.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

// What the journal last says of an account that a new run must not simply send.
enum class JournalState {
  created,  // with its id: skipped
  unknown,  // its call left and no outcome is known (its reply was lost, or the process was killed): looked up
};

struct JournalEntry {
  JournalState state = JournalState::unknown;
  std::int64_t id = 0;
};

class Journal {
 public:
  // Opens the journal at `path`, creating it (mode 0600) when there is none, and reads what it holds.
  // A last line cut short (the process was killed while writing it) is dropped; any other line that
  // cannot be read is a fault, for a journal that cannot be trusted cannot keep accounts from being
  // created twice.
  static Result<std::unique_ptr<Journal>> open(const std::string& path);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The accounts the journal says were created or may have been, by user name. Refused and absent
  // accounts, and those never sent, are not here: they are sent.
  const std::unordered_map<std::string, JournalEntry>& accounts() const { return accounts_; }
  // A user name the journal says was created, to check a lookup against; empty when there is none.
  const std::string& createdName() const { return createdName_; }

  // Records that a call of these accounts is about to be sent. Safe from several threads.
  [[nodiscard]] Result<void> sending(std::span<const std::string_view> usernames);
  // Records an account's outcome. Safe from several threads.
  [[nodiscard]] Result<void> settled(std::string_view username, Outcome outcome, std::int64_t id,
                                     std::string_view reason);
  // Records the outcomes of several accounts with one write and one sync.
  struct Settlement {
    std::string_view username;
    Outcome outcome = Outcome::unknown;
    std::int64_t id = 0;
    std::string_view reason;
  };
  [[nodiscard]] Result<void> settled(std::span<const Settlement> settlements);

 private:
  Journal(int fd, std::string path);
  Result<void> append(const std::string& lines);

  int fd_ = -1;
  std::string path_;
  std::mutex mutex_;
  std::unordered_map<std::string, JournalEntry> accounts_;
  std::string createdName_;
};
