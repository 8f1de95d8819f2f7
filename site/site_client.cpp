#include "site/site_client.h"

#include "site/fetch.h"
#include "site/hints.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

enum class Secrets { shown, masked };

std::string formUrl(std::string_view baseUrl, std::string_view token, const AccountDetails& account, Secrets secrets) {
  const bool masked = secrets == Secrets::masked;
  std::string url(baseUrl);
  url += "webservice/rest/server.php?wstoken=";
  url += masked ? kSecretMask : token;
  url += "&wsfunction=core_user_create_users&moodlewsrestformat=json";
  url += "&users[0][firstname]=" + queryEncode(account.firstName);
  url += "&users[0][lastname]=" + queryEncode(account.lastName);
  url += "&users[0][email]=" + queryEncode(account.email);
  url += "&users[0][username]=" + queryEncode(account.username);
  if (account.password.empty()) {
    url += "&users[0][createpassword]=1";
  } else {
    url += "&users[0][password]=";
    url += masked ? std::string(kSecretMask) : queryEncode(account.password);
  }
  return url;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The site may quote what it was sent; a secret long enough to tell apart from ordinary words is
// masked wherever a failure text or hint would show it.
Failure withoutSecrets(Failure failure, const std::string& token, const std::string& password) {
  constexpr std::size_t kShortest = 8;
  for (const std::string& secret : {token, password, queryEncode(password)}) {
    if (secret.size() < kShortest) continue;
    failure.text = replaceAll(std::move(failure.text), secret, kSecretMask);
    for (std::string& hint : failure.hints) hint = replaceAll(std::move(hint), secret, kSecretMask);
  }
  return failure;
}

// The reader's string type: the JSON reader collects every string and number into one, and the
// list reader needs only keys and number texts, so a long string of a large reply costs at most
// kKept bytes here instead of a second copy of itself. The full length is still counted, so a
// compared key is compared whole.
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

// Reads one exception member: absent or null is empty, a string is itself, anything else fails.
std::optional<std::string> exceptionMember(const json& reply, const char* name) {
  const auto member = reply.find(name);
  if (member == reply.end() || member->is_null()) return std::string();
  if (!member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

std::string queryEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' || byte == '~';
    if (unreserved) {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string normalizeBaseUrl(std::string baseUrl) {
  if (!baseUrl.ends_with('/')) baseUrl += '/';
  return baseUrl;
}

std::string requestUrl(std::string_view baseUrl, std::string_view token, const AccountDetails& account) {
  return formUrl(baseUrl, token, account, Secrets::shown);
}

std::string displayUrl(std::string_view baseUrl, const AccountDetails& account) {
  return formUrl(baseUrl, {}, account, Secrets::masked);
}

std::string readExceptionMessage(std::string_view reply) {
  if (!reply.starts_with(kExceptionMarker) || reply.find(R"("message":")") == std::string_view::npos) return {};
  try {
    const json decoded = json::parse(reply, nullptr, /*allow_exceptions=*/false);
    if (!decoded.is_object()) return {};
    std::string exception, message;
    for (const char* name : {"exception", "errorcode", "message", "debuginfo"}) {
      std::optional<std::string> value = exceptionMember(decoded, name);
      if (!value) return {};
      if (std::string_view(name) == "exception") exception = std::move(*value);
      if (std::string_view(name) == "message") message = std::move(*value);
    }
    return message.empty() ? exception : message;
  } catch (const std::exception&) {
    return {};
  }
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

SiteClient::SiteClient(SiteSettings settings)
    : baseUrl_(normalizeBaseUrl(std::move(settings.baseUrl))), token_(std::move(settings.token)) {}

Result<std::int64_t> SiteClient::createUser(const AccountDetails& account) const {
  if (account.email.find('@') == std::string::npos) return fail(std::string(kInvalidEmail));
  const std::string url = requestUrl(baseUrl_, token_, account);
  const std::string shown = displayUrl(baseUrl_, account);
  const Result<FetchResult> reply = fetchText(url);
  const std::string_view text = reply ? std::string_view(reply->text) : std::string_view();
  // Written before the reply is judged, so a failed fetch still leaves its empty line.
  std::cout << text << '\n' << std::flush;
  if (!reply) {
    Failure failure = reply.error();
    failure.text = replaceAll(std::move(failure.text), url, shown);
    return std::unexpected(withoutSecrets(std::move(failure), token_, account.password));
  }
  Result<std::int64_t> id =
      text.starts_with(kExceptionMarker) ? fail(readExceptionMessage(text) + ". " + shown) : readCreatedId(text, shown);
  if (id) return id;
  id.error().hints = replyHints(text, reply->status, reply->contentType);
  return std::unexpected(withoutSecrets(std::move(id.error()), token_, account.password));
}
