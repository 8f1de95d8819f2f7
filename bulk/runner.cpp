#include "bulk/runner.h"

#include "bulk/accounts.h"
#include "site/batch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

constexpr const char* kExistsUnseenHint =
    "If the site refused it because it already holds this account, a lookup would have said so, with its id, and "
    "not counted it as refused: add core_user_get_users_by_field to the token's service and allow the token's "
    "user moodle/user:viewdetails, moodle/user:viewalldetails and moodle/site:viewuseridentity in its system "
    "role.";

constexpr const char* kAddressUnseenHint =
    "If the site refused it because another account holds its e-mail address, a lookup by that address would have "
    "named the account: add core_user_get_users_by_field to the token's service and allow the token's user "
    "moodle/user:viewdetails, moodle/user:viewalldetails and moodle/site:viewuseridentity in its system role.";

constexpr const char* kAddressTakenHint =
    "A site that does not let accounts share an e-mail address (its default: \"Allow accounts with same email\" "
    "off) refuses an address another account holds, whatever its letter case: give the row another address, or "
    "leave the row out if that account is this person's.";

constexpr const char* kValuesUnseenHint =
    "With core_get_component_strings in the token's service, the run would "
    "have asked the site whether it has the sign-in method (auth), the language (lang) and the theme sent, and named "
    "one it lacks.";

// The most values of refused accounts (an auth, a lang, a theme) a run asks the site whether it has.
constexpr std::size_t kMostValueChecks = 12;

// The most refused accounts of one run whose e-mail addresses are looked up, as written and in lower
// case: at most four lookup calls of kLookupCallSize addresses.
constexpr std::size_t kMostAddressLookups = 200;

// A run looks each call's user names up before sending it once at least one in this many of its calls
// held an account the site has (see Pending::worthLookingFirst).
constexpr std::size_t kLookFirstShare = 4;

constexpr const char* kShowAddressHint =
    "Allow the token's user moodle/site:viewuseridentity in its system role, with \"Email address\" ticked "
    "in \"Show user identity\" (Site administration > Users > Permissions > User policies, as it is by "
    "default): the lookup then shows each account's address, and the next run tells whose it is.";

// What a call does with its accounts.
enum class CallKind {
  create,     // core_user_create_users
  update,     // core_user_update_users of accounts the site holds, by their ids, with the rows' values
  suspend,    // core_user_update_users suspending accounts created, by their ids
  lookFirst,  // the user names looked up, and the accounts found updated: nothing is created
};

// A call's accounts, each with its row in the file.
struct Call {
  CallKind kind = CallKind::create;
  std::vector<std::size_t> rows = {};
  std::vector<AccountDetails> accounts = {};
  std::vector<std::int64_t> ids = {};  // update, suspend: each account's id on the site
  bool part = false;                   // a piece of a call the site refused (BatchClient::create's part)
  bool earlier = false;                // suspend: the accounts were created by an earlier run
};

// An account whose call's reply was lost, kept until it is looked up.
struct Unsettled {
  std::size_t row = 0;
  AccountDetails account;
  Failure why;
};

// Calls waiting for a free worker: at most as many calls of the file as there are workers, so that the
// file is read only as fast as it is sent. The pieces of a refused call go first, and beyond that
// bound: a worker that hands them in never waits, so that the workers cannot all wait on each other.
class CallQueue {
 public:
  explicit CallQueue(std::size_t capacity) : capacity_(capacity) {}
  // False when the queue was stopped and the call not taken.
  bool push(Call call) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || calls_.size() + parts_.size() < capacity_; });
    if (stopped_) return false;
    calls_.push_back(std::move(call));
    changed_.notify_all();
    return true;
  }
  // Taken even once the queue stopped: the worker that takes it settles it unsent (refused, and so
  // journalled, as a piece of a call the site refused created nothing).
  void pushPart(Call call) {
    const std::lock_guard lock(mutex_);
    parts_.push_back(std::move(call));
    changed_.notify_all();
  }
  // The next call for a worker, which tells `finished` once it is done with it; none once the queue is
  // closed or stopped, and no worker still busy may hand in pieces.
  std::optional<Call> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return !parts_.empty() || (!stopped_ && !calls_.empty()) || ((stopped_ || closed_) && busy_ == 0);
    });
    std::deque<Call>& from = !parts_.empty() ? parts_ : calls_;
    if (from.empty() || (stopped_ && &from == &calls_)) return std::nullopt;
    Call call = std::move(from.front());
    from.pop_front();
    ++busy_;
    changed_.notify_all();
    return call;
  }
  void finished() {
    const std::lock_guard lock(mutex_);
    --busy_;
    changed_.notify_all();
  }
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  // Waits until every call handed in is done, or the queue stopped: a call sent alone then has none
  // beside it.
  void waitIdle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || (calls_.empty() && parts_.empty() && busy_ == 0); });
  }
  // Ends the run's sending: the calls of the file that wait are not sent. Gives how many accounts
  // they held.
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
  std::deque<Call> calls_, parts_;
  std::size_t busy_ = 0;  // workers with a call taken
  bool closed_ = false, stopped_ = false;
};

// What the threads of a run share beyond the ledger: the accounts still to be settled.
class Pending {
 public:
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
  bool foundAbsent(const std::string& username) const {
    const std::lock_guard lock(mutex_);
    return absent_.contains(username);
  }
  bool absentInEarlierRun(const std::string& username) const {
    const std::lock_guard lock(mutex_);
    const auto found = absent_.find(username);
    return found != absent_.end() && found->second;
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
  // Why the run's lookups cannot be made or trusted (the token's service lacks the function, its user
  // may not read accounts, a lookup failed): from then on a refused call is split without one.
  void lookupFailed(const Failure& why) {
    const std::lock_guard lock(mutex_);
    if (!lookupFault_) lookupFault_ = why;
  }
  std::optional<Failure> lookupFault() const {
    const std::lock_guard lock(mutex_);
    return lookupFault_;
  }
  // A refusal whose cause the site did not name, held (journalled unknown) until the run's one lookup of
  // such accounts' e-mail addresses; false once the run holds as many as it looks up.
  bool holdUntold(Unsettled account) {
    const std::lock_guard lock(mutex_);
    if (untold_.size() >= kMostAddressLookups) return false;
    untold_.push_back(std::move(account));
    return true;
  }
  std::vector<Unsettled> takeUntold() {
    const std::lock_guard lock(mutex_);
    return std::exchange(untold_, {});
  }
  // A call of the file was sent; `heldExisting`: the site held some of its accounts already.
  void called(bool heldExisting) {
    ++calls_;
    if (heldExisting) ++callsWithExisting_;
  }
  // Whether a call of the file is cheaper looked up first. A call that holds an account the site has
  // costs a refused call and a lookup before the rest go again; looked up first, it costs the lookup
  // alone, which every other call then pays too. So the run looks up first once at least one in
  // kLookFirstShare of its calls so far held such an account.
  bool worthLookingFirst() const {
    const std::size_t met = callsWithExisting_.load();
    return met > 0 && met * kLookFirstShare >= calls_.load();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Unsettled> unsettled_;
  std::unordered_map<std::string, bool> absent_;  // user name -> found absent for an earlier run
  std::vector<Unsettled> refusedAfterAbsent_;
  std::optional<Failure> lookupFault_;
  std::vector<Unsettled> untold_;
  std::atomic<std::size_t> calls_{0}, callsWithExisting_{0};
};

// The run as its steps see it.
struct Run {
  const RunnerParts& parts;
  const RunnerOptions& options;
  Pending pending;
  Ledger& ledger() const { return parts.ledger; }
  RunStop& stop() const { return parts.stop; }
};

// A client of the run's site over a transport of its own.
struct RunClient {
  explicit RunClient(const Run& run)
      : transport(run.parts.calls.transport()),
        client(run.parts.site, *transport, run.parts.secrets, run.parts.endpoint) {}
  std::unique_ptr<Transport> transport;
  BatchClient client;
};

void appendHints(Failure& why, const Failure& cause) {
  why.hints.push_back(cause.text);
  why.hints.insert(why.hints.end(), cause.hints.begin(), cause.hints.end());
}

// An account the site holds under a row's user name, as a lookup found it.
struct Found {
  std::int64_t id = 0;
  std::optional<std::string> email;  // when the site shows it
};

// Whose an account found under a row's user name is: the row's, another person's, or not to be told.
enum class Owner { row, another, untold };

std::string lowered(std::string_view text) {
  std::string low(text);
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return low;
}

bool sameAddress(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An account on the site is the row's when it has the row's user name and the row's e-mail address,
// letter case aside; its names and other fields may differ (the site trims names, and a later run
// may correct them). One with another address is another person's. The lookup shows an account's
// address only to a token's user with moodle/site:viewuseridentity while the site's "Show user
// identity" lists the address (its default), or where the account shows it to everyone (measured on
// 4.5 and 5.0; moodle/course:useremail, viewhiddendetails, user:update and site:config do not show
// it). An account whose address is hidden is nobody's for sure: the user name alone would take
// another person's account for the row's.
Owner ownerOf(const AccountDetails& row, const Found& found) {
  if (!found.email) return Owner::untold;
  return sameAddress(*found.email, row.email) ? Owner::row : Owner::another;
}

// The standing of a row whose user name the site holds, by whose account it is: `mine` (created, or
// skipped for an earlier run's), refused as another person's, or left unknown when the site hides
// the address that tells.
Ledger::Entry ownedEntry(std::size_t row, const AccountDetails& account, const Found& found, Standing mine) {
  const std::string id = std::to_string(found.id);
  switch (ownerOf(account, found)) {
    case Owner::row:
      return {row, account.username, mine, found.id, {}};
    case Owner::another:
      return {row,
              account.username,
              Standing::refused,
              0,
              {"the site holds the user name " + account.username + " as another person's account (id " + id +
                   "), whose e-mail address is not this row's",
               {"The site refused this row's account as taken, or would: give the row another user name, or "
                "correct its e-mail address if that account is this person's."}}};
    case Owner::untold:
      break;
  }
  return {row,
          account.username,
          Standing::unknown,
          0,
          {"the site holds the user name " + account.username + " (id " + id +
               ") but does not show its e-mail address to the token's user, so whose account it is cannot be told",
           {kShowAddressHint}}};
}

// The standing of a row whose call the site refused and whose user name a lookup then found. One that a
// lookup had found absent after a lost reply was made by that call after all (it ran on in the site):
// created, or skipped for an earlier run's. Otherwise the site held it before: the row's own is told
// as the run was asked (exists, or refused naming it), another person's is refused, and one whose
// address the site hides stays unknown.
Ledger::Entry foundEntry(const Run& run, std::size_t row, const AccountDetails& account, const Found& found) {
  if (run.pending.foundAbsent(account.username)) {
    const bool earlier = run.pending.absentInEarlierRun(account.username);
    return ownedEntry(row, account, found, earlier ? Standing::skipped : Standing::created);
  }
  if (ownerOf(account, found) != Owner::row) return ownedEntry(row, account, found, Standing::exists);
  if (run.options.existing == ExistingAccounts::skip) return {row, account.username, Standing::exists, found.id, {}};
  return {row,
          account.username,
          Standing::refused,
          0,
          {"the site already holds this account (id " + std::to_string(found.id) +
               "), with the row's user name and e-mail address, and the run was asked to refuse such accounts",
           {"A run that skips the accounts the site holds tells it as exists, with its id, and counts it as on the "
            "site."}}};
}

// What a refused account's own values tell of why the site refused it without saying: characters in
// its user name that a site takes only when it allows extended ones.
std::vector<std::string> ownCauses(const AccountDetails& account) {
  std::vector<std::string> causes;
  if (const std::string unusual = unusualUsernameCharacters(account.username); !unusual.empty()) {
    causes.push_back("the user name holds " + unusual +
                     ", which a site takes only with \"Allow extended characters in usernames\" on (Site "
                     "administration > Security > Site security settings)");
  }
  return causes;
}

// Names `causes` in the refusal's reason, after the site's own words.
void nameCauses(Failure& why, const std::vector<std::string>& causes) {
  for (std::size_t i = 0; i < causes.size(); ++i) why.text += (i == 0 ? ": " : "; ") + causes[i];
}

void nameOwnCauses(Failure& why, const AccountDetails& account) { nameCauses(why, ownCauses(account)); }

bool updating(const RunnerOptions& options) {
  return options.existing == ExistingAccounts::update || options.existing == ExistingAccounts::updateOnly;
}

// The accounts a call leaves to update (found, the rows' own) or to suspend (created): a call of
// their own each, sent after it.
struct FollowUps {
  // An update is not sent once the run stops; a suspension is, as it finishes a creation.
  Call update{.kind = CallKind::update, .part = true};
  Call suspend{.kind = CallKind::suspend};
  void add(Call& to, std::size_t row, const AccountDetails& account, std::int64_t id) {
    to.rows.push_back(row);
    to.accounts.push_back(account);
    to.ids.push_back(id);
  }
};

// The outcomes of one call, recorded together as the site gives them.
class CallRecorder {
 public:
  // `queue`, when given, takes the pieces of a refused call, for the run's free workers.
  CallRecorder(Run& run, const Call& call, CallQueue* queue) : run_(run), call_(call), queue_(queue) {}
  ~CallRecorder() { flush(); }
  CallRecorder(const CallRecorder&) = delete;
  CallRecorder& operator=(const CallRecorder&) = delete;

  BatchHooks hooks() {
    BatchHooks hooks;
    hooks.sending = [this](std::span<const std::size_t> indexes) {
      flush();
      // A suspension is journalled already: its account is journalled created and not yet suspended
      // until it succeeds, and a later run sends it again.
      if (call_.kind == CallKind::suspend) return true;
      if (call_.kind == CallKind::update) {
        std::vector<Journal::Updating> accounts;
        accounts.reserve(indexes.size());
        for (const std::size_t i : indexes) accounts.push_back({call_.accounts[i].username, call_.ids[i]});
        return run_.ledger().updating(accounts);
      }
      std::vector<std::string_view> names;
      names.reserve(indexes.size());
      for (const std::size_t i : indexes) names.emplace_back(call_.accounts[i].username);
      return run_.ledger().sending(names);
    };
    hooks.settled = [this](const AccountResult& result) { pending_.push_back(result); };
    hooks.stopping = [this] { return run_.stop().stopping(); };
    hooks.lookUpRefused = [this]() -> std::optional<std::string> {
      if (run_.pending.lookupFault()) return std::nullopt;
      return run_.ledger().createdName();
    };
    hooks.lookupFailed = [this](const Failure& why) { run_.pending.lookupFailed(why); };
    hooks.lookUpFirst = [this]() -> std::optional<std::string> {
      if (call_.kind != CallKind::create || !run_.pending.worthLookingFirst() || run_.pending.lookupFault()) {
        return std::nullopt;
      }
      return run_.ledger().createdName();
    };
    if (queue_ != nullptr) {
      hooks.sendApart = [this](std::span<const std::size_t> indexes) {
        Call piece{.kind = call_.kind, .part = true, .earlier = call_.earlier};
        for (const std::size_t i : indexes) {
          piece.rows.push_back(call_.rows[i]);
          piece.accounts.push_back(call_.accounts[i]);
          if (!call_.ids.empty()) piece.ids.push_back(call_.ids[i]);
        }
        queue_->pushPart(std::move(piece));
        return true;
      };
    }
    return hooks;
  }

  // Records the outcomes known so far. A refusal of an account a lookup found absent is not final: the
  // call whose reply was lost may still have been running in the site and making it. Only the site's
  // own judgement of the account, which waits for that call to end, is looked at again (held, and
  // journalled unknown until then, so that a run stopped first looks it up again instead of sending it
  // into the same refusal). One the site did not judge (the run stopped, the call never reached it)
  // stays unknown, to be looked up by the next run.
  void flush() {
    std::vector<Ledger::Entry> entries;
    entries.reserve(pending_.size());
    for (AccountResult& result : pending_) {
      const AccountDetails& account = call_.accounts[result.index];
      const std::size_t row = call_.rows[result.index];
      if (call_.kind != CallKind::create) {
        entries.push_back(updateEntry(result));
        continue;
      }
      if (result.outcome == Outcome::found) {
        const Found found{result.id, result.email};
        // The row's own account, which the run was asked to update: journalled when its update leaves.
        if (updating(run_.options) && !run_.pending.foundAbsent(account.username) &&
            ownerOf(account, found) == Owner::row) {
          followUps_.add(followUps_.update, row, account, result.id);
          continue;
        }
        entries.push_back(foundEntry(run_, row, account, found));
        continue;
      }
      Ledger::Entry entry{row, account.username, standingOf(result.outcome), result.id, std::move(result.why)};
      if (result.outcome == Outcome::created && account.suspended.value_or(false)) {
        // Journalled created and not yet suspended, and shown once the suspension is sent.
        entry.due = Due::suspension;
        entry.shown = false;
        followUps_.add(followUps_.suspend, row, account, result.id);
      }
      if (result.outcome == Outcome::refused && result.bySite && !run_.pending.foundAbsent(account.username)) {
        // Split down to it without a lookup: it may be an account the site holds.
        if (const std::optional<Failure> fault = run_.pending.lookupFault()) {
          entry.why.hints.emplace_back(kExistsUnseenHint);
          if (result.causeUntold) entry.why.hints.emplace_back(kAddressUnseenHint);
          entry.why.hints.push_back(fault->text);
        } else if (result.causeUntold && run_.pending.holdUntold({entry.row, account, entry.why})) {
          // Its cause is looked for once the run's calls are done, with the other such accounts'.
          entry.shown = false;
        }
        if (result.causeUntold && entry.shown) nameOwnCauses(entry.why, account);
      }
      if (result.outcome == Outcome::refused && run_.pending.foundAbsent(account.username)) {
        if (result.bySite) {
          entry.shown = false;
          run_.pending.holdRefusal({entry.row, account, entry.why});
        } else {
          entry.standing = Standing::unknown;
          entry.why.hints.emplace_back(
              "A lookup had not found the account, but the call whose reply was lost may still have been running "
              "in the site, and it was not sent again: it is looked up again by the next run.");
        }
      }
      if (entry.standing == Standing::unknown && result.outcome == Outcome::unknown) {
        // Shown once it is looked up, or known to stay unknown.
        entry.shown = false;
        run_.pending.holdUnsettled({entry.row, account, entry.why});
      }
      entries.push_back(std::move(entry));
    }
    run_.ledger().record(entries);
    pending_.clear();
  }

  FollowUps& followUps() { return followUps_; }

 private:
  // The standing an update or a suspension gives its account. An update whose reply was lost stays
  // due, for the next run to send again; a suspension that did not succeed leaves its account
  // created (by this run or an earlier one) and not yet suspended, which the next run sends again.
  Ledger::Entry updateEntry(AccountResult& result) const {
    const AccountDetails& account = call_.accounts[result.index];
    const std::size_t row = call_.rows[result.index];
    const std::int64_t id = call_.ids[result.index];
    if (call_.kind == CallKind::suspend) {
      const Standing done = call_.earlier ? Standing::updated : Standing::created;
      if (result.outcome == Outcome::updated) return {row, account.username, done, id, {}};
      Ledger::Entry entry{row, account.username, call_.earlier ? Standing::skipped : Standing::created, id,
                          std::move(result.why)};
      entry.why.text = "the account was created, and not suspended: " + entry.why.text;
      entry.why.hints.emplace_back("The next run with this journal sends its suspension again.");
      entry.due = Due::suspension;
      return entry;
    }
    Ledger::Entry entry{row, account.username, standingOf(result.outcome), id, std::move(result.why)};
    if (result.outcome == Outcome::unknown) entry.due = Due::update;
    if (result.outcome == Outcome::refused) entry.id = 0;
    return entry;
  }

  Run& run_;
  const Call& call_;
  CallQueue* queue_;
  std::vector<AccountResult> pending_;
  FollowUps followUps_;
};

BatchOutcome sendCall(const BatchClient& client, Run& run, const Call& call, CallQueue* queue = nullptr);

// Sends the updates and suspensions a call left: on the run's free workers when there is a queue.
void sendFollowUps(const BatchClient& client, Run& run, FollowUps& followUps, CallQueue* queue) {
  for (Call* call : {&followUps.update, &followUps.suspend}) {
    if (call->accounts.empty()) continue;
    if (queue != nullptr) {
      queue->pushPart(std::move(*call));
    } else {
      sendCall(client, run, *call);
    }
  }
}

// A call of a run that creates nothing: its user names looked up, the rows' own accounts updated,
// the others refused. Without a lookup that works there is nothing such a run can do: it stops.
void lookFirst(const BatchClient& client, Run& run, const Call& call, FollowUps& followUps) {
  std::vector<std::string> names;
  names.reserve(call.accounts.size());
  for (const AccountDetails& account : call.accounts) names.push_back(account.username);
  const Result<LookupOutcome> found = client.lookup(names, run.ledger().createdName(), kAccountsToUpdateLookup);
  if (!found) {
    Failure why = found.error();
    why.text =
        "The run was asked to update accounts only, which needs the lookup of each row's user name "
        "(core_user_get_users_by_field): " +
        why.text;
    run.ledger().notSent(call.accounts.size());
    if (!run.stop().stopping()) run.stop().stop(std::move(why));
    return;
  }
  std::vector<Ledger::Entry> entries;
  for (std::size_t i = 0; i < call.accounts.size(); ++i) {
    const AccountDetails& account = call.accounts[i];
    if (!found->ids[i]) {
      entries.push_back({call.rows[i], account.username, Standing::refused, 0, {std::string(kNoAccountToUpdate), {}}});
      continue;
    }
    const Found held{*found->ids[i], found->emails[i]};
    if (ownerOf(account, held) == Owner::row) {
      followUps.add(followUps.update, call.rows[i], account, held.id);
      continue;
    }
    Ledger::Entry entry = ownedEntry(call.rows[i], account, held, Standing::updated);
    // Nothing was sent for it: whose account it is cannot be told, so it is not updated.
    if (entry.standing == Standing::unknown) entry.standing = Standing::refused;
    entries.push_back(std::move(entry));
  }
  run.ledger().record(entries);
}

// Sends one call; with `queue`, the pieces of a refused call go there, for any free worker to send,
// and so do the updates and suspensions it leaves.
BatchOutcome sendCall(const BatchClient& client, Run& run, const Call& call, CallQueue* queue) {
  CallRecorder recorder(run, call, queue);
  BatchOutcome outcome;
  switch (call.kind) {
    case CallKind::create:
      outcome = client.create(call.accounts, recorder.hooks(), call.part);
      if (!call.part) {
        run.pending.called(std::any_of(outcome.accounts.begin(), outcome.accounts.end(),
                                       [](const AccountResult& result) { return result.outcome == Outcome::found; }));
      }
      break;
    case CallKind::update:
      outcome = client.update(call.accounts, call.ids,
                              run.options.updatePasswords ? UpdateFields::rowWithPassword : UpdateFields::row,
                              recorder.hooks(), call.part);
      break;
    case CallKind::suspend:
      outcome = client.update(call.accounts, call.ids, UpdateFields::suspensionOnly, recorder.hooks(), call.part);
      break;
    case CallKind::lookFirst:
      lookFirst(client, run, call, recorder.followUps());
      break;
  }
  recorder.flush();
  if (outcome.runStopped && !run.stop().stopping()) run.stop().stop(*outcome.runStopped);
  sendFollowUps(client, run, recorder.followUps(), queue);
  return outcome;
}

bool carriesProfileFields(const AccountDetails& account) {
  return std::any_of(account.extra.customFields.begin(), account.extra.customFields.end(),
                     [](const NamedValue& field) { return !field.value.empty(); });
}

// The site takes a custom profile field only under its short name as the site spells it, letter case
// and all, and drops any other without a word; no function of its web service lists its fields, and
// a lookup shows an account's fields only where it holds a value. So the first call that creates
// accounts with profile fields is sent alone, and its accounts looked up once: a field sent with a
// value that came back without it was dropped, and the run stops before the rest of the file carries
// the same loss. One lookup per run: once it is made (or cannot be), the calls go as any other.
class ProfileFieldCheck {
 public:
  // Whether `call` is to be sent alone and checked.
  bool wanted(const Call& call) const {
    return !done_ && std::any_of(call.accounts.begin(), call.accounts.end(), carriesProfileFields);
  }

  // Sends `call` on `client` and checks what the site kept of its accounts' profile fields.
  void send(const BatchClient& client, Run& run, const Call& call) {
    const BatchOutcome outcome = sendCall(client, run, call);
    std::vector<std::size_t> created;
    // At most one lookup call's worth: a dropped field is dropped from every account that carries it.
    for (const AccountResult& result : outcome.accounts) {
      if (result.outcome == Outcome::created && carriesProfileFields(call.accounts[result.index]) &&
          created.size() < kLookupCallSize) {
        created.push_back(result.index);
      }
    }
    if (created.empty() || run.stop().stopping()) return;
    done_ = true;
    std::vector<std::string> names;
    names.reserve(created.size());
    for (const std::size_t i : created) names.push_back(call.accounts[i].username);
    const Result<LookupOutcome> found = client.lookup(names, {}, kProfileFieldLookup);
    if (!found) return run.parts.notice(uncheckedNotice(found.error()));
    std::vector<std::string> dropped;
    std::vector<std::size_t> rows;
    for (std::size_t k = 0; k < created.size(); ++k) {
      // Not found at all: the lookup cannot see the accounts it was asked for, so it tells nothing.
      if (!found->ids[k]) return run.parts.notice(uncheckedNotice(blindLookup()));
      const AccountDetails& account = call.accounts[created[k]];
      const std::vector<std::string>& kept = found->profileFields[k];
      bool lost = false;
      for (const NamedValue& field : account.extra.customFields) {
        if (field.value.empty() || std::find(kept.begin(), kept.end(), field.name) != kept.end()) continue;
        lost = true;
        if (std::find(dropped.begin(), dropped.end(), field.name) == dropped.end()) dropped.push_back(field.name);
      }
      if (lost) rows.push_back(call.rows[created[k]]);
    }
    if (!dropped.empty()) run.stop().stop(droppedFailure(dropped, rows));
  }

 private:
  static Failure blindLookup() { return {"The lookup did not find the accounts the site had just created", {}}; }

  static Failure uncheckedNotice(const Failure& why) {
    Failure notice{
        "whether the site kept the accounts' custom profile fields cannot be told: it drops a field whose short name "
        "it does not have, or has in another letter case, without a word, and " +
            why.text,
        {}};
    notice.hints.emplace_back(
        "Check a created account's profile on the site, or let the token look accounts up "
        "(core_user_get_users_by_field "
        "in its service, moodle/user:viewdetails and moodle/user:viewalldetails in its role): the run then looks the "
        "first call's accounts up and stops when a field was dropped.");
    return notice;
  }

  static Failure droppedFailure(const std::vector<std::string>& dropped, const std::vector<std::size_t>& rows) {
    std::string columns;
    for (const std::string& name : dropped) {
      columns += (columns.empty() ? "" : ", ") + std::string(kProfileFieldPrefix) + name;
    }
    std::string rowList;
    for (const std::size_t row : rows) rowList += (rowList.empty() ? "" : ", ") + std::to_string(row);
    return {"the site dropped the custom profile field" + std::string(dropped.size() == 1 ? " " : "s ") + columns +
                ": it created the accounts of row" + (rows.size() == 1 ? " " : "s ") + rowList +
                " without it, and the rest of the file was not sent",
            {"The site keeps a custom profile field only under a short name it has, spelt as it spells it, letter "
             "case and all (Site administration > Users > Accounts > User profile fields), and drops any other "
             "without a word. Correct the column's name (or the default's) and run again: the next run skips the "
             "accounts created, whose field can be set on the site."}};
  }

  bool done_ = false;  // the lookup was made, or could not be
};

// The workers' calls share the run's kept-alive connections, through a client of their own.
void worker(Run& run, CallQueue& queue) {
  const RunClient session(run);
  while (std::optional<Call> call = queue.pop()) {
    sendCall(session.client, run, *call, &queue);
    queue.finished();
  }
}

// The accounts the journal leaves unsure, looked up before anything is sent: found ones become
// created, absent ones are sent again. Gives why they could not be looked up, when they could not.
// An absent one is not recorded as such: the call that held it may still have been running in the
// site, and only a refusal held for a second look (this run's) copes with that. A run that stops
// before sending it leaves it unknown in the journal, to be looked up again, never sent blindly.
std::optional<Failure> settleEarlier(Run& run, std::unordered_map<std::string, JournalEntry>& known,
                                     std::unordered_map<std::string, Found>& found) {
  std::vector<std::string> unsure;
  for (const auto& [name, entry] : known) {
    if (entry.state == JournalState::unknown) unsure.push_back(name);
  }
  if (unsure.empty()) return std::nullopt;
  const RunClient session(run);
  const Result<LookupOutcome> looked = session.client.lookup(unsure, run.ledger().createdName());
  if (!looked) {
    run.pending.lookupFailed(looked.error());
    return looked.error();
  }
  for (std::size_t i = 0; i < unsure.size(); ++i) {
    if (const std::optional<std::int64_t> id = looked->ids[i]) {
      // Whose it is is told with the row's e-mail address, once the file gives it.
      found[unsure[i]] = {*id, looked->emails[i]};
    } else {
      run.pending.lookedUpAbsent(unsure[i], true);
      known.erase(unsure[i]);
    }
  }
  return std::nullopt;
}

// An account an earlier run left unknown that a lookup found under the row's user name.
struct FoundEarlier {
  std::size_t row = 0;
  AccountDetails account;
  Found found;
};

// Calls being filled as the file is read, one of each kind, each handed to the queue when full.
class CallFiller {
 public:
  CallFiller(Run& run, CallQueue& queue) : run_(run), queue_(queue) {}
  void add(CallKind kind, std::size_t row, AccountDetails account, std::int64_t id = 0, bool earlier = false) {
    Call& call = calls_[static_cast<std::size_t>(kind)];
    call.kind = kind;
    call.earlier = earlier;
    call.rows.push_back(row);
    call.accounts.push_back(std::move(account));
    if (kind == CallKind::update || kind == CallKind::suspend) call.ids.push_back(id);
    if (call.accounts.size() == run_.options.batch) dispatch(call);
  }
  void dispatchAll() {
    for (Call& call : calls_) dispatch(call);
  }

 private:
  void dispatch(Call& call) {
    if (call.accounts.empty()) return;
    if (call.kind == CallKind::create && profileFields_.wanted(call)) {
      queue_.waitIdle();
      if (run_.stop().stopping()) return run_.ledger().notSent(std::exchange(call, Call{}).accounts.size());
      if (!alone_) alone_.emplace(run_);
      profileFields_.send(alone_->client, run_, std::exchange(call, Call{}));
      return;
    }
    const std::size_t size = call.accounts.size();
    if (!queue_.push(std::exchange(call, Call{}))) run_.ledger().notSent(size);
  }
  Run& run_;
  CallQueue& queue_;
  std::array<Call, 4> calls_;  // by CallKind
  ProfileFieldCheck profileFields_;
  std::optional<RunClient> alone_;  // the main thread's, for the call sent alone
};

// Tells whose the accounts found for an earlier run's unknowns are: the rows' own are skipped, or, in
// a run that updates, updated (an update of an account that run created stores the same values).
void settleFoundEarlier(Run& run, CallFiller& calls, const std::vector<FoundEarlier>& earlier) {
  for (const FoundEarlier& one : earlier) {
    const bool rows = ownerOf(one.account, one.found) == Owner::row;
    if (updating(run.options) && rows) {
      calls.add(CallKind::update, one.row, one.account, one.found.id);
      continue;
    }
    // Taken for the earlier run's creation, as it is skipped: its suspension may not have been sent.
    if (rows && one.account.suspended.value_or(false)) {
      calls.add(CallKind::suspend, one.row, one.account, one.found.id, true);
      continue;
    }
    run.ledger().record(ownedEntry(one.row, one.account, one.found, Standing::skipped));
  }
}

// Reads the file into calls for the workers; accounts the journal knows are skipped, left unknown, or
// finished (an update due, a suspension due), and those an earlier run left unknown that a lookup
// found are told apart by whose they are.
Result<void> dispatchAccounts(Run& run, CallQueue& queue, const AccountSource& source,
                              const std::unordered_map<std::string, JournalEntry>& known,
                              const std::unordered_map<std::string, Found>& foundEarlier,
                              const std::optional<Failure>& lookupFault) {
  std::vector<FoundEarlier> earlier;
  CallFiller calls(run, queue);
  const CallKind fresh = run.options.existing == ExistingAccounts::updateOnly ? CallKind::lookFirst : CallKind::create;
  Result<void> read = source([&](std::size_t row, AccountDetails& account) {
    if (run.stop().stopping()) return false;
    if (const auto entry = known.find(account.username); entry != known.end()) {
      const JournalEntry& was = entry->second;
      if (was.state == JournalState::created ||
          (was.state == JournalState::suspensionDue && !account.suspended.value_or(false))) {
        run.ledger().tell({row, account.username, Standing::skipped, was.id, {}});
      } else if (was.state == JournalState::suspensionDue) {
        calls.add(CallKind::suspend, row, std::move(account), was.id, true);
      } else if (was.state == JournalState::updateDue) {
        // Its update left and its outcome is not known: sent again, as an update is repeatable
        // (measured on 4.5 and 5.0: sent twice, the same update gets the same reply and leaves the
        // same values, even one that changes the account's e-mail address).
        calls.add(CallKind::update, row, std::move(account), was.id);
      } else if (const auto found = foundEarlier.find(account.username); found != foundEarlier.end()) {
        earlier.push_back({row, account, found->second});
      } else {
        Failure why{"An earlier run sent this account and its outcome is not known: the site may have created it", {}};
        if (lookupFault) appendHints(why, *lookupFault);
        run.ledger().tell({row, account.username, Standing::unknown, 0, std::move(why)});
      }
      return true;
    }
    calls.add(fresh, row, std::move(account));
    return true;
  });
  settleFoundEarlier(run, calls, earlier);
  if (!run.stop().stopping()) calls.dispatchAll();
  return read;
}

// Accounts found absent, sent again and refused: the call that held them before may have been still
// running in the site when they were looked up, so they are looked up once more, now that the site
// has refused them (it waited for that call to end to do so). Found ones existed all along. A refusal
// stands only when this lookup can be trusted to find them: one that fails, or that no account known
// to exist vouches for (a token whose user may not read accounts finds none), leaves them unknown,
// for the site may have refused them as taken by the call whose reply was lost.
void lookAgain(Run& run) {
  std::vector<Unsettled> refused = run.pending.takeRefusedAfterAbsent();
  if (refused.empty()) return;
  std::vector<std::string> names;
  names.reserve(refused.size());
  for (const Unsettled& account : refused) names.push_back(account.account.username);
  const RunClient session(run);
  const std::string witness = run.ledger().createdName();
  const Result<LookupOutcome> found = session.client.lookup(names, witness);
  for (std::size_t i = 0; i < refused.size(); ++i) {
    const std::optional<std::int64_t>* foundId = found ? &found->ids[i] : nullptr;
    const std::string& name = names[i];
    const std::size_t row = refused[i].row;
    if (foundId != nullptr && !foundId->has_value() && !witness.empty()) {
      run.ledger().record({row, name, Standing::refused, 0, refused[i].why});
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
        appendHints(why, found.error());
      }
      // With this reason, for the next run to look it up.
      run.ledger().record({row, name, Standing::unknown, 0, std::move(why)});
      continue;
    }
    const bool earlier = run.pending.absentInEarlierRun(name);
    const Found held{**foundId, found->emails[i]};
    run.ledger().record(ownedEntry(row, refused[i].account, held, earlier ? Standing::skipped : Standing::created));
  }
}

// What the site is asked of a value it checks: the component whose strings it has when it has the
// value, in which language, and how a missing one is named.
struct CheckedValue {
  std::string_view field;
  std::string component, lang, missing;
};

std::optional<CheckedValue> checkedValue(const NamedValue& field) {
  // Only names a plugin or a language pack could have: anything else the site refuses by its form.
  const bool plain = !field.value.empty() && std::all_of(field.value.begin(), field.value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!plain) return std::nullopt;
  if (field.name == "lang") {
    return CheckedValue{"lang", "langconfig", field.value,
                        "the site has no language pack " + field.value + " installed"};
  }
  if (field.name == "auth") {
    return CheckedValue{"auth", "auth_" + field.value, "en",
                        "the site has no sign-in method " + field.value + " (no plugin auth_" + field.value + ")"};
  }
  if (field.name == "theme") {
    return CheckedValue{"theme", "theme_" + field.value, "en", "the site has no theme " + field.value};
  }
  return std::nullopt;
}

// Asks the site whether it has the auth, lang and theme values of refused accounts, each value once, at
// most kMostValueChecks of them a run: the causes found by each account's index. Once the function
// cannot be called, the accounts that carry such values get the hint of what it would have told.
std::vector<std::vector<std::string>> valueCauses(const BatchClient& client, std::vector<Unsettled>& held) {
  std::vector<std::vector<std::string>> causes(held.size());
  std::map<std::pair<std::string, std::string>, std::optional<bool>> asked;  // (component, lang) -> has it
  bool usable = true;
  for (std::size_t i = 0; i < held.size(); ++i) {
    bool unseen = false;
    for (const NamedValue& field : held[i].account.extra.fields) {
      const std::optional<CheckedValue> value = checkedValue(field);
      if (!value) continue;
      const std::pair key{value->component, value->lang};
      auto at = asked.find(key);
      if (at == asked.end() && usable && asked.size() < kMostValueChecks) {
        const Result<bool> has = client.hasStrings(value->component, value->lang);
        if (!has) usable = false;
        at = asked.emplace(key, has ? std::optional<bool>(*has) : std::nullopt).first;
      }
      if (at != asked.end() && at->second == false) causes[i].push_back(value->missing);
      if (!usable && (at == asked.end() || !at->second)) unseen = true;
    }
    if (unseen) held[i].why.hints.emplace_back(kValuesUnseenHint);
  }
  return causes;
}

// The refusals whose cause the site did not name, held until the run's calls are done: one lookup (in
// calls of kLookupCallSize) of their e-mail addresses, as written and in lower case (the site matches
// an address only as it stores it), finds the accounts that hold them already, which the site
// refuses to give to another unless it lets accounts share an address. Each is then told refused,
// its reason naming the holder's id, or what its own values tell.
void nameRefusals(Run& run) {
  std::vector<Unsettled> held = run.pending.takeUntold();
  if (held.empty()) return;
  std::vector<std::string> addresses;
  std::unordered_set<std::string> asked;
  for (const Unsettled& one : held) {
    for (std::string address : {one.account.email, lowered(one.account.email)}) {
      if (asked.insert(address).second) addresses.push_back(std::move(address));
    }
  }
  // A lookup changes nothing on the site; it is not made after a signal, which asks the run to end.
  std::optional<Result<std::vector<FoundAccountId>>> holders;
  std::vector<std::vector<std::string>> valuesMissing(held.size());
  if (!run.stop().interrupted()) {
    const RunClient session(run);
    holders = session.client.lookupByEmail(addresses);
    valuesMissing = valueCauses(session.client, held);
  }
  std::vector<Ledger::Entry> entries;
  entries.reserve(held.size());
  for (std::size_t k = 0; k < held.size(); ++k) {
    Unsettled& one = held[k];
    Failure why = std::move(one.why);
    std::vector<std::string> causes = std::move(valuesMissing[k]);
    if (holders && !*holders) {
      why.hints.emplace_back(kAddressUnseenHint);
      appendHints(why, holders->error());
    } else if (holders) {
      std::vector<const FoundAccountId*> found;
      for (const FoundAccountId& holder : **holders) {
        if (holder.email && sameAddress(*holder.email, one.account.email) && holder.username != one.account.username) {
          found.push_back(&holder);
        }
      }
      std::sort(found.begin(), found.end(), [](const auto* a, const auto* b) { return a->id < b->id; });
      if (!found.empty()) {
        const std::size_t more = found.size() - 1;
        causes.push_back("the site holds its e-mail address " + one.account.email + " already, as the account id " +
                         std::to_string(found.front()->id) + " (user name " + found.front()->username + ")" +
                         (more == 0 ? "" : " and " + std::to_string(more) + " more"));
        why.hints.insert(why.hints.begin(), kAddressTakenHint);
      }
    }
    const std::vector<std::string> own = ownCauses(one.account);
    causes.insert(causes.end(), own.begin(), own.end());
    nameCauses(why, causes);
    entries.push_back({one.row, one.account.username, Standing::refused, 0, std::move(why)});
  }
  run.ledger().record(entries);
}

// Accounts journalled unknown and now left so: shown with what kept them from being settled.
void tellUnknown(Run& run, const std::vector<Unsettled>& accounts, const std::optional<Failure>& lookupFault) {
  for (const Unsettled& account : accounts) {
    Failure why = account.why;
    if (lookupFault) appendHints(why, *lookupFault);
    run.ledger().tell({account.row, account.account.username, Standing::unknown, 0, std::move(why)});
  }
}

// How often the accounts of lost replies are looked up and the absent ones sent again: a reply lost
// again (a connection that keeps closing under the calls) is looked up once more, a few times over.
constexpr int kSettleRounds = 3;

// The accounts whose reply was lost in this run: looked up, the found ones created, the absent ones
// sent again; a reply lost again is settled the same way, a few rounds over. The rest stay unknown.
void settleLost(Run& run) {
  std::vector<Unsettled> lost = run.pending.takeUnsettled();
  if (lost.empty()) return;
  const RunClient session(run);
  std::vector<Unsettled> unsent;
  // A lookup changes nothing on the site: it is made even when a fault stopped the run's sending
  // (another call's), only not after a signal, which asks the run to end.
  for (int round = 0; round < kSettleRounds && !lost.empty() && !run.stop().interrupted(); ++round) {
    std::vector<std::string> names;
    names.reserve(lost.size());
    for (const Unsettled& account : lost) names.push_back(account.account.username);
    const Result<LookupOutcome> found = session.client.lookup(names, run.ledger().createdName());
    if (!found) return tellUnknown(run, lost, found.error());
    std::vector<Unsettled> absent;
    std::vector<const AccountDetails*> held;
    std::vector<Found> heldFound;
    std::vector<std::size_t> heldRows;
    for (std::size_t i = 0; i < lost.size(); ++i) {
      Unsettled& account = lost[i];
      if (const std::optional<std::int64_t> id = found->ids[i]) {
        held.push_back(&account.account);
        heldFound.push_back({*id, found->emails[i]});
        heldRows.push_back(account.row);
        continue;
      }
      // Not recorded as absent, as in settleEarlier: unsent, it stays unknown for the next run.
      run.pending.lookedUpAbsent(account.account.username, false);
      absent.push_back(account);
    }
    FollowUps followUps;
    for (std::size_t i = 0; i < held.size(); ++i) {
      Ledger::Entry entry = ownedEntry(heldRows[i], *held[i], heldFound[i], Standing::created);
      // Made by the call whose reply was lost: its suspension is still to be sent.
      if (entry.standing == Standing::created && held[i]->suspended.value_or(false)) {
        entry.due = Due::suspension;
        entry.shown = false;
        followUps.add(followUps.suspend, heldRows[i], *held[i], heldFound[i].id);
      }
      run.ledger().record(entry);
    }
    sendFollowUps(session.client, run, followUps, nullptr);
    std::size_t start = 0;
    for (; start < absent.size() && !run.stop().stopping(); start += run.options.batch) {
      Call call;
      for (std::size_t i = start; i < std::min(absent.size(), start + run.options.batch); ++i) {
        call.rows.push_back(absent[i].row);
        call.accounts.push_back(absent[i].account);
      }
      sendCall(session.client, run, call);
    }
    // Found absent but not sent again, the run having stopped: sent once, they may exist all the same.
    for (std::size_t i = start; i < absent.size(); ++i) {
      absent[i].why.hints.emplace_back(
          "A lookup did not find the account, but the run stopped before it was sent again: the next run looks "
          "it up again.");
      unsent.push_back(std::move(absent[i]));
    }
    lost = run.pending.takeUnsettled();
  }
  // Lost every time, or not looked up as the run stopped: they stay unknown, for the next run.
  lost.insert(lost.end(), std::make_move_iterator(unsent.begin()), std::make_move_iterator(unsent.end()));
  tellUnknown(run, lost, std::nullopt);
}

}  // namespace

void runAccounts(const RunnerParts& parts, const RunnerOptions& options, const AccountSource& source) {
  Run run{parts, options, {}};
  std::unordered_map<std::string, JournalEntry> known = parts.journal.accounts();
  std::unordered_map<std::string, Found> foundEarlier;
  const std::optional<Failure> lookupFault = settleEarlier(run, known, foundEarlier);

  CallQueue queue(options.jobs);
  parts.stop.onStop([&] { parts.ledger.notSent(queue.stop()); });
  if (parts.stop.stopping()) parts.ledger.notSent(queue.stop());
  std::vector<std::thread> workers;
  workers.reserve(options.jobs);
  for (std::size_t i = 0; i < options.jobs; ++i) workers.emplace_back([&] { worker(run, queue); });
  const Result<void> read = dispatchAccounts(run, queue, source, known, foundEarlier, lookupFault);
  queue.close();
  for (std::thread& thread : workers) thread.join();
  parts.stop.onStop({});
  if (!read) parts.stop.stop(read.error());
  settleLost(run);
  lookAgain(run);
  nameRefusals(run);
}
