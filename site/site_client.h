#pragma once

#include "site/failure.h"

#include <cstdint>
#include <string>
#include <string_view>

// Where the site is and what authorises the call.
struct SiteSettings {
  std::string baseUrl;
  std::string token;
};

// The account to create; an empty password asks the site to generate one.
struct AccountDetails {
  std::string firstName;
  std::string lastName;
  std::string email;
  std::string username;
  std::string password;
};

inline constexpr std::string_view kInvalidEmail = "Invalid email address";
inline constexpr std::string_view kUnexpectedResponse = "Server returned unexpected response. ";
inline constexpr std::string_view kIdMissing = "ID is missing. ";
inline constexpr std::string_view kExceptionMarker = R"({"exception":")";
inline constexpr std::string_view kSecretMask = "(hidden)";

// `value` for a URL query: unreserved bytes stay, a space becomes "+", every other byte "%XX".
std::string queryEncode(std::string_view value);

// `baseUrl` with "/" appended when it does not end with one; nothing else is changed.
std::string normalizeBaseUrl(std::string baseUrl);

// The create-user request for `account` under the normalised `baseUrl`, with `token` inserted as it is.
std::string requestUrl(std::string_view baseUrl, std::string_view token, const AccountDetails& account);

// The same request as failure texts show it: the token's and the password's values masked.
std::string displayUrl(std::string_view baseUrl, const AccountDetails& account);

// The site's message in an exception reply, else its exception name; empty when neither can be read.
std::string readExceptionMessage(std::string_view reply);

// The id of the one account that `reply` lists, or why the reply is not that. `shownUrl` is the
// request as failure texts may show it.
[[nodiscard]] Result<std::int64_t> readCreatedId(std::string_view reply, std::string_view shownUrl);

// Creates accounts on one site through its REST web service.
class SiteClient {
 public:
  explicit SiteClient(SiteSettings settings);

  // Creates `account` with one request, writes the reply text and a newline to standard output,
  // then gives the new account's id, or why the site did not confirm it.
  [[nodiscard]] Result<std::int64_t> createUser(const AccountDetails& account) const;

  const std::string& baseUrl() const { return baseUrl_; }

 private:
  std::string baseUrl_;
  std::string token_;
};
