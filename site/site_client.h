#pragma once

#include "site/failure.h"
#include "site/http/transport.h"
#include "site/http/url.h"
#include "site/input_names.h"
#include "site/mask.h"
#include "site/request.h"

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::string_view kInvalidEmail = "Invalid email address";

// Where the site is and what authorises the call, and how the operator gives those values, for the
// failures that say where to mend one.
struct SiteSettings {
  std::string baseUrl;
  std::string token;
  InputNames names = {};
};

// Why no request can be made from the run's values: said before any name lookup or connection, and
// naming the value at fault (as `names` does), never its content. `baseUrl` and `endpoint` are the
// normalised base URL and the endpoint under it as parsed.
std::optional<Failure> unusableRequest(const std::expected<UrlParts, std::string>& baseUrl,
                                       const std::expected<UrlParts, std::string>& endpoint, std::string_view token,
                                       const InputNames& names);

// What the operator should know of a call beside its outcome.
struct CallNotes {
  // Set when the base URL is plain http and the site redirected the call to https, where it was
  // answered: the first request, the token and the password in it, crossed the network unencrypted.
  // The address it was redirected to, as "https://host:port/".
  std::string securedAt;
};

// Creates accounts on one site through its REST web service, over the transport it is given.
class SiteClient {
 public:
  // `transport` carries every call of this client and must outlive it.
  SiteClient(SiteSettings settings, Transport& transport);

  // Creates `account` with one request, writes the reply text and a newline to `out`, then gives the
  // new account's id, or why the site did not confirm it; fills `notes` when given.
  [[nodiscard]] Result<std::int64_t> createUser(const AccountDetails& account, std::ostream& out,
                                                CallNotes* notes = nullptr) const;

  const std::string& baseUrl() const { return baseUrl_; }

 private:
  // One call of the web service, unless the run's values cannot make a request.
  Result<FetchResult> send(const std::string& url, const std::string& form, const SecretMask& mask) const;
  // Where a plain http base URL's call was answered over https; empty otherwise.
  std::string securedAt(const FetchResult& reply) const;

  std::string baseUrl_;
  std::string token_;
  std::expected<UrlParts, std::string> baseUrlParts_;   // the base URL as libcurl reads it, or why it cannot
  std::expected<UrlParts, std::string> endpointParts_;  // the endpoint under it, the same way
  std::string shownBaseUrl_;  // the base URL as failure texts show it: a password in it masked
  InputNames names_;
  Transport* transport_;
};
