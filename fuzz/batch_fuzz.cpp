// Reading the replies to calls of several accounts: never throws or crashes, keeps at most one record
// per account sent, and agrees with another JSON library (nlohmann/json) on what the reply is. A reply
// to a create call is taken exactly when it is a list of one record per account sent, in order, each
// with the user name sent there and an id that is a positive whole number; a lookup reply exactly when
// it is a list of at most as many records as names asked, each with a user name and such an id, and
// then the records of the names asked are the ones given, in order. Neither takes a list that gives
// one id to two records, and a lookup none that lists one user name twice. An update's reply read as
// its warnings holds at most one per account sent, each with the id and the position the other library
// reads.
//
// The first byte chooses the names sent. With its high bit set, the line that follows lists them
// (separated by tabs) and the reply comes after it; otherwise the reply is the rest, and the names are
// those the other library reads in it, changed as the low bits say (one left out, one added, two
// swapped, one altered), so that most inputs reach the comparison of names and ids.
#include "site/batch.h"
#include "site/reply.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;

// Most records a reply of the program's calls holds, and the deepest a reply may nest for the readers.
constexpr std::size_t kMostNames = 500;
constexpr int kDeepest = 8;

struct Record {
  std::int64_t id = 0;
  std::string username;
};

// What the other library reads in the reply: its records when it is a list of records that each have a
// string "username" and a positive whole "id", once each; `doubtful` when it holds what the readers
// are free to refuse although it is JSON (a number too large for a double, nesting deeper than any
// reply of the site), so that only a refusal of it is allowed.
struct Reading {
  bool parsed = false;
  bool list = false;  // a list whose elements are all objects
  bool doubtful = false;
  std::optional<std::vector<Record>> records;  // when every element is such a record
  bool repeatedId = false;                     // two of the records have one id
  bool repeatedName = false;                   // two of the records have one user name
  json doc;
};

std::optional<std::int64_t> positiveId(const json& id) {
  if (id.is_number_unsigned()) {
    const auto value = id.get<std::uint64_t>();
    if (value == 0 || value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (id.is_number_integer()) {
    const auto value = id.get<std::int64_t>();
    if (value <= 0) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

Reading readWithOther(std::string_view text) {
  Reading reading;
  // A NUL byte is no JSON; a byte order mark is no part of a reply's JSON (the other library skips one).
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) return reading;
  std::vector<std::set<std::string>> keys;  // of each object being read
  bool doubledKey = false;
  int deepest = 0;
  int depth = 0;
  const json::parser_callback_t note = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        deepest = std::max(deepest, ++depth);
        break;
      case json::parse_event_t::array_start:
        deepest = std::max(deepest, ++depth);
        break;
      case json::parse_event_t::key:
        // The members the readers go by (the e-mail address too, which a lookup may show), named twice in one
        // record of the list.
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && keys.size() == 1 &&
            (parsed == "id" || parsed == "username" || parsed == "email"))
          doubledKey = true;
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        --depth;
        break;
      case json::parse_event_t::array_end:
        --depth;
        break;
      case json::parse_event_t::value:
        if (parsed.is_number_float() && !std::isfinite(parsed.get<double>())) reading.doubtful = true;
        break;
    }
    return true;
  };
  reading.doc = json::parse(text, note, /*allow_exceptions=*/false);
  if (reading.doc.is_discarded()) return reading;
  reading.parsed = true;
  if (deepest > kDeepest) reading.doubtful = true;
  if (!reading.doc.is_array()) return reading;
  reading.list = true;
  std::vector<Record> records;
  for (const json& element : reading.doc) {
    if (!element.is_object()) {
      reading.list = false;
      return reading;
    }
    const auto id = element.find("id");
    const auto username = element.find("username");
    if (id == element.end() || username == element.end() || !username->is_string()) continue;
    const std::optional<std::int64_t> value = positiveId(*id);
    if (value) records.push_back({*value, username->get<std::string>()});
  }
  // A record named twice in one record is not exactly such a list: the readers refuse it.
  if (records.size() == reading.doc.size() && !doubledKey) {
    std::set<std::int64_t> ids;
    std::set<std::string> usernames;
    for (const Record& record : records) {
      reading.repeatedId = !ids.insert(record.id).second || reading.repeatedId;
      reading.repeatedName = !usernames.insert(record.username).second || reading.repeatedName;
    }
    reading.records = std::move(records);
  }
  return reading;
}

// Whether `name` is UTF-8 as the other library checks it: user names sent are checked text.
bool isText(const std::string& name) {
  try {
    (void)json(name).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> names;
  if (mode & 0x80) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    for (std::size_t start = 0; start <= line.size() && names.size() < kMostNames;) {
      const std::size_t tab = std::min(line.find('\t', start), line.size());
      names.emplace_back(line.substr(start, tab - start));
      start = tab + 1;
    }
  }
  const Reading other = readWithOther(text);
  if (!(mode & 0x80)) {
    if (other.parsed && other.doc.is_array()) {
      for (const json& element : other.doc) {
        if (names.size() == kMostNames) break;
        const auto username = element.is_object() ? element.find("username") : element.end();
        names.push_back(element.is_object() && username != element.end() && username->is_string()
                            ? username->get<std::string>()
                            : "u" + std::to_string(names.size()));
      }
    }
    if ((mode & 1) && !names.empty()) names.pop_back();
    if (mode & 2) names.emplace_back("extra");
    if ((mode & 4) && names.size() >= 2) std::swap(names[0], names[1]);
    if ((mode & 8) && !names.empty()) names[0] += 'x';
  }
  // The names sent are the checked cells of an accounts file: text, no longer than a cell.
  for (const std::string& name : names) {
    if (name.size() > kLongestMember || !isText(name)) return 0;
  }
  const std::vector<std::string_view> sent(names.begin(), names.end());

  const Result<std::vector<std::int64_t>> ids = readCreatedIds(text, sent);
  const bool exactList = other.records && !other.repeatedId && other.records->size() == names.size() && [&] {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if ((*other.records)[i].username != names[i]) return false;
    }
    return true;
  }();
  if (ids) {
    if (!exactList || ids->size() != names.size()) std::abort();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if ((*ids)[i] != (*other.records)[i].id) std::abort();
    }
  } else if (exactList && !other.doubtful) {
    std::abort();
  }

  const Result<std::vector<FoundAccountId>> found = readFoundAccounts(text, names);
  const bool lookupList =
      other.records && !other.repeatedId && !other.repeatedName && other.records->size() <= names.size();
  if (found) {
    if (!lookupList) std::abort();
    const std::set<std::string_view> asked(sent.begin(), sent.end());
    std::vector<const Record*> want;
    for (const Record& record : *other.records) {
      if (asked.contains(record.username)) want.push_back(&record);
    }
    if (found->size() != want.size()) std::abort();
    for (std::size_t i = 0; i < want.size(); ++i) {
      if ((*found)[i].username != want[i]->username || (*found)[i].id != want[i]->id) std::abort();
    }
  } else if (lookupList && !other.doubtful) {
    std::abort();
  }

  // An update's reply: at most one warning per account sent, each naming an id above zero, the code
  // bounded, and the list the other library reads.
  const Result<std::vector<UpdateWarning>> warnings = readUpdateWarnings(text, names.size());
  if (warnings) {
    if (warnings->size() > names.size()) std::abort();
    for (const UpdateWarning& warning : *warnings) {
      if (warning.itemid <= 0 || warning.warningcode.size() > kLongestWarningCode) std::abort();
    }
    if (other.parsed && !other.doubtful) {
      const auto list = other.doc.is_object() ? other.doc.find("warnings") : other.doc.end();
      if (list == other.doc.end() || !list->is_array() || list->size() != warnings->size()) std::abort();
      for (std::size_t i = 0; i < warnings->size(); ++i) {
        const json& element = (*list)[i];
        const auto id = element.is_object() ? element.find("itemid") : element.end();
        if (id == element.end() || !id->is_number_integer() || id->get<std::int64_t>() != (*warnings)[i].itemid) {
          std::abort();
        }
      }
    }
  }
  return 0;
}
