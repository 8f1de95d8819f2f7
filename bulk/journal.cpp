#include "bulk/journal.h"

#include "site/http/url.h"
#include "site/request.h"
#include "util/json_string.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// The longest line a journal of this program holds: a call's user names, or a reason the site gave.
constexpr std::size_t kLongestLine = std::size_t{8} << 20;

std::string systemFault(const std::string& what, const std::string& path) {
  return "cannot " + what + " the journal " + path + ": " + std::strerror(errno);
}

// Whether every string and member name in `value` is UTF-8: the JSON reader lets an escaped lone
// surrogate (\udc00) through as bytes that are not. Walked without recursion, as a line may nest deep.
bool holdsOnlyText(const rapidjson::Value& value) {
  const auto isText = [](const rapidjson::Value& string) {
    return isUtf8(std::string_view(string.GetString(), string.GetStringLength()));
  };
  std::vector<const rapidjson::Value*> pending{&value};
  while (!pending.empty()) {
    const rapidjson::Value& next = *pending.back();
    pending.pop_back();
    if (next.IsString() && !isText(next)) return false;
    if (next.IsArray()) {
      for (const auto& element : next.GetArray()) pending.push_back(&element);
    } else if (next.IsObject()) {
      for (const auto& member : next.GetObject()) {
        if (!isText(member.name)) return false;
        pending.push_back(&member.value);
      }
    }
  }
  return true;
}

// One line of the journal as read: a call about to leave, or one account's standing.
struct JournalLine {
  std::optional<std::string> site;  // the site the journal is bound to
  bool isSending = false;
  std::vector<std::string> sending;                            // the call's user names
  std::vector<std::pair<std::string, std::int64_t>> updating;  // an update's user names and ids
  std::string username;
  // created (also for exists and updated), unknown, or refused (also for "absent")
  Standing standing = Standing::unknown;
  std::int64_t id = 0;
  Due due = Due::nothing;
  std::optional<std::string> step;  // a step's line: its key, and what it says of it
  StepState stepState = StepState::sending;
};

// An account's id as a journal line holds it: the site numbers its accounts from 1.
std::optional<std::int64_t> idOf(const rapidjson::Value& value) {
  if (!value.IsInt64() || value.GetInt64() <= 0) return std::nullopt;
  return value.GetInt64();
}

// `{"updating":[{"username":"u7","id":100},...]}`: false when it is not such a list.
bool readUpdating(const rapidjson::Value& list, JournalLine& read) {
  if (!list.IsArray()) return false;
  for (const auto& account : list.GetArray()) {
    if (!account.IsObject() || account.MemberCount() != 2) return false;
    const auto name = account.FindMember("username");
    const auto id = account.FindMember("id");
    if (name == account.MemberEnd() || !name->value.IsString() || id == account.MemberEnd() || !idOf(id->value)) {
      return false;
    }
    read.updating.emplace_back(std::string(name->value.GetString(), name->value.GetStringLength()), *idOf(id->value));
  }
  read.isSending = true;
  return true;
}

// `{"username":"ana","step":"enrol:2:5","sending":true}`, or the same with `"outcome":"done"`,
// `"refused"` (and a `"reason"`) or `"unknown"`: false when it is not such a line.
bool readStep(const rapidjson::Value& record, JournalLine& read) {
  const auto username = record.FindMember("username");
  const auto step = record.FindMember("step");
  if (username == record.MemberEnd() || !username->value.IsString() || !step->value.IsString() ||
      step->value.GetStringLength() == 0) {
    return false;
  }
  read.username.assign(username->value.GetString(), username->value.GetStringLength());
  read.step.emplace(step->value.GetString(), step->value.GetStringLength());
  if (const auto sending = record.FindMember("sending"); sending != record.MemberEnd()) {
    read.stepState = StepState::sending;
    return record.MemberCount() == 3 && sending->value.IsBool() && sending->value.GetBool();
  }
  const auto outcome = record.FindMember("outcome");
  if (outcome == record.MemberEnd() || !outcome->value.IsString()) return false;
  const auto reason = record.FindMember("reason");
  const bool hasReason = reason != record.MemberEnd();
  if (hasReason && !reason->value.IsString()) return false;
  if (record.MemberCount() != 3 + (hasReason ? 1u : 0u)) return false;
  const std::string_view state(outcome->value.GetString(), outcome->value.GetStringLength());
  if (state == stepStandingName(StepStanding::done)) {
    read.stepState = StepState::done;
  } else if (state == stepStandingName(StepStanding::refused)) {
    read.stepState = StepState::refused;
  } else if (state == stepStandingName(StepStanding::unknown)) {
    read.stepState = StepState::unknown;
  } else {
    return false;
  }
  return true;
}

// Reads one line of the journal; none when it is not a line this program writes. A NUL byte would end
// the JSON reader's text early, and a member named twice leaves open which is meant (a hand's mend
// appended to a line, or the line it was meant to replace?): neither line is read. A byte order mark
// in front (an editor's) is skipped here: the JSON reader's own skipping would take any of its first
// bytes alone for one too.
std::optional<JournalLine> readLine(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  rapidjson::Document record;
  rapidjson::MemoryStream stream(line.data(), line.size());
  record.ParseStream<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(stream);
  if (record.HasParseError() || !record.IsObject() || !holdsOnlyText(record)) return std::nullopt;
  std::unordered_set<std::string_view> names;
  for (const auto& member : record.GetObject()) {
    if (!names.emplace(member.name.GetString(), member.name.GetStringLength()).second) return std::nullopt;
  }
  JournalLine read;
  // A step's line holds "sending" or "outcome" too: it is told apart by its "step".
  if (record.HasMember("step")) {
    if (!readStep(record, read)) return std::nullopt;
    return read;
  }
  if (const auto site = record.FindMember("site"); site != record.MemberEnd()) {
    if (!site->value.IsString() || record.MemberCount() != 1) return std::nullopt;
    read.site.emplace(site->value.GetString(), site->value.GetStringLength());
    return read;
  }
  if (const auto sending = record.FindMember("sending"); sending != record.MemberEnd()) {
    if (!sending->value.IsArray()) return std::nullopt;
    read.isSending = true;
    for (const auto& name : sending->value.GetArray()) {
      if (!name.IsString()) return std::nullopt;
      read.sending.emplace_back(name.GetString(), name.GetStringLength());
    }
    return read;
  }
  if (const auto updating = record.FindMember("updating"); updating != record.MemberEnd()) {
    if (record.MemberCount() != 1 || !readUpdating(updating->value, read)) return std::nullopt;
    return read;
  }
  const auto username = record.FindMember("username");
  const auto outcome = record.FindMember("outcome");
  if (username == record.MemberEnd() || !username->value.IsString() || outcome == record.MemberEnd() ||
      !outcome->value.IsString()) {
    return std::nullopt;
  }
  read.username.assign(username->value.GetString(), username->value.GetStringLength());
  const std::string_view state(outcome->value.GetString(), outcome->value.GetStringLength());
  const auto id = record.FindMember("id");
  const bool hasId = id != record.MemberEnd();
  const std::int64_t heldId = hasId ? idOf(id->value).value_or(0) : 0;
  if (hasId && heldId == 0) return std::nullopt;
  if (state == standingName(Standing::created) || state == standingName(Standing::exists) ||
      state == standingName(Standing::updated)) {
    if (!hasId) return std::nullopt;
    read.standing = Standing::created;
    read.id = heldId;
    // A created account its row asks to be suspended, not yet suspended.
    if (const auto suspended = record.FindMember("suspended"); suspended != record.MemberEnd()) {
      if (!suspended->value.IsBool() || suspended->value.GetBool() || state != standingName(Standing::created)) {
        return std::nullopt;
      }
      read.due = Due::suspension;
    }
  } else if (state == standingName(Standing::unknown)) {
    read.standing = Standing::unknown;
    // With an id: the reply to an update of that account was lost.
    if (hasId) read.id = heldId, read.due = Due::update;
  } else if (state == standingName(Standing::refused) || state == "absent") {
    // "absent": an operator who checked the site found no such account (earlier versions also wrote it
    // after a lookup); it is sent again.
    read.standing = Standing::refused;
  } else {
    return std::nullopt;
  }
  return read;
}

void apply(JournalLine line, std::unordered_map<std::string, JournalEntry>& accounts,
           std::unordered_map<std::string, StepState>& steps, std::string& createdName) {
  if (line.site) return;
  if (line.step) {
    steps[stepId(line.username, *line.step)] = line.stepState;
    return;
  }
  if (line.isSending) {
    for (std::string& name : line.sending) accounts[std::move(name)] = {JournalState::unknown, 0};
    for (auto& [name, id] : line.updating) accounts[std::move(name)] = {JournalState::updateDue, id};
    return;
  }
  switch (line.standing) {
    case Standing::created:
      // On the site with its id (created, found, or updated): a later run skips it, or suspends it.
      if (createdName.empty()) createdName = line.username;
      accounts[std::move(line.username)] = {
          line.due == Due::suspension ? JournalState::suspensionDue : JournalState::created, line.id};
      break;
    case Standing::unknown:
      accounts[std::move(line.username)] = {line.due == Due::update ? JournalState::updateDue : JournalState::unknown,
                                            line.id};
      break;
    default:
      accounts.erase(line.username);
      break;
  }
}

class JournalFile final : public JournalStore {
 public:
  JournalFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<void> readLines(const LineReader& line) override {
    std::string pending;
    std::string block(std::size_t{64} << 10, '\0');
    std::size_t whole = 0, lines = 0;
    for (;;) {
      const ssize_t got = read(fd_.get(), block.data(), block.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(systemFault("read", path_));
      if (got == 0) break;
      pending.append(block.data(), static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
        ++lines;
        if (!line(std::string_view(pending).substr(start, end - start), true)) return {};
        whole += end + 1 - start;
        start = end + 1;
      }
      pending.erase(0, start);
      if (pending.size() > kLongestLine) {
        return fail("the journal " + path_ + " holds a line over 8 MiB at line " + std::to_string(lines + 1) +
                    ": it is not a journal of this program");
      }
    }
    if (!pending.empty() && line(pending, false)) return append("\n");
    // A line cut short by a killed run is dropped, so that the next record starts a line of its own.
    struct stat info {};
    if (fstat(fd_.get(), &info) != 0) return fail(systemFault("read", path_));
    if (static_cast<std::size_t>(info.st_size) != whole && ftruncate(fd_.get(), static_cast<off_t>(whole)) != 0) {
      return fail(systemFault("mend", path_));
    }
    return {};
  }

  Result<void> append(const std::string& lines) override {
    for (std::size_t written = 0; written < lines.size();) {
      const ssize_t put = write(fd_.get(), lines.data() + written, lines.size() - written);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return fail(systemFault("write", path_));
      written += static_cast<std::size_t>(put);
    }
    if (fdatasync(fd_.get()) != 0) return fail(systemFault("write", path_));
    return {};
  }

  const std::string& name() const override { return path_; }

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<JournalStore>> openJournalFile(const std::string& path) {
  // A link is not followed: it could make the run append to, or create, a file it was never meant to
  // touch. O_NONBLOCK keeps a FIFO put in its place from holding the run before it is refused.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (fd.get() < 0 && errno == ELOOP) {
    return fail("the journal " + path + " is a symbolic link: give the journal's own path", {});
  }
  if (fd.get() < 0) return fail(systemFault("open", path));
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return fail(systemFault("read", path));
  if (!S_ISREG(info.st_mode)) return fail("the journal " + path + " is not a regular file", {});
  if (fcntl(fd.get(), F_SETFL, O_APPEND) != 0) return fail(systemFault("open", path));
  // One run at a time: a second would send what the first is creating. The kernel lets go of the
  // lock when the process ends, however it ends, so a run killed by kill -9 leaves none behind.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return fail("another run is using the journal " + path + ": wait for it to end",
                  {"Two runs on one journal would both send the accounts neither has settled."});
    }
    return fail(systemFault("lock", path));
  }
  // The journal's own entry in its directory is made durable too, before anything relies on it.
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (const UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dirFd.get() >= 0) {
    fsync(dirFd.get());
  }
  return std::make_unique<JournalFile>(std::move(fd), path);
}

Result<void> MemoryJournalStore::readLines(const LineReader& line) {
  std::size_t start = 0;
  for (std::size_t end = text_.find('\n'); end != std::string::npos; end = text_.find('\n', start)) {
    if (!line(std::string_view(text_).substr(start, end - start), true)) return {};
    start = end + 1;
  }
  if (start == text_.size()) return {};
  if (line(std::string_view(text_).substr(start), false)) {
    text_ += '\n';
  } else {
    text_.resize(start);
  }
  return {};
}

Result<void> MemoryJournalStore::append(const std::string& lines) {
  text_ += lines;
  return {};
}

Result<std::unique_ptr<Journal>> Journal::open(std::unique_ptr<JournalStore> store, const InputNames& names) {
  std::unique_ptr<Journal> journal(new Journal(std::move(store), names));
  std::size_t lineNumber = 0;
  bool damaged = false;
  const Result<void> read = journal->store_->readLines([&](std::string_view text, bool ended) {
    ++lineNumber;
    std::optional<JournalLine> line = readLine(text);
    // A journal bound to two sites cannot say which one its accounts are on.
    if (line && line->site && !journal->site_.empty() && *line->site != journal->site_) line.reset();
    if (line && line->site) journal->site_ = *line->site;
    if (line) {
      journal->holdsAccounts_ = journal->holdsAccounts_ || !line->site;
      apply(std::move(*line), journal->accounts_, journal->steps_, journal->createdName_);
    }
    damaged = ended && !line;
    return line.has_value();
  });
  if (!read) return std::unexpected(read.error());
  if (damaged) {
    return fail("the journal " + journal->name() + " is damaged at line " + std::to_string(lineNumber) +
                    ": it cannot be trusted to keep accounts from being created twice",
                {"Give another journal with " + journal->journalName_ +
                 " (the accounts the site already has are then refused as "
                 "taken), or mend the line."});
  }
  return journal;
}

Result<std::unique_ptr<Journal>> Journal::open(const std::string& path, const InputNames& names) {
  Result<std::unique_ptr<JournalStore>> store = openJournalFile(path);
  if (!store) return std::unexpected(store.error());
  return open(std::move(*store), names);
}

Result<void> Journal::settled(std::string_view username, Standing standing, std::int64_t id, std::string_view reason) {
  const Settlement one{username, standing, id, reason};
  return settled(std::span(&one, 1));
}

Result<void> Journal::append(const std::string& lines) {
  const std::lock_guard lock(mutex_);
  if (Result<void> written = store_->append(lines); !written || !keepCurrent_) return written;
  // What a reading of the journal would learn from these lines, learnt now: a later phase of the run
  // relies on what an earlier one wrote.
  std::size_t start = 0;
  for (std::size_t end = lines.find('\n'); end != std::string::npos; end = lines.find('\n', start)) {
    if (std::optional<JournalLine> line = readLine(std::string_view(lines).substr(start, end - start))) {
      apply(std::move(*line), accounts_, steps_, createdName_);
    }
    start = end + 1;
  }
  return {};
}

void Journal::keepCurrent() {
  const std::lock_guard lock(mutex_);
  keepCurrent_ = true;
}

std::string stepId(std::string_view username, std::string_view key) {
  // No journal line holds a NUL byte, so no user name does.
  std::string id(username);
  id += '\0';
  id += key;
  return id;
}

Result<void> Journal::stepsSending(std::span<const StepRef> steps) {
  std::string lines;
  for (const StepRef& step : steps) {
    lines +=
        "{\"username\":" + jsonString(step.username) + ",\"step\":" + jsonString(step.key) + ",\"sending\":true}\n";
  }
  if (lines.empty()) return {};
  return append(lines);
}

Result<void> Journal::stepsSettled(std::span<const StepSettlement> settlements) {
  std::string lines;
  for (const StepSettlement& s : settlements) {
    if (s.standing == StepStanding::notSent) continue;
    lines += "{\"username\":" + jsonString(s.step.username) + ",\"step\":" + jsonString(s.step.key) +
             ",\"outcome\":\"" + std::string(stepStandingName(s.standing)) + "\"";
    if (s.standing != StepStanding::done && !s.reason.empty()) lines += ",\"reason\":" + jsonString(s.reason);
    lines += "}\n";
  }
  if (lines.empty()) return {};
  return append(lines);
}

Result<void> Journal::bind(const std::string& site) {
  if (site_ == site) return {};
  if (!site_.empty()) {
    return fail("the journal " + name() + " was made against " + site_ + ", not " + site + ": nothing was sent",
                {"Each site keeps a journal of its own: give this site's with " + journalName_ + ", or leave " +
                 journalName_ + " out for the default one, named after the accounts file and the site."});
  }
  if (holdsAccounts_) {
    return fail("the journal " + name() + " names no site (an earlier version wrote it): nothing was sent",
                {"If it was made against " + site + ", append the line {\"site\":" + jsonString(site) +
                 "} to it and run again; otherwise give this site's journal with " + journalName_ + "."});
  }
  if (Result<void> written = append("{\"site\":" + jsonString(site) + "}\n"); !written) return written;
  site_ = site;
  return {};
}

Result<void> Journal::sending(std::span<const std::string_view> usernames) {
  std::string line = "{\"sending\":[";
  for (std::size_t i = 0; i < usernames.size(); ++i) {
    if (i > 0) line += ',';
    line += jsonString(usernames[i]);
  }
  return append(line + "]}\n");
}

Result<void> Journal::updating(std::span<const Updating> accounts) {
  std::string line = "{\"updating\":[";
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (i > 0) line += ',';
    line += "{\"username\":" + jsonString(accounts[i].username) + ",\"id\":" + std::to_string(accounts[i].id) + "}";
  }
  return append(line + "]}\n");
}

Result<void> Journal::settled(std::span<const Settlement> settlements) {
  std::string lines;
  for (const Settlement& s : settlements) {
    lines +=
        "{\"username\":" + jsonString(s.username) + ",\"outcome\":\"" + std::string(standingName(s.standing)) + "\"";
    const bool held =
        s.standing == Standing::created || s.standing == Standing::exists || s.standing == Standing::updated;
    if (held || s.due == Due::update) lines += ",\"id\":" + std::to_string(s.id);
    if (s.due == Due::suspension) lines += ",\"suspended\":false";
    if ((!held || s.due == Due::suspension) && !s.reason.empty()) lines += ",\"reason\":" + jsonString(s.reason);
    lines += "}\n";
  }
  if (lines.empty()) return {};
  return append(lines);
}

namespace {

struct SiteParts {
  std::string scheme, host, port, path;
};

std::optional<SiteParts> siteParts(const std::string& baseUrl) {
  const std::string base = normalizeBaseUrl(baseUrl);
  const auto parts = parseUrl(base);
  if (!parts) return std::nullopt;
  SiteParts site{parts->scheme, parts->host, parts->port, "/"};
  for (char& c : site.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (site.port.empty()) site.port = site.scheme == "http" ? "80" : "443";
  const std::size_t scheme = base.find("://");
  const std::size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t path = base.find_first_of("/?#", authority);
  if (path != std::string::npos && base[path] == '/')
    site.path = base.substr(path, base.find_first_of("?#", path) - path);
  return site;
}

}  // namespace

Result<std::string> siteOfJournal(const std::string& baseUrl) {
  const std::optional<SiteParts> site = siteParts(baseUrl);
  if (!site) return fail("the base URL cannot be read");
  return site->scheme + "://" + site->host + ":" + site->port + site->path;
}

std::string defaultJournalPath(const std::string& accountsPath, const std::string& baseUrl) {
  const std::optional<SiteParts> site = siteParts(baseUrl);
  if (!site) return accountsPath + ".journal";
  return accountsPath + "." + site->host + "-" + site->port + ".journal";
}
