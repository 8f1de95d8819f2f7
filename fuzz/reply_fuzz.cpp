// Reading a reply: never throws, and gives an id exactly when the text is a JSON list holding one
// record whose "id" is a number inside the signed 64-bit range (that id, fraction dropped).
#include "site/hints.h"
#include "site/reply.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

std::size_t depth(const nlohmann::json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& element : value) deepest = std::max(deepest, depth(element));
    return deepest + 1;
  }
  return 0;
}

// The same rule, decided on the whole document by another JSON library. A NUL byte ends its input, so
// it would see only what comes before one; a reply nested deeper than the readers go is refused.
std::optional<std::int64_t> expectedId(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (depth(doc) > 1000) return std::nullopt;
  if (!doc.is_array() || doc.size() != 1) return std::nullopt;
  const nlohmann::json& record = doc[0];
  if (!record.is_object()) return std::nullopt;
  const auto id = record.find("id");
  if (id == record.end()) return std::nullopt;
  if (id->is_number_integer() && !id->is_number_unsigned()) return id->get<std::int64_t>();
  if (id->is_number_unsigned()) {
    const auto value = id->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (id->is_number_float()) {
    const double value = id->get<double>();
    if (!std::isfinite(value) || value < -9223372036854775808.0 || value >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

// A list whose top level holds only records: the shapes that are read at all.
bool isListOfRecords(std::string_view text) {
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_null()) return true;
  if (!doc.is_array()) return false;
  for (const auto& element : doc) {
    if (!element.is_object() && !element.is_null()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<std::int64_t> id = readCreatedId(text, "URL");
  const std::optional<std::int64_t> want = expectedId(text);
  if (id.has_value() != want.has_value()) std::abort();
  if (id && *id != *want) std::abort();
  if (!id && !id.error().text.starts_with(kUnexpectedResponse)) std::abort();
  // Shapes other than a list of records are refused with the reader's description alone.
  if (!id && !isListOfRecords(text) && id.error().text.ends_with("URL")) std::abort();

  const std::string message = readExceptionMessage(text);
  if (!text.starts_with(kExceptionMarker) && !message.empty()) std::abort();
  const std::optional<SiteError> error = siteError(readExceptionReply(text));
  (void)replyHints(InputNames{}, text, 200, "application/json", error);
  (void)replyHints(InputNames{}, text, 500, "text/html", error);
  return 0;
}
