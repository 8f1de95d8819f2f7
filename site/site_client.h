#pragma once

#include "site/failure.h"
#include "site/fetch.h"
#include "site/request.h"
#include "site/url.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

inline constexpr std::string_view kInvalidEmail = "Invalid email address";

// Where the site is, what authorises the call, and which certificates are trusted.
struct SiteSettings {
  std::string baseUrl;
  std::string token;
  TrustStore trustStore;
};

// Creates accounts on one site through its REST web service.
class SiteClient {
 public:
  explicit SiteClient(SiteSettings settings);

  // Creates `account` with one request, writes the reply text and a newline to `out`, then gives the
  // new account's id, or why the site did not confirm it.
  [[nodiscard]] Result<std::int64_t> createUser(const AccountDetails& account, std::ostream& out) const;

  const std::string& baseUrl() const { return baseUrl_; }

 private:
  std::string baseUrl_;
  std::string token_;
  Result<UrlParts> baseUrlParts_;  // the base URL as libcurl reads it, or why it cannot
  std::string shownBaseUrl_;       // the base URL as failure texts show it: a password in it masked
  FetchSettings fetchSettings_;
};
