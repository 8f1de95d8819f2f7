/*
 * Turns the outcomes of accounts and their steps into journal records, running counts and JSON
 * lines, and holds the one stop signal of a run. Notices that a call is about to leave go to the
 * journal first, and a batch of outcomes is journalled before its lines reach the sink, so a line
 * shown that way is already on record. A failed journal write stops the run with that failure,
 * while a sink that cannot show a line halts it. Counts, the found name and the kept standings
 * share one lock, which is also held while the sink shows a line.
 */
#include "bulk/ledger.h"

#include "util/json_string.h"

#include <utility>
#include <vector>

namespace {

std::string hintsJson(const std::vector<std::string>& hints) {
  std::string json = "[";
  for (std::size_t i = 0; i < hints.size(); ++i) json += (i > 0 ? "," : "") + jsonString(hints[i]);
  return json + "]";
}

}  // namespace

// An id of 0 stands for no id and is left out. The outcome's name is put between quotes as it is,
// so standing names must need no escaping, unlike user names and reasons, which go through
// jsonString.
std::string jsonLine(const AccountLine& line) {
  std::string text = "{\"row\":" + std::to_string(line.row) + ",\"username\":" + jsonString(line.username) +
                     ",\"outcome\":\"" + std::string(standingName(line.standing)) + "\"";
  if (line.id != 0) text += ",\"id\":" + std::to_string(line.id);
  if (line.suspensionDue) text += ",\"suspended\":false";
  if (line.why != nullptr) {
    text += ",\"reason\":" + jsonString(line.why->text) + ",\"hints\":" + hintsJson(line.why->hints);
  }
  return text + "}";
}

namespace {

// The step's own members: what it names, in the file's words.
std::string stepMembers(const Step& step) {
  std::string text;
  // Puts a comma before each member, so the case must assign the "step" member to the text first;
  // a call before that would be overwritten.
  const auto member = [&](std::string_view name, const std::string& value) {
    text += ",\"" + std::string(name) + "\":" + jsonString(value);
  };
  switch (step.kind) {
    case StepKind::enrol:
      text = "\"step\":\"enrol\"";
      member("course", step.course);
      member("role", step.role);
      break;
    case StepKind::group:
      text = "\"step\":\"group\"";
      member("course", step.course);
      member("group", step.group);
      break;
    case StepKind::cohort:
      text = "\"step\":\"cohort\"";
      member("cohort", step.cohort);
      break;
    case StepKind::role:
      text = "\"step\":\"role\"";
      member("role", step.role);
      // Category 0 means the role names no category, and the member is left out.
      if (step.categoryId != 0) text += ",\"category\":" + std::to_string(step.categoryId);
      break;
  }
  return text;
}

}  // namespace

std::string jsonLine(const AccountStepsLine& line) {
  std::string text = "{\"row\":" + std::to_string(line.row) + ",\"username\":" + jsonString(line.username) +
                     ",\"outcome\":\"" + std::string(standingName(line.standing)) + "\"";
  if (line.id != 0) text += ",\"id\":" + std::to_string(line.id);
  text += ",\"steps\":[";
  for (std::size_t i = 0; i < line.steps.size(); ++i) {
    const StepLine& step = line.steps[i];
    text += (i > 0 ? ",{" : "{") + stepMembers(*step.step) + ",\"outcome\":\"" +
            std::string(stepStandingName(step.standing)) + "\"";
    // A done step gives no reason even when one is attached; refused, unknown and unsent steps
    // give theirs.
    if (step.why != nullptr && step.standing != StepStanding::done) text += ",\"reason\":" + jsonString(step.why->text);
    text += "}";
  }
  return text + "]}";
}

// The first cause wins: a failure after an interruption, or after another failure, is dropped, so
// failure() and interrupted() never both report. The listener is called after mutex_ is released,
// so it can ask for either.
void RunStop::stop(Failure why) {
  {
    const std::lock_guard lock(mutex_);
    if (!failure_ && !interrupted_) failure_ = std::move(why);
  }
  stopped();
}

void RunStop::interrupt() {
  {
    const std::lock_guard lock(mutex_);
    if (!failure_) interrupted_ = true;
  }
  stopped();
}

void RunStop::stopped() {
  // Only the first caller gets past the exchange, so the listener runs at most once however many
  // threads stop the run.
  if (stopping_.exchange(true)) return;
  // Held while the listener runs, so that it is never called once it has been taken away.
  const std::lock_guard lock(listenerMutex_);
  if (listener_) listener_();
}

std::optional<Failure> RunStop::failure() const {
  const std::lock_guard lock(mutex_);
  return failure_;
}

bool RunStop::interrupted() const {
  const std::lock_guard lock(mutex_);
  return interrupted_;
}

// Waits for a running listener to return before replacing it, so what the old one refers to can be
// destroyed afterwards. A listener set after the stop is not called.
void RunStop::onStop(std::function<void()> listener) {
  const std::lock_guard lock(listenerMutex_);
  listener_ = std::move(listener);
}

Ledger::Ledger(Journal& journal, OutcomeSink& sink, RunStop& stop, std::size_t total)
    : journal_(journal), sink_(sink), stop_(stop), createdName_(journal.createdName()) {
  counts_.total = total;
}

// Must succeed before the call leaves: false means the journal could not record these accounts and
// the run has been told to stop.
bool Ledger::sending(std::span<const std::string_view> usernames) {
  const Result<void> recorded = journal_.sending(usernames);
  if (!recorded) stop_.stop(recorded.error());
  return recorded.has_value();
}

bool Ledger::updating(std::span<const Journal::Updating> accounts) {
  const Result<void> recorded = journal_.updating(accounts);
  if (!recorded) stop_.stop(recorded.error());
  return recorded.has_value();
}

// Journals the whole batch with one write, then shows it. When that write fails, no entry of the
// batch is shown or counted.
void Ledger::record(std::span<const Entry> entries) {
  std::vector<Journal::Settlement> settlements;
  settlements.reserve(entries.size());
  for (const Entry& entry : entries) {
    // What is due keeps its standing: the next run finishes it rather than looking it up.
    Standing journalled = entry.shown || entry.due != Due::nothing ? entry.standing : Standing::unknown;
    // The journal has to keep a skipped account as one the site holds, so it is written as
    // created. An entry neither shown nor due anything was already turned into unknown above,
    // whatever its standing, and is looked up by the next run.
    if (journalled == Standing::skipped) journalled = Standing::created;
    settlements.push_back({entry.username, journalled, entry.id, entry.why.text, entry.due});
  }
  if (const Result<void> recorded = journal_.settled(settlements); !recorded) {
    // Not shown: the journal does not hold it, and the run stops.
    stop_.stop(recorded.error());
    return;
  }
  for (const Entry& entry : entries) {
    if (entry.shown) show(entry);
  }
}

void Ledger::tell(const Entry& entry) { show(entry); }

void Ledger::show(const Entry& entry) {
  const bool suspensionDue = entry.due == Due::suspension;
  // Refused and unknown entries carry their reason even when its text is empty; an account
  // awaiting suspension carries one only when there is text.
  const bool reason = entry.standing == Standing::refused || entry.standing == Standing::unknown ||
                      (suspensionDue && !entry.why.text.empty());
  const AccountLine line{entry.row,    entry.username, entry.standing, entry.id, reason ? &entry.why : nullptr,
                         suspensionDue};
  bool shown = true;
  {
    const std::lock_guard lock(mutex_);
    switch (entry.standing) {
      case Standing::created:
        ++counts_.created;
        // Counted on top of created, not instead of it: three created accounts, one still to be
        // suspended, give created 3 and notSuspended 1.
        if (suspensionDue) ++counts_.notSuspended;
        if (createdName_.empty()) createdName_ = entry.username;
        break;
      case Standing::updated:
        ++counts_.updated;
        if (createdName_.empty()) createdName_ = entry.username;
        break;
      case Standing::skipped:
        ++counts_.skipped;
        if (suspensionDue) ++counts_.notSuspended;
        break;
      case Standing::exists:
        ++counts_.exists;
        if (createdName_.empty()) createdName_ = entry.username;
        break;
      case Standing::refused:
        ++counts_.refused;
        break;
      case Standing::unknown:
        ++counts_.unknown;
        break;
    }
    // An account shown twice keeps its latest standing.
    if (keepStandings_) standings_[std::string(entry.username)] = {entry.standing, entry.id};
    // Shown under the lock, so lines from several threads reach the sink one at a time and in the
    // order they are counted. The sink must not call back into the ledger, which would wait for
    // this same lock.
    shown = sink_.show(line);
  }
  // The journal keeps what could not be shown; no more calls are sent into a closed output. Stopped
  // outside the lock: stopping counts the accounts left unsent.
  if (!shown && !outputFailed_.exchange(true)) stop_.halt();
}

void Ledger::notSent(std::size_t accounts) {
  const std::lock_guard lock(mutex_);
  counts_.notSent += accounts;
}

Counts Ledger::counts() const {
  const std::lock_guard lock(mutex_);
  return counts_;
}

std::string Ledger::createdName() const {
  const std::lock_guard lock(mutex_);
  return createdName_;
}

bool Ledger::stepsSending(std::span<const StepRef> steps) {
  const Result<void> recorded = journal_.stepsSending(steps);
  if (!recorded) stop_.stop(recorded.error());
  return recorded.has_value();
}

bool Ledger::stepsSettled(std::span<const Journal::StepSettlement> settlements) {
  const Result<void> recorded = journal_.stepsSettled(settlements);
  if (!recorded) stop_.stop(recorded.error());
  return recorded.has_value();
}

// Counts each step of the line by its standing, but writes nothing to the journal: stepsSettled
// does that separately.
void Ledger::show(const AccountStepsLine& line) {
  bool shown = true;
  {
    const std::lock_guard lock(mutex_);
    for (const StepLine& step : line.steps) {
      switch (step.standing) {
        case StepStanding::done:
          ++counts_.steps.done;
          break;
        case StepStanding::refused:
          ++counts_.steps.refused;
          break;
        case StepStanding::unknown:
          ++counts_.steps.unknown;
          break;
        case StepStanding::notSent:
          ++counts_.steps.notSent;
          break;
      }
    }
    shown = sink_.show(line);
  }
  // The flag is shared with the accounts' show, so a closed output halts the run once, whichever
  // kind of line met it first.
  if (!shown && !outputFailed_.exchange(true)) stop_.halt();
}

// For steps that appear in no shown line; one shown as notSent is already counted by show and
// would count twice here.
void Ledger::stepsNotSent(std::size_t steps) {
  const std::lock_guard lock(mutex_);
  counts_.steps.notSent += steps;
}

// Call it before the first account is shown: standings shown earlier are not filled in afterwards.
void Ledger::keepStandings() {
  const std::lock_guard lock(mutex_);
  keepStandings_ = true;
}

// Empty when the account has not been shown since keepStandings, which includes entries journalled
// with shown false.
std::optional<std::pair<Standing, std::int64_t>> Ledger::standingShown(std::string_view username) const {
  const std::lock_guard lock(mutex_);
  const auto at = standings_.find(std::string(username));
  if (at == standings_.end()) return std::nullopt;
  return at->second;
}
