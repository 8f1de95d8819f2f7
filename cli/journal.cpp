#include "cli/journal.h"

#include "util/json_string.h"
#include "util/utf8.h"

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

// The longest line a journal of this program holds: a call's user names, or a reason the site gave.
constexpr std::size_t kLongestLine = std::size_t{8} << 20;

std::string systemFault(const std::string& what, const std::string& path) {
  return "cannot " + what + " the journal " + path + ": " + std::strerror(errno);
}

const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::created:
      return "created";
    case Outcome::refused:
      return "refused";
    case Outcome::unknown:
      break;
  }
  return "unknown";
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

// Reads one line of the journal into `accounts`; false when it is not a line this program writes. A
// NUL byte would end the JSON reader's text early, and a member named twice leaves open which is meant
// (a hand's mend appended to a line, or the line it was meant to replace?): neither line is read. A
// byte order mark in front (an editor's) is skipped here: the JSON reader's own skipping would take
// any of its first bytes alone for one too.
bool replay(std::string_view line, std::unordered_map<std::string, JournalEntry>& accounts, std::string& createdName) {
  if (line.find('\0') != std::string_view::npos) return false;
  if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  rapidjson::Document record;
  rapidjson::MemoryStream stream(line.data(), line.size());
  record.ParseStream<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(stream);
  if (record.HasParseError() || !record.IsObject() || !holdsOnlyText(record)) return false;
  std::unordered_set<std::string_view> names;
  for (const auto& member : record.GetObject()) {
    if (!names.emplace(member.name.GetString(), member.name.GetStringLength()).second) return false;
  }
  if (const auto sending = record.FindMember("sending"); sending != record.MemberEnd()) {
    if (!sending->value.IsArray()) return false;
    for (const auto& name : sending->value.GetArray()) {
      if (!name.IsString()) return false;
      accounts[std::string(name.GetString(), name.GetStringLength())] = {JournalState::unknown, 0};
    }
    return true;
  }
  const auto username = record.FindMember("username");
  const auto outcome = record.FindMember("outcome");
  if (username == record.MemberEnd() || !username->value.IsString() || outcome == record.MemberEnd() ||
      !outcome->value.IsString()) {
    return false;
  }
  std::string name(username->value.GetString(), username->value.GetStringLength());
  const std::string_view state(outcome->value.GetString(), outcome->value.GetStringLength());
  if (state == "created") {
    const auto id = record.FindMember("id");
    // The site numbers its accounts from 1.
    if (id == record.MemberEnd() || !id->value.IsInt64() || id->value.GetInt64() <= 0) return false;
    if (createdName.empty()) createdName = name;
    accounts[std::move(name)] = {JournalState::created, id->value.GetInt64()};
  } else if (state == "unknown") {
    accounts[std::move(name)] = {JournalState::unknown, 0};
  } else if (state == "refused" || state == "absent") {
    // "absent": an operator who checked the site found no such account (earlier versions also wrote it
    // after a lookup); it is sent again.
    accounts.erase(name);
  } else {
    return false;
  }
  return true;
}

// Reads the whole journal from `fd`, giving the length of its whole lines.
Result<std::size_t> replayAll(int fd, const std::string& path, std::unordered_map<std::string, JournalEntry>& accounts,
                              std::string& createdName) {
  std::string pending;
  std::string block(std::size_t{64} << 10, '\0');
  std::size_t whole = 0, lineNumber = 0;
  for (;;) {
    const ssize_t got = read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(systemFault("read", path));
    if (got == 0) break;
    pending.append(block.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      ++lineNumber;
      if (!replay(std::string_view(pending).substr(start, end - start), accounts, createdName)) {
        return fail("the journal " + path + " is damaged at line " + std::to_string(lineNumber) +
                        ": it cannot be trusted to keep accounts from being created twice",
                    {"Give another journal with --journal (the accounts the site already has are then refused as "
                     "taken), or mend the line."});
      }
      whole += end + 1 - start;
      start = end + 1;
    }
    pending.erase(0, start);
    if (pending.size() > kLongestLine) {
      return fail("the journal " + path + " holds a line over 8 MiB at line " + std::to_string(lineNumber + 1) +
                  ": it is not a journal of this program");
    }
  }
  return whole;
}

}  // namespace

Journal::Journal(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

Journal::~Journal() {
  if (fd_ >= 0) close(fd_);
}

Result<std::unique_ptr<Journal>> Journal::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(systemFault("open", path));
  std::unique_ptr<Journal> journal(new Journal(fd, path));
  Result<std::size_t> whole = replayAll(fd, path, journal->accounts_, journal->createdName_);
  if (!whole) return std::unexpected(whole.error());
  // A line cut short by a killed run is dropped, so that the next record starts a line of its own.
  struct stat info {};
  if (fstat(fd, &info) != 0) return fail(systemFault("read", path));
  if (static_cast<std::size_t>(info.st_size) != *whole && ftruncate(fd, static_cast<off_t>(*whole)) != 0) {
    return fail(systemFault("mend", path));
  }
  // The journal's own entry in its directory is made durable too, before anything relies on it.
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return journal;
}

Result<void> Journal::append(const std::string& lines) {
  const std::lock_guard lock(mutex_);
  for (std::size_t written = 0; written < lines.size();) {
    const ssize_t put = write(fd_, lines.data() + written, lines.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return fail(systemFault("write", path_));
    written += static_cast<std::size_t>(put);
  }
  if (fdatasync(fd_) != 0) return fail(systemFault("write", path_));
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

Result<void> Journal::settled(std::string_view username, Outcome outcome, std::int64_t id, std::string_view reason) {
  const Settlement one{username, outcome, id, reason};
  return settled(std::span(&one, 1));
}

Result<void> Journal::settled(std::span<const Settlement> settlements) {
  std::string lines;
  for (const Settlement& s : settlements) {
    lines += "{\"username\":" + jsonString(s.username) + ",\"outcome\":\"" + outcomeName(s.outcome) + "\"";
    if (s.outcome == Outcome::created) lines += ",\"id\":" + std::to_string(s.id);
    if (s.outcome != Outcome::created && !s.reason.empty()) lines += ",\"reason\":" + jsonString(s.reason);
    lines += "}\n";
  }
  if (lines.empty()) return {};
  return append(lines);
}
