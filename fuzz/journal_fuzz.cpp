// Opening a journal of any content (cut by a killed run, edited by hand, or no journal at all): never
// crashes; drops a last line without its line end and shortens the file to its whole lines; refuses a
// journal with any other line it cannot read, naming the first; and otherwise says of each account what
// the journal's last line about it says, as another JSON library (nlohmann/json) reads the lines.
//
// A line is read when it is a JSON object, each member named once, that either holds "sending": a list
// of user names (each then unknown); or only "updating": a list of objects of a string "username" and a
// positive whole "id" and nothing else (each then an update due); or a string "username" and a string
// "outcome" that is "created", "exists" or "updated" (with a positive whole "id"; "created" perhaps
// with "suspended": false, a suspension due), "unknown" (with such an id: an update due), "refused" or
// "absent" (these two take the account out), where an "id" that is there is such an id; or only a
// string "site" (the same in every such line). A line that holds "step" is a step's: a string
// "username", a string "step" that is not empty, and either "sending": true and nothing else, or an
// "outcome" "done", "refused" or "unknown" and perhaps a string "reason"; the steps are then as the
// last line of each says. A whole last line without its line end counts.
#include "bulk/journal.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

using nlohmann::json;

// A directory of this process's own, removed when it ends (its name is never freed, for the removal
// runs after the static objects are gone).
const std::string& tempDir() {
  static const std::string* dir = [] {
    auto* name =
        new std::string((std::filesystem::is_directory("/dev/shm") ? std::string("/dev/shm")
                                                                   : std::filesystem::temp_directory_path().string()) +
                        "/journal-fuzz-XXXXXX");
    if (mkdtemp(name->data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(tempDir(), ignored);
    });
    return name;
  }();
  return *dir;
}

struct Expected {
  std::string site;  // the first site line's
  std::unordered_map<std::string, JournalEntry> accounts;
  std::set<std::string> created;  // every name a line says was created
  std::unordered_map<std::string, StepState> steps;
};

bool replayStep(const json& record, Expected& expected) {
  const auto username = record.find("username");
  const auto step = record.find("step");
  if (username == record.end() || !username->is_string() || !step->is_string() || step->get<std::string>().empty())
    return false;
  const std::string id = stepId(username->get<std::string>(), step->get<std::string>());
  if (const auto sending = record.find("sending"); sending != record.end()) {
    if (record.size() != 3 || !sending->is_boolean() || !sending->get<bool>()) return false;
    expected.steps[id] = StepState::sending;
    return true;
  }
  const auto outcome = record.find("outcome");
  const auto reason = record.find("reason");
  if (outcome == record.end() || !outcome->is_string()) return false;
  if (reason != record.end() && !reason->is_string()) return false;
  if (record.size() != (reason != record.end() ? 4u : 3u)) return false;
  const std::string state = outcome->get<std::string>();
  if (state == "done") {
    expected.steps[id] = StepState::done;
  } else if (state == "refused") {
    expected.steps[id] = StepState::refused;
  } else if (state == "unknown") {
    expected.steps[id] = StepState::unknown;
  } else {
    return false;
  }
  return true;
}

// An account's id as a line holds it: a whole number from 1.
std::optional<std::int64_t> positiveId(const json& id) {
  if (!id.is_number_integer()) return std::nullopt;
  std::int64_t value = 0;
  if (id.is_number_unsigned()) {
    if (id.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    value = static_cast<std::int64_t>(id.get<std::uint64_t>());
  } else {
    value = id.get<std::int64_t>();
  }
  if (value <= 0) return std::nullopt;
  return value;
}

// `{"updating":[{"username":"u7","id":100},...]}`, the line's only member.
bool replayUpdating(const json& list, Expected& expected) {
  if (!list.is_array()) return false;
  std::vector<std::pair<std::string, std::int64_t>> due;
  for (const json& account : list) {
    if (!account.is_object() || account.size() != 2) return false;
    const auto name = account.find("username");
    const auto id = account.find("id");
    if (name == account.end() || !name->is_string() || id == account.end()) return false;
    const auto value = positiveId(*id);
    if (!value) return false;
    due.emplace_back(name->get<std::string>(), *value);
  }
  for (auto& [name, id] : due) expected.accounts[std::move(name)] = {JournalState::updateDue, id};
  return true;
}

// `{"username":..,"outcome":..}` with perhaps an "id" and a "suspended".
bool replayOutcome(const json& record, Expected& expected) {
  const auto username = record.find("username");
  const auto outcome = record.find("outcome");
  if (username == record.end() || !username->is_string() || outcome == record.end() || !outcome->is_string())
    return false;
  const std::string name = username->get<std::string>();
  const std::string state = outcome->get<std::string>();
  const auto id = record.find("id");
  std::optional<std::int64_t> held;
  if (id != record.end() && !(held = positiveId(*id))) return false;
  if (state == "created" || state == "exists" || state == "updated") {
    if (!held) return false;
    JournalState standing = JournalState::created;
    if (const auto suspended = record.find("suspended"); suspended != record.end()) {
      if (!suspended->is_boolean() || suspended->get<bool>() || state != "created") return false;
      standing = JournalState::suspensionDue;
    }
    expected.accounts[name] = {standing, *held};
    expected.created.insert(name);
  } else if (state == "unknown") {
    expected.accounts[name] = held ? JournalEntry{JournalState::updateDue, *held} : JournalEntry{};
  } else if (state == "refused" || state == "absent") {
    expected.accounts.erase(name);
  } else {
    return false;
  }
  return true;
}

// Replays one line into `expected`; false when it is not a line of a journal.
bool replay(std::string_view line, Expected& expected) {
  // A NUL byte is no JSON. A byte order mark in front (an editor's) is skipped, by both libraries.
  if (line.find('\0') != std::string_view::npos) return false;
  // A member named twice in the line's own object makes no line; deeper, the other library keeps both,
  // which an update's list counts (nlohmann keeps the last only).
  bool doubled = false, doubledDeeper = false;
  std::vector<std::set<std::string>> keys;
  const json::parser_callback_t note = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == json::parse_event_t::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
      (keys.size() == 1 ? doubled : doubledDeeper) = true;
    return true;
  };
  const json record = json::parse(line, note, /*allow_exceptions=*/false);
  if (record.is_discarded() || !record.is_object() || doubled) return false;
  if (record.contains("step")) return replayStep(record, expected);
  if (const auto site = record.find("site"); site != record.end()) {
    // A journal names one site; a second line naming another is no line of it.
    if (!site->is_string() || record.size() != 1) return false;
    if (!expected.site.empty() && expected.site != site->get<std::string>()) return false;
    expected.site = site->get<std::string>();
    return true;
  }
  if (const auto sending = record.find("sending"); sending != record.end()) {
    if (!sending->is_array()) return false;
    for (const json& name : *sending) {
      if (!name.is_string()) return false;
    }
    for (const json& name : *sending) expected.accounts[name.get<std::string>()] = {JournalState::unknown, 0};
    return true;
  }
  if (const auto updating = record.find("updating"); updating != record.end()) {
    return record.size() == 1 && !doubledDeeper && replayUpdating(*updating, expected);
  }
  return replayOutcome(record, expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string path = tempDir() + "/run.journal";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(size));

  Expected expected;
  std::optional<std::size_t> damaged;  // the first line that cannot be read
  std::size_t whole = 0, lineNumber = 0;
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', whole)) {
    ++lineNumber;
    if (!replay(text.substr(whole, end - whole), expected)) {
      damaged = lineNumber;
      break;
    }
    whole = end + 1;
  }
  // A whole last line without its line end is read, and ended; one cut short is dropped.
  std::size_t kept = whole;
  if (!damaged && whole < text.size() && replay(text.substr(whole), expected)) kept = text.size() + 1;

  Result<std::unique_ptr<Journal>> journal = Journal::open(path);
  if (damaged) {
    if (journal) std::abort();
    if (journal.error().text.find("at line " + std::to_string(*damaged) + ":") == std::string::npos) std::abort();
  } else {
    if (!journal) std::abort();
    const auto& accounts = (*journal)->accounts();
    if (accounts.size() != expected.accounts.size()) std::abort();
    for (const auto& [name, entry] : expected.accounts) {
      const auto at = accounts.find(name);
      if (at == accounts.end() || at->second.state != entry.state || at->second.id != entry.id) std::abort();
    }
    const std::string& witness = (*journal)->createdName();
    if (witness.empty() != expected.created.empty()) std::abort();
    if (!witness.empty() && !expected.created.contains(witness)) std::abort();
    if ((*journal)->site() != expected.site) std::abort();
    if ((*journal)->steps() != expected.steps) std::abort();
    // The cut last line is gone from the file, the whole ones are kept as they were.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || static_cast<std::size_t>(info.st_size) != kept) std::abort();
  }
  journal = Result<std::unique_ptr<Journal>>(nullptr);
  std::filesystem::remove(path);
  return 0;
}
