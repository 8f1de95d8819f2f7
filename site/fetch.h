#pragma once

#include "site/failure.h"

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

// What one GET gave back once it passed the content-type gate.
struct FetchResult {
  std::string text;         // the whole body, white space trimmed from both ends
  long status = 0;          // HTTP status code of the final reply
  std::string contentType;  // first Content-Type value of the final reply as received; empty when it has none
};

// An ordered list of request headers put on every request of a run.
using HeaderPair = std::pair<std::string_view, std::string_view>;
using HeaderSet = std::span<const HeaderPair>;

inline constexpr int kHeaderSetCount = 2;
inline constexpr std::string_view kIgnoredNonText = "Ignored non-text response: ";

// Failure texts of the three time limits; `limit` is the limit that ran out.
std::string connectTimeoutText(std::chrono::milliseconds limit);
std::string tlsTimeoutText(std::chrono::milliseconds limit);
std::string totalTimeoutText(std::chrono::milliseconds limit, std::string_view clientText);

// The fixed header set number `index` (0 or 1), names as they are written in the table.
HeaderSet headerSet(int index);

// The header set of this run: chosen on the first call with a clock-seeded random source, then fixed.
int runHeaderSetIndex();

// `name` with its first letter and every letter after a hyphen in upper case, all others in lower case.
std::string canonicalHeaderName(std::string_view name);

// Whether a reply with `status` and `contentType` may be read: anything but 200 may, and a 200 only
// when its type begins (case-sensitively) with one of the accepted text types.
bool passesGate(long status, std::string_view contentType);

// `text` without leading and trailing Unicode white space; never cuts a UTF-8 sequence in two.
std::string_view trimSpace(std::string_view text);

// Same as trimSpace, in place, without a second copy of the text.
void trimSpaceInPlace(std::string& text);

// Time limits of one fetch. Connecting (name lookup and TCP) and the TLS handshake each have their own
// limit, per connection made; `total` bounds the whole exchange, redirects and body included.
struct FetchLimits {
  std::chrono::milliseconds connect{8000};
  std::chrono::milliseconds tlsHandshake{8000};
  std::chrono::milliseconds total{16000};
};

// An HTTP client with its own in-memory cookie store, made on its first fetch and kept until destroyed.
// Trusts the system's certificate store, or the store that SSL_CERT_FILE / SSL_CERT_DIR name.
class Fetcher {
 public:
  Fetcher(FetchLimits limits, HeaderSet headers);
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // One GET of `url`, used as it is. Follows up to nine redirects over http and https only, refuses a
  // 200 reply whose type is not text before reading its body, and never consults proxy settings.
  [[nodiscard]] Result<FetchResult> fetch(const std::string& url);

 private:
  struct Client;
  FetchLimits limits_;
  HeaderSet headers_;
  std::unique_ptr<Client> client_;
};

// One GET through the run's client (default limits, the run's header set), made on first use.
[[nodiscard]] Result<FetchResult> fetchText(const std::string& url);
