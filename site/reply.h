#pragma once

#include "site/failure.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::string_view kUnexpectedResponse = "Server returned unexpected response. ";
inline constexpr std::string_view kIdMissing = "ID is missing. ";
inline constexpr std::string_view kExceptionMarker = R"({"exception":")";

// The most that is kept of one member of a reply (a message, a name, a number's digits): no real
// reply comes near it, and a hostile one costs no more memory or time for it.
inline constexpr std::size_t kLongestMember = std::size_t{64} << 10;

// The four text members of a web-service exception object, read in one pass over the reply. A member
// that is absent or null reads as empty; one that holds anything but a string reads as no value.
struct ExceptionReply {
  bool object = false;        // the whole reply is one JSON object
  bool hasException = false;  // ... with an "exception" member, whatever it holds
  std::optional<std::string> exception{""}, errorcode{""}, message{""}, debuginfo{""};
};

// The parts of a web-service error that the hints go by.
struct SiteError {
  std::string errorcode;
  std::string message;
  std::string debuginfo;
};

[[nodiscard]] ExceptionReply readExceptionReply(std::string_view reply);

// The site's message in the exception reply `reply`, decoded as `decoded`, else its exception name;
// empty when `reply` does not begin with the exception marker or neither can be read.
std::string exceptionMessage(std::string_view reply, const ExceptionReply& decoded);

// Same, decoding `reply` itself.
std::string readExceptionMessage(std::string_view reply);

// The error an exception object carries, when it is one.
std::optional<SiteError> siteError(const ExceptionReply& decoded);

// The error an XML exception reply carries (the site's answer when the JSON format was not asked for).
std::optional<SiteError> readXmlError(std::string_view reply);

// Whether `reply` begins a JSON array or object and ends before it is closed: it was cut on its way,
// whatever its status and framing said (an HTTP/2 stream reset without an error and without a length
// ends a body where the site chose).
bool endsInsideJson(std::string_view reply);

// The id of the one account that `reply` lists, or why the reply is not that. `shownUrl` is the
// request as failure texts may show it.
[[nodiscard]] Result<std::int64_t> readCreatedId(std::string_view reply, std::string_view shownUrl);

// Whether a string the JSON reader decoded holds an escape of a lone surrogate (\udc00): the reader
// lets one through as the bytes ED A0..BF 80..BF, which are no UTF-8 (raw ones it refuses itself).
bool holdsLoneSurrogate(std::string_view text);
