#include "bulk/steps_runner.h"

#include "site/memberships.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// How often a step whose reply was lost is sent in this run. Each of the four calls answers the same
// when repeated (measured on 4.5 and 5.0: enrolments, group members and roles answer null again and
// hold one row; a cohort member answers "already a member", code 3, which is done): so a lost reply is
// settled by sending the same entries again, a few times over for a connection that keeps breaking.
// What is still lost then stays unknown, and the next run sends it again.
constexpr int kSendRounds = 3;

// Calls of each kind a worker has in a chunk of the file, at least: enough that the workers rarely
// wait for one another at the end of a chunk, few enough that a chunk's steps are a small share of a
// large file's.
constexpr std::size_t kCallsPerWorker = 8;

MembershipKind kindOf(StepKind kind) {
  switch (kind) {
    case StepKind::enrol:
      return MembershipKind::enrol;
    case StepKind::group:
      return MembershipKind::group;
    case StepKind::cohort:
      return MembershipKind::cohort;
    case StepKind::role:
      break;
  }
  return MembershipKind::role;
}

// One step of one account in this run.
struct Item {
  Step step;
  std::string key;
  StepStanding standing = StepStanding::notSent;
  Failure why;
  bool toSend = false;  // not journalled done by an earlier run
};

struct AccountSteps {
  std::size_t row = 0;
  std::string username;
  std::int64_t id = 0;
  Standing standing = Standing::created;
  std::vector<Item> items;
};

struct ItemRef {
  std::size_t account = 0, item = 0;
};

// A call of entries of one kind, of several accounts.
struct StepCall {
  MembershipKind kind = MembershipKind::enrol;
  std::vector<ItemRef> items;
  int round = 0;      // how often its entries were sent before, their reply lost
  bool part = false;  // a half of a refused call, or entries sent again: not sent once the run stops
  // Why its entries may be on the site already (a lost reply; a cohort call that wrote some of its
  // members): not sent, they are unknown rather than not sent.
  std::optional<Failure> mayBeWritten;
};

// The calls of a chunk's wave, for the workers; the halves of refused calls, and entries sent again,
// go first.
class StepQueue {
 public:
  void push(StepCall call) {
    const std::lock_guard lock(mutex_);
    if (stopped_) return;
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  // Taken even once the queue stopped: the worker settles it as not sent.
  void pushPart(StepCall call) {
    const std::lock_guard lock(mutex_);
    parts_.push_back(std::move(call));
    changed_.notify_all();
  }
  std::optional<StepCall> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !parts_.empty() || !calls_.empty() || (closed_ && busy_ == 0); });
    std::deque<StepCall>& from = !parts_.empty() ? parts_ : calls_;
    if (from.empty()) return std::nullopt;
    StepCall call = std::move(from.front());
    from.pop_front();
    ++busy_;
    return call;
  }
  void finished() {
    const std::lock_guard lock(mutex_);
    --busy_;
    changed_.notify_all();
  }
  // Waits until every call handed in is done.
  void waitIdle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return calls_.empty() && parts_.empty() && busy_ == 0; });
  }
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  // The calls waiting are not sent: their steps stay not sent.
  void stop() {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    calls_.clear();
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<StepCall> calls_, parts_;
  std::size_t busy_ = 0;
  bool closed_ = false, stopped_ = false;
};

// Why the calls of a kind stopped: the site refused a call of its function as it would every one (the
// function not in the token's service, a capability the token's role lacks). The other kinds go on,
// as their functions may still be taken.
class StoppedKinds {
 public:
  // True for the first stop of `kind`.
  bool stop(MembershipKind kind, const Failure& why) {
    const std::lock_guard lock(mutex_);
    std::optional<Failure>& held = why_[static_cast<std::size_t>(kind)];
    if (held) return false;
    held = why;
    return true;
  }
  std::optional<Failure> why(MembershipKind kind) const {
    const std::lock_guard lock(mutex_);
    return why_[static_cast<std::size_t>(kind)];
  }
  bool stopped(MembershipKind kind) const { return why(kind).has_value(); }

 private:
  mutable std::mutex mutex_;
  std::array<std::optional<Failure>, 4> why_;  // by MembershipKind
};

struct StepRun {
  const RunnerParts& parts;
  const StepsOptions& options;
  StepQueue queue;
  StoppedKinds stoppedKinds;
  // The chunk of the file being sent: read by the workers while a wave is out, each item written only
  // by the worker holding its call.
  std::vector<AccountSteps> chunk;
  Ledger& ledger() const { return parts.ledger; }
  RunStop& stop() const { return parts.stop; }
  Item& item(const ItemRef& ref) { return chunk[ref.account].items[ref.item]; }
};

std::size_t perCall(const StepsOptions& options, MembershipKind kind) {
  if (options.perCall != 0) return options.perCall;
  switch (kind) {
    case MembershipKind::enrol:
      return kEnrolmentsPerCall;
    case MembershipKind::group:
      return kGroupMembersPerCall;
    case MembershipKind::cohort:
      return kCohortMembersPerCall;
    case MembershipKind::role:
      break;
  }
  return kRolesPerCall;
}

Membership membershipOf(const Step& step, std::int64_t userId) {
  return Membership{userId,          step.courseId,  step.groupId, step.cohortId, step.roleId,
                    step.categoryId, step.timeStart, step.timeEnd, step.suspended};
}

StepRef refOf(StepRun& run, const StepCall& call, std::size_t i) {
  const ItemRef& ref = call.items[i];
  return StepRef{run.chunk[ref.account].username, run.item(ref).key};
}

// What the call's sending tells the run: each part journalled before it leaves, the outcomes kept in
// `results`, the halves of a refused call handed to the queue for any free worker.
MembershipHooks stepHooks(StepRun& run, const StepCall& call, std::vector<MembershipResult>& results) {
  MembershipHooks hooks;
  hooks.sending = [&run, &call](std::span<const std::size_t> indexes) {
    std::vector<StepRef> steps;
    steps.reserve(indexes.size());
    for (const std::size_t i : indexes) steps.push_back(refOf(run, call, i));
    return run.ledger().stepsSending(steps);
  };
  hooks.settled = [&results](const MembershipResult& result) { results.push_back(result); };
  hooks.stopping = [&run, &call] { return run.stop().stopping() || run.stoppedKinds.stopped(call.kind); };
  hooks.sendApart = [&run, &call](std::span<const std::size_t> indexes) {
    StepCall half{call.kind, {}, call.round, true, call.mayBeWritten};
    // A cohort call is written member by member: the half of one that warned may hold members the
    // site added.
    if (call.kind == MembershipKind::cohort && !half.mayBeWritten) {
      half.mayBeWritten = Failure{
          "the site added some of its call's members and warned of others, and the run stopped before this one "
          "was sent again to tell which",
          {}};
    }
    for (const std::size_t i : indexes) half.items.push_back(call.items[i]);
    run.queue.pushPart(std::move(half));
    return true;
  };
  return hooks;
}

// Journals the outcomes of a call's entries and keeps them for the accounts' lines. Entries whose
// reply was lost go again, in a call of their own.
void settleStepCall(StepRun& run, const StepCall& call, std::vector<MembershipResult>& results) {
  std::vector<Journal::StepSettlement> settlements;
  std::vector<std::size_t> settledIndexes;
  StepCall again{call.kind, {}, call.round + 1, true, std::nullopt};
  const auto settle = [&](std::size_t i, StepStanding standing, Failure why) {
    Item& item = run.item(call.items[i]);
    item.standing = standing;
    item.why = std::move(why);
    settlements.push_back({refOf(run, call, i), standing, item.why.text});
    settledIndexes.push_back(i);
  };
  for (MembershipResult& result : results) {
    switch (result.outcome) {
      case MembershipOutcome::done:
        settle(result.index, StepStanding::done, {});
        break;
      case MembershipOutcome::refused:
        settle(result.index, StepStanding::refused, std::move(result.why));
        break;
      case MembershipOutcome::unknown:
        // Sent again, the same entries get the same answer and leave one membership (measured on 4.5
        // and 5.0 for all four calls; see kSendRounds): a lost reply is settled by sending them again.
        if (call.round + 1 < kSendRounds && !run.stop().stopping()) {
          again.items.push_back(call.items[result.index]);
          if (!again.mayBeWritten) again.mayBeWritten = result.why;
        } else {
          settle(result.index, StepStanding::unknown, std::move(result.why));
        }
        break;
      case MembershipOutcome::notSent:
        if (call.mayBeWritten) {
          settle(result.index, StepStanding::unknown, *call.mayBeWritten);
        } else {
          Item& item = run.item(call.items[result.index]);
          item.standing = StepStanding::notSent;
          const std::optional<Failure> kindStopped = run.stoppedKinds.why(call.kind);
          item.why = kindStopped ? *kindStopped : result.why;
        }
        break;
    }
  }
  if (!run.ledger().stepsSettled(settlements)) {
    // The journal says they were sent, and no more: so they are shown unknown.
    for (const std::size_t i : settledIndexes) {
      Item& item = run.item(call.items[i]);
      item.standing = StepStanding::unknown;
      item.why = Failure{"the outcome could not be journalled: the next run sends it again", {}};
    }
  }
  if (!again.items.empty()) run.queue.pushPart(std::move(again));
}

// Sends one call and settles its entries: journalled, then held for the account's line.
void sendStepCall(StepRun& run, const MembershipClient& client, const StepCall& call) {
  std::vector<Membership> entries;
  entries.reserve(call.items.size());
  for (const ItemRef& ref : call.items) entries.push_back(membershipOf(run.item(ref).step, run.chunk[ref.account].id));
  std::vector<MembershipResult> results;
  // A call of the file taken as the run, or its kind, stopped goes no more; a part of one goes to the
  // client, which settles it unsent.
  if (!call.part && (run.stop().stopping() || run.stoppedKinds.stopped(call.kind))) {
    for (std::size_t i = 0; i < call.items.size(); ++i) results.push_back({i, MembershipOutcome::notSent, {}});
    return settleStepCall(run, call, results);
  }
  const MembershipsOutcome outcome = client.send(call.kind, entries, stepHooks(run, call, results), call.part);
  if (outcome.functionStopped && run.stoppedKinds.stop(call.kind, *outcome.functionStopped)) {
    Failure notice = *outcome.functionStopped;
    notice.text += "; the run sent no more of its calls";
    run.parts.notice(notice);
  }
  settleStepCall(run, call, results);
  if (outcome.runStopped && !run.stop().stopping()) run.stop().stop(*outcome.runStopped);
}

// Each worker's calls go over a transport of its own, on the run's shared connections.
void stepWorker(StepRun& run) {
  const std::unique_ptr<Transport> transport = run.parts.calls.transport();
  const MembershipClient client(run.parts.site, *transport, run.parts.secrets, run.parts.endpoint);
  while (std::optional<StepCall> call = run.queue.pop()) {
    sendStepCall(run, client, *call);
    run.queue.finished();
  }
}

// A group takes only accounts enrolled in its course, so a group step goes after the enrolments of
// its account in that course, and not at all when this run sent some and none of them was confirmed done.
std::optional<Failure> groupWaits(const AccountSteps& account, const Item& group) {
  bool sent = false;
  for (const Item& other : account.items) {
    if (other.step.kind != StepKind::enrol || other.step.courseId != group.step.courseId) continue;
    if (!other.toSend || other.standing == StepStanding::done) return std::nullopt;
    sent = true;
  }
  if (!sent) return std::nullopt;
  return Failure{"not sent: the enrolment in " + group.step.course + " it needs was not confirmed", {}};
}

// What a step writes into on the site: its course (an enrolment, a group), its cohort, its role's
// category. Calls in flight at once that write into different ones wait less on each other in the
// site's database than calls that each write a little into all of them.
std::int64_t writtenInto(const Step& step) {
  switch (step.kind) {
    case StepKind::enrol:
    case StepKind::group:
      return step.courseId;
    case StepKind::cohort:
      return step.cohortId;
    case StepKind::role:
      break;
  }
  return step.categoryId;
}

// Sends the chunk's steps of `kinds`, in calls of many accounts, each call's entries of as few courses
// (cohorts, categories) as may be, and waits until all are settled.
void sendWave(StepRun& run, std::initializer_list<StepKind> kinds) {
  for (const StepKind kind : kinds) {
    const MembershipKind membership = kindOf(kind);
    const std::size_t size = perCall(run.options, membership);
    std::vector<ItemRef> items;
    for (std::size_t a = 0; a < run.chunk.size(); ++a) {
      AccountSteps& account = run.chunk[a];
      for (std::size_t i = 0; i < account.items.size(); ++i) {
        Item& item = account.items[i];
        if (item.step.kind != kind || !item.toSend || run.stoppedKinds.stopped(membership)) continue;
        if (kind == StepKind::group) {
          if (std::optional<Failure> waits = groupWaits(account, item)) {
            item.why = std::move(*waits);
            continue;
          }
        }
        items.push_back({a, i});
      }
    }
    std::stable_sort(items.begin(), items.end(), [&](const ItemRef& x, const ItemRef& y) {
      return writtenInto(run.item(x).step) < writtenInto(run.item(y).step);
    });
    StepCall call{membership, {}, 0, false, std::nullopt};
    for (const ItemRef& ref : items) {
      call.items.push_back(ref);
      if (call.items.size() == size) run.queue.push(std::exchange(call, StepCall{membership, {}, 0, false, {}}));
    }
    if (!call.items.empty()) run.queue.push(std::move(call));
  }
  run.queue.waitIdle();
}

// Shows each account of the chunk with its steps, in the file's order.
void showChunk(StepRun& run) {
  const Failure stopped{"the run stopped before it was sent", {}};
  for (const AccountSteps& account : run.chunk) {
    // Why the steps never sent were not: their kind stopped, or the run did.
    std::vector<std::optional<Failure>> kinds(account.items.size());
    std::vector<StepLine> lines;
    lines.reserve(account.items.size());
    for (std::size_t i = 0; i < account.items.size(); ++i) {
      const Item& item = account.items[i];
      const Failure* why = &item.why;
      if (item.standing == StepStanding::notSent && item.why.text.empty()) {
        kinds[i] = run.stoppedKinds.why(kindOf(item.step.kind));
        why = kinds[i] ? &*kinds[i] : &stopped;
      }
      lines.push_back({&item.step, item.standing, why});
    }
    run.ledger().show(AccountStepsLine{account.row, account.username, account.standing, account.id, lines});
  }
}

void sendChunk(StepRun& run) {
  if (run.chunk.empty()) return;
  // Enrolments first, and cohorts and roles beside them (they need no enrolment); then the groups.
  if (!run.stop().stopping()) sendWave(run, {StepKind::enrol, StepKind::cohort, StepKind::role});
  if (!run.stop().stopping()) sendWave(run, {StepKind::group});
  showChunk(run);
  run.chunk.clear();
}

// The account's steps in this run: each key once (the file may name a step twice), those the journal
// holds done settled already.
AccountSteps accountSteps(std::size_t row, std::string_view username, std::int64_t id, Standing standing,
                          const Steps& steps, const std::unordered_map<std::string, StepState>& journalled) {
  AccountSteps account{row, std::string(username), id, standing, {}};
  std::unordered_set<std::string> keys;
  for (const Step& step : steps) {
    std::string key = stepKey(step);
    if (!keys.insert(key).second) continue;
    const auto was = journalled.find(stepId(username, key));
    const bool done = was != journalled.end() && was->second == StepState::done;
    Item item{step, std::move(key), done ? StepStanding::done : StepStanding::notSent, {}, !done};
    account.items.push_back(std::move(item));
  }
  return account;
}

}  // namespace

std::string stepKey(const Step& step) {
  switch (step.kind) {
    case StepKind::enrol:
      return "enrol:" + std::to_string(step.courseId) + ":" + std::to_string(step.roleId);
    case StepKind::group:
      return "group:" + std::to_string(step.groupId);
    case StepKind::cohort:
      return "cohort:" + std::to_string(step.cohortId);
    case StepKind::role:
      break;
  }
  return "role:" + std::to_string(step.roleId) + ":" + std::to_string(step.categoryId);
}

void runSteps(const RunnerParts& parts, const StepsOptions& options, const StepSource& source) {
  StepRun run{parts, options, {}, {}, {}};
  // What the journal held before this phase: its own lines of this phase change nothing it decides.
  const std::unordered_map<std::string, StepState> journalled = parts.journal.steps();
  const std::unordered_map<std::string, JournalEntry>& accounts = parts.journal.accounts();
  const std::size_t jobs = std::max<std::size_t>(options.jobs, 1);
  const std::size_t chunkSteps = jobs * kCallsPerWorker * perCall(options, MembershipKind::enrol);

  parts.stop.onStop([&] { run.queue.stop(); });
  std::vector<std::thread> workers;
  workers.reserve(jobs);
  for (std::size_t i = 0; i < jobs; ++i) workers.emplace_back([&] { stepWorker(run); });
  std::size_t toSend = 0;
  const Result<void> read = source([&](std::size_t row, std::string_view username, const Steps& steps) {
    if (steps.empty()) return true;
    const auto held = accounts.find(std::string(username));
    const bool onSite =
        held != accounts.end() && held->second.id != 0 &&
        (held->second.state == JournalState::created || held->second.state == JournalState::suspensionDue);
    // Nothing is sent once the run stops; the rest of the file is read only to count its steps.
    if (!onSite || parts.stop.stopping()) {
      parts.ledger.stepsNotSent(steps.size());
      return true;
    }
    const std::optional<std::pair<Standing, std::int64_t>> shown = parts.ledger.standingShown(username);
    AccountSteps account =
        accountSteps(row, username, held->second.id, shown ? shown->first : Standing::skipped, steps, journalled);
    for (const Item& item : account.items) toSend += item.toSend ? 1 : 0;
    run.chunk.push_back(std::move(account));
    if (toSend >= chunkSteps) {
      sendChunk(run);
      toSend = 0;
    }
    return true;
  });
  sendChunk(run);
  run.queue.close();
  for (std::thread& thread : workers) thread.join();
  parts.stop.onStop({});
  if (!read && !parts.stop.stopping()) parts.stop.stop(read.error());
}
