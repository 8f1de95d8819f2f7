#include "site/reply.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace {

// Reads the exception object's members without building the document: the hints and the failure
// text need four strings, whatever else (and however deeply nested) the reply holds.
class ExceptionReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  ExceptionReply reply;

  bool null() override { return value(std::string()); }
  bool boolean(bool) override { return value(std::nullopt); }
  bool number_integer(number_integer_t) override { return value(std::nullopt); }
  bool number_unsigned(number_unsigned_t) override { return value(std::nullopt); }
  bool number_float(number_float_t, const string_t&) override { return value(std::nullopt); }
  bool string(string_t& text) override { return value(std::move(text)); }
  bool binary(binary_t&) override { return value(std::nullopt); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) reply.object = true;
    if (depth_ == 1) (void)value(std::nullopt);
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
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
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // a list is no exception object
    if (depth_ == 1) (void)value(std::nullopt);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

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
};

// The list reader's string type. The JSON reader collects every string and number into one, and the
// list reader needs only keys and number texts, so a long string of a large reply costs at most kKept
// bytes here instead of a second copy of itself. The full length is still counted, so a compared key
// is compared whole.
//
// It rests on how nlohmann's lexer (3.x) fills its token: clear(), then push_back() of one char at a
// time, and for numbers strtod/strtoll on data() checked against data() + size(). The test
// ReadCreatedId.ReadsValuesLongerThanItKeeps fails if that changes.
class BoundedText {
 public:
  using value_type = char;
  static constexpr std::size_t kKept = std::size_t{64} << 10;

  BoundedText() = default;
  BoundedText(const char* text) : BoundedText(std::string_view(text)) {}
  BoundedText(const std::string& text) : BoundedText(std::string_view(text)) {}
  BoundedText(std::size_t count, char c) {
    for (std::size_t i = 0; i < count; ++i) push_back(c);
  }

  void push_back(char c) {
    if (kept_.size() < kKept) kept_.push_back(c);
    ++length_;
  }
  void append(const BoundedText& more) {
    for (const char c : more.kept_) push_back(c);
    length_ += more.length_ - more.kept_.size();
  }
  void clear() {
    kept_.clear();
    length_ = 0;
  }
  // The number reader converts data() and checks that size() characters were used: both are the kept part.
  const char* data() const { return kept_.c_str(); }
  std::size_t size() const { return kept_.size(); }
  std::size_t length() const { return length_; }
  bool whole() const { return length_ == kept_.size(); }
  bool is(std::string_view text) const { return whole() && kept_ == text; }
  const std::string& kept() const { return kept_; }

 private:
  explicit BoundedText(std::string_view text) {
    for (const char c : text) push_back(c);
  }

  std::string kept_;
  std::size_t length_ = 0;
};

static_assert(NLOHMANN_JSON_VERSION_MAJOR == 3, "BoundedText relies on how the 3.x lexer fills its token");

using ListJson = nlohmann::basic_json<std::map, std::vector, BoundedText>;

// What the created-users list says about its records, read in one pass without building the document:
// a reply may be large, and only the count and the one record's "id" matter.
class CreatedListReader : public nlohmann::json_sax<ListJson> {
 public:
  std::size_t records = 0;
  bool hasId = false;
  std::optional<std::int64_t> id;  // empty when "id" is present but not a usable number
  std::string idFault;
  std::string fault;  // the reader's description when the text is not a list of records

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t value) override {
    if (idValueHere()) setId(static_cast<std::int64_t>(value));
    return scalar("a number");
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (idValueHere()) {
      if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
        setIdFault("ID is out of range. " + std::to_string(value) + " does not fit a signed 64-bit integer.");
      } else {
        setId(static_cast<std::int64_t>(value));
      }
    }
    return scalar("a number");
  }
  bool number_float(number_float_t value, const string_t& literal) override {
    // 2^63 is exact as a double; every double below it truncates to a value that fits.
    constexpr double kLimit = 9223372036854775808.0;
    if (idValueHere()) {
      if (!literal.whole()) {
        // Only the number's first kKept characters were converted, so its value is not known exactly.
        setIdFault("ID is out of range. A number of " + std::to_string(literal.length()) +
                   " characters does not fit a signed 64-bit integer.");
      } else if (std::isfinite(value) && value >= -kLimit && value < kLimit) {
        setId(static_cast<std::int64_t>(value));
      } else {
        setIdFault("ID is out of range. " + literal.kept() + " does not fit a signed 64-bit integer.");
      }
    }
    return scalar("a number");
  }
  bool string(string_t&) override { return scalar("a string"); }
  bool binary(binary_t&) override { return scalar("binary data"); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) return shapeFault("The reply is an object, not a list of records.");
    if (depth_ == 1) ++records;
    if (idValueHere()) setIdFault("ID is not a number. It is an object.");
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    keyIsId_ = depth_ == 2 && name.is("id");
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1) return shapeFault("The list holds a list, not a record.");
    if (idValueHere()) setIdFault("ID is not a number. It is a list.");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    fault = e.what();
    return false;
  }

 private:
  std::size_t depth_ = 0;
  bool keyIsId_ = false;

  bool idValueHere() const { return depth_ == 2 && keyIsId_; }
  void setId(std::int64_t value) {
    hasId = true;
    id = value;
    idFault.clear();
  }
  void setIdFault(std::string why) {
    hasId = true;
    id.reset();
    idFault = std::move(why);
  }
  // A value that is not a container: a record given as null is an empty record, and a null document
  // an empty list; anything else outside a record is the wrong shape.
  bool scalar(std::string_view kind) {
    if (idValueHere() && kind != "a number") setIdFault("ID is not a number. It is " + std::string(kind) + ".");
    if (depth_ == 0)
      return kind == "null" ? true : shapeFault("The reply is " + std::string(kind) + ", not a list of records.");
    if (depth_ == 1) {
      if (kind != "null") return shapeFault("The list holds " + std::string(kind) + ", not a record.");
      ++records;
    }
    return true;
  }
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
  return xmlUnescape(text.substr(start + open.size(), end - start - open.size()));
}

}  // namespace

ExceptionReply readExceptionReply(std::string_view reply) {
  ExceptionReader reader;
  try {
    if (!nlohmann::json::sax_parse(reply.begin(), reply.end(), &reader)) return {};
  } catch (const std::exception&) {
    return {};
  }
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
  CreatedListReader reader;
  try {
    if (!ListJson::sax_parse(reply.begin(), reply.end(), &reader)) return fail(unexpected + reader.fault);
  } catch (const std::exception& e) {
    return fail(unexpected + e.what());
  }
  if (reader.records != 1) {
    return fail(unexpected + "The reply lists " + std::to_string(reader.records) + " accounts instead of one. " +
                std::string(shownUrl));
  }
  if (!reader.hasId) return fail(unexpected + std::string(kIdMissing) + std::string(shownUrl));
  if (!reader.id) return fail(unexpected + reader.idFault + " " + std::string(shownUrl));
  return *reader.id;
}
