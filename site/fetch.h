#pragma once

#include "site/failure.h"
#include "site/headers.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// What one fetch gave back once it passed the content-type gate.
struct FetchResult {
  std::string text;         // the whole body, white space trimmed from both ends
  long status = 0;          // HTTP status code of the final reply
  std::string contentType;  // first Content-Type value of the final reply as received; empty when it has none
};

// Limits of one fetch. Connecting (name lookup and TCP) and the TLS handshake each have their own
// time limit, per connection made; `total` bounds the whole exchange, redirects and body included.
// `replyBytes` bounds the body as decoded: no answer of this web service comes near it.
struct FetchLimits {
  std::chrono::milliseconds connect{8000};
  std::chrono::milliseconds tlsHandshake{8000};
  std::chrono::milliseconds total{16000};
  std::size_t replyBytes = std::size_t{64} << 20;
};

// The certificate store that decides which sites are trusted; both empty: the system's own.
struct TrustStore {
  std::string file;  // a PEM bundle
  std::string dir;   // a hashed directory
};

struct FetchSettings {
  FetchLimits limits;
  TrustStore trustStore;
};

// Failure texts of the three time limits; `limit` is the limit that ran out.
std::string connectTimeoutText(std::chrono::milliseconds limit);
std::string tlsTimeoutText(std::chrono::milliseconds limit);
std::string totalTimeoutText(std::chrono::milliseconds limit, std::string_view clientText);

// The HTTP client's and its TLS library's versions, as "libcurl/7.88.1 OpenSSL/3.0.19".
std::string clientVersions();

// An HTTP client with its own in-memory cookie store, made on its first fetch and kept until destroyed.
class Fetcher {
 public:
  Fetcher(FetchSettings settings, HeaderSet headers);
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // One POST of `form` (application/x-www-form-urlencoded) to `url`, or a GET when `form` is empty;
  // both used as they are. Follows up to nine redirects, over http and https only, to the same host
  // only, and never from https to plain http, sending the form again on each; refuses a 200 reply
  // whose type is not text before reading its body, stops a body over the reply limit, and never
  // consults proxy settings.
  [[nodiscard]] Result<FetchResult> fetch(const std::string& url, const std::string& form = "");

 private:
  struct Client;
  FetchSettings settings_;
  HeaderSet headers_;
  std::unique_ptr<Client> client_;
};

// One fetch through the run's client, which is made on the first call with `settings` and the run's
// header set and then serves every later call of the process as it is.
[[nodiscard]] Result<FetchResult> fetchText(const std::string& url, const std::string& form,
                                            const FetchSettings& settings);
