#include "site/reply.h"

#include "site/reply_json.h"
#include "util/utf8.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <utility>

namespace {

using rapidjson::SizeType;

// How deep a reply may nest. The readers want two levels; a limit keeps the reader's own stack small
// whatever a hostile reply holds (tens of millions of open brackets, say).
constexpr std::size_t kDeepest = 1000;

// The reader's description of where and why a text is not JSON.
std::string jsonFault(const rapidjson::ParseResult& result) {
  return "Not valid JSON at byte " + std::to_string(result.Offset() + 1) + ": " +
         rapidjson::GetParseError_En(result.Code());
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, the whole of `token`.
bool isJsonNumber(std::string_view token) {
  std::size_t at = 0;
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < token.size() && token[at] >= '0' && token[at] <= '9') ++at;
    return at - from;
  };
  if (at < token.size() && token[at] == '-') ++at;
  if (at < token.size() && token[at] == '0') {
    ++at;
  } else if (digits() == 0) {
    return false;
  }
  if (at < token.size() && token[at] == '.') {
    ++at;
    if (digits() == 0) return false;
  }
  if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
    ++at;
    if (at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
    if (digits() == 0) return false;
  }
  return at == token.size();
}

// Runs `handler` over `text` as one JSON value. Gives the reader's description of a fault, or an
// empty text when the handler stopped the reading itself (it keeps its own reason) or all went well.
// `text` with every number too large for a double (1e400, or 400 digits) written as the largest one
// of its sign: the JSON reader refuses those as numbers it cannot hold, though they are valid JSON,
// and a value that large means the same to every reader here (no id can be that large).
std::string clampHugeNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      if (c == '"') inString = false;
      ++i;
      continue;
    }
    if (c == '"') inString = true;
    if (c != '-' && (c < '0' || c > '9')) {
      out += c;
      ++i;
      continue;
    }
    const std::size_t end = std::min(text.find_first_not_of("+-.0123456789eE", i), text.size());
    const std::string number(text.substr(i, end - i));
    // Only a number of JSON's own form is clamped: strtod also reads the head of "11e400e400" or
    // "+1e400", and clamping those would make a text that is no JSON read as JSON.
    const double value = isJsonNumber(number) ? std::strtod(number.c_str(), nullptr) : 0.0;
    out += std::isinf(value) ? (value < 0 ? "-1e308" : "1e308") : number;
    i = end;
  }
  return out;
}

template <typename Handler>
std::optional<std::string> readJson(std::string_view text, Handler& handler) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kReplyParseFlags>(stream, handler);
  if (result) return std::nullopt;
  if (result.Code() == rapidjson::kParseErrorNumberTooBig) {
    // Read again from the start, with a handler in its first state.
    handler = Handler{};
    const std::string clamped = clampHugeNumbers(text);
    rapidjson::MemoryStream again(clamped.data(), clamped.size());
    const rapidjson::ParseResult second = reader.Parse<kReplyParseFlags>(again, handler);
    if (second) return std::nullopt;
    if (second.Code() == rapidjson::kParseErrorTermination) return std::string();
    return jsonFault(second);
  }
  if (result.Code() == rapidjson::kParseErrorTermination) return std::string();
  return jsonFault(result);
}

// Reads the exception object's members without building the document: the hints and the failure
// text need four strings, whatever else the reply holds. Of a longer member, its first part is kept.
class ExceptionReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ExceptionReader> {
 public:
  ExceptionReply reply;

  bool Null() { return value(std::string()); }
  bool Bool(bool) { return value(std::nullopt); }
  bool RawNumber(const char*, SizeType, bool) { return value(std::nullopt); }
  bool String(const char* text, SizeType length, bool) {
    const std::string_view whole(text, length);
    if (holdsLoneSurrogate(whole)) return false;
    return value(std::string(whole.substr(0, kLongestMember)));
  }
  bool StartObject() {
    if (depth_ == 0) reply.object = true;
    return open();
  }
  bool Key(const char* text, SizeType length, bool) {
    const std::string_view name(text, length);
    if (holdsLoneSurrogate(name)) return false;
    if (depth_ != 1) return true;
    member_ = nullptr;
    if (name == "exception") {
      reply.hasException = true;
      member_ = &reply.exception;
    } else if (name == "errorcode") {
      member_ = &reply.errorcode;
    } else if (name == "message") {
      member_ = &reply.message;
    } else if (name == "debuginfo") {
      member_ = &reply.debuginfo;
    }
    return true;
  }
  bool EndObject(SizeType) { return close(); }
  bool StartArray() {
    if (depth_ == 0) return false;  // a list is no exception object
    return open();
  }
  bool EndArray(SizeType) { return close(); }

 private:
  std::size_t depth_ = 0;
  std::optional<std::string>* member_ = nullptr;  // the member whose value comes next, if one of the four

  // A value: at the top it means the reply is no object; as a member's value it is kept (the last of
  // duplicate members wins, as it does for a decoded document).
  bool value(std::optional<std::string> text) {
    if (depth_ == 0) return false;
    if (depth_ == 1 && member_ != nullptr) *member_ = std::move(text);
    return true;
  }
  bool open() {
    if (depth_ == 1) (void)value(std::nullopt);
    return ++depth_ <= kDeepest;
  }
  bool close() {
    --depth_;
    return true;
  }
};

// An id's text as a signed 64-bit whole number, the fraction dropped; or why it is none.
Result<std::int64_t> idValue(std::string_view number) {
  const auto outOfRange = [&] {
    const std::string shown = number.size() <= kLongestMember
                                  ? std::string(number)
                                  : "A number of " + std::to_string(number.size()) + " characters";
    return fail("ID is out of range. " + shown + " does not fit a signed 64-bit integer.");
  };
  if (number.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) return outOfRange();
    return value;
  }
  if (number.size() > kLongestMember) return outOfRange();
  // 2^63 is exact as a double; every double below it truncates to a value that fits.
  constexpr double kLimit = 9223372036854775808.0;
  const double value = std::strtod(std::string(number).c_str(), nullptr);
  if (!std::isfinite(value) || value < -kLimit || value >= kLimit) return outOfRange();
  return static_cast<std::int64_t>(value);
}

// What the created-users list says about its records, read in one pass without building the document:
// a reply may be large, and only the count and the one record's "id" matter.
class CreatedListReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CreatedListReader> {
 public:
  std::size_t records = 0;
  bool hasId = false;
  Result<std::int64_t> id = fail("");  // the last "id" of a record
  std::string fault;                   // why the text is not a list of records, when it is not

  bool Null() { return scalar("null"); }
  bool Bool(bool) { return scalar("a boolean"); }
  bool RawNumber(const char* text, SizeType length, bool) {
    if (idValueHere()) setId(idValue(std::string_view(text, length)));
    return scalar("a number");
  }
  bool String(const char* text, SizeType length, bool) {
    if (holdsLoneSurrogate(std::string_view(text, length))) return loneSurrogate();
    return scalar("a string");
  }
  bool StartObject() {
    if (depth_ == 0) return shapeFault("The reply is an object, not a list of records.");
    if (depth_ == 1) ++records;
    if (idValueHere()) setId(fail("ID is not a number. It is an object."));
    return open();
  }
  bool Key(const char* text, SizeType length, bool) {
    const std::string_view name(text, length);
    if (holdsLoneSurrogate(name)) return loneSurrogate();
    keyIsId_ = depth_ == 2 && name == "id";
    return true;
  }
  bool EndObject(SizeType) { return close(); }
  bool StartArray() {
    if (depth_ == 1) return shapeFault("The list holds a list, not a record.");
    if (idValueHere()) setId(fail("ID is not a number. It is a list."));
    return open();
  }
  bool EndArray(SizeType) { return close(); }

 private:
  std::size_t depth_ = 0;
  bool keyIsId_ = false;

  bool idValueHere() const { return depth_ == 2 && keyIsId_; }
  void setId(Result<std::int64_t> value) {
    hasId = true;
    id = std::move(value);
  }
  bool open() {
    if (++depth_ <= kDeepest) return true;
    return shapeFault("The reply nests deeper than " + std::to_string(kDeepest) + " levels.");
  }
  bool close() {
    --depth_;
    keyIsId_ = false;
    return true;
  }
  // A value that is not a container: a record given as null is an empty record, and a null document
  // an empty list; anything else outside a record is the wrong shape.
  bool scalar(std::string_view kind) {
    if (idValueHere() && kind != "a number") setId(fail("ID is not a number. It is " + std::string(kind) + "."));
    if (depth_ == 0)
      return kind == "null" ? true : shapeFault("The reply is " + std::string(kind) + ", not a list of records.");
    if (depth_ == 1) {
      if (kind != "null") return shapeFault("The list holds " + std::string(kind) + ", not a record.");
      ++records;
    }
    return true;
  }
  bool loneSurrogate() { return shapeFault("Not valid JSON: a string holds a lone surrogate escape."); }
  bool shapeFault(std::string why) {
    fault = std::move(why);
    return false;
  }
};

std::string xmlUnescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {{"&lt;", '<'},    {"&gt;", '>'},   {"&quot;", '"'},
                                                                    {"&#039;", '\''}, {"&#39;", '\''}, {"&#x27;", '\''},
                                                                    {"&amp;", '&'}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto entity = std::find_if(std::begin(kEntities), std::end(kEntities),
                                     [&](const auto& e) { return text.substr(i).starts_with(e.first); });
    if (entity == std::end(kEntities)) {
      out += text[i++];
    } else {
      out += entity->second;
      i += entity->first.size();
    }
  }
  return out;
}

std::string xmlElement(std::string_view text, std::string_view name) {
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on "<" + std::string(name) at -O2.
  std::string open("<"), close("</");
  open.append(name).append(">");
  close.append(name).append(">");
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find(close, start);
  if (end == std::string_view::npos) return {};
  const std::size_t length = std::min(end - start - open.size(), kLongestMember);
  return xmlUnescape(text.substr(start + open.size(), length));
}

}  // namespace

bool holdsLoneSurrogate(std::string_view text) {
  for (std::size_t at = text.find('\xED'); at != std::string_view::npos; at = text.find('\xED', at + 1)) {
    if (at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0xA0) return true;
  }
  return false;
}

bool endsInsideJson(std::string_view reply) {
  if (reply.starts_with(kByteOrderMark)) reply.remove_prefix(kByteOrderMark.size());
  const std::size_t first = reply.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (reply[first] != '[' && reply[first] != '{')) return false;
  if (reply.find('\0') != std::string_view::npos) return false;
  // Only its brackets are followed, outside its strings: a reply that is no valid JSON before it
  // stops (a byte no UTF-8 holds, a number no reader takes) was cut all the same when it never closes.
  std::size_t depth = 0;
  bool inString = false, escaped = false;
  for (const char c : reply.substr(first)) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return false;  // closed: what follows is more than the reply, not less
    }
  }
  return true;
}

ExceptionReply readExceptionReply(std::string_view reply) {
  // The JSON reader takes a NUL byte for the end of its input; in a reply it is never valid JSON.
  if (reply.find('\0') != std::string_view::npos) return {};
  ExceptionReader reader;
  if (readJson(reply, reader)) return {};
  return reader.reply;
}

std::string exceptionMessage(std::string_view reply, const ExceptionReply& decoded) {
  if (!reply.starts_with(kExceptionMarker) || reply.find(R"("message":")") == std::string_view::npos) return {};
  if (!decoded.object || !decoded.exception || !decoded.errorcode || !decoded.message || !decoded.debuginfo) return {};
  return decoded.message->empty() ? *decoded.exception : *decoded.message;
}

std::string readExceptionMessage(std::string_view reply) {
  if (!reply.starts_with(kExceptionMarker)) return {};
  return exceptionMessage(reply, readExceptionReply(reply));
}

std::optional<SiteError> siteError(const ExceptionReply& decoded) {
  if (!decoded.object || !decoded.hasException) return std::nullopt;
  return SiteError{decoded.errorcode.value_or(""), decoded.message.value_or(""), decoded.debuginfo.value_or("")};
}

std::optional<SiteError> readXmlError(std::string_view reply) {
  if (reply.find("<EXCEPTION") == std::string_view::npos) return std::nullopt;
  return SiteError{xmlElement(reply, "ERRORCODE"), xmlElement(reply, "MESSAGE"), xmlElement(reply, "DEBUGINFO")};
}

Result<std::int64_t> readCreatedId(std::string_view reply, std::string_view shownUrl) {
  const std::string unexpected(kUnexpectedResponse);
  // The JSON reader takes a NUL byte for the end of its input, so what comes before one is read on
  // its own: a fault there is described as usual, and a whole value there has the NUL after it.
  if (const std::size_t nul = reply.find('\0'); nul != std::string_view::npos) {
    Result<std::int64_t> before = readCreatedId(reply.substr(0, nul), shownUrl);
    if (!before && !before.error().text.ends_with(shownUrl)) return before;
    return fail(unexpected + "The reply holds a NUL byte at byte " + std::to_string(nul + 1) +
                ", where JSON allows none.");
  }
  CreatedListReader reader;
  if (const std::optional<std::string> notJson = readJson(reply, reader)) {
    return fail(unexpected + (notJson->empty() ? reader.fault : *notJson));
  }
  if (reader.records != 1) {
    return fail(unexpected + "The reply lists " + std::to_string(reader.records) + " accounts instead of one. " +
                std::string(shownUrl));
  }
  if (!reader.hasId) return fail(unexpected + std::string(kIdMissing) + std::string(shownUrl));
  if (!reader.id) return fail(unexpected + reader.id.error().text + " " + std::string(shownUrl));
  return *reader.id;
}
