#pragma once

#include <string>
#include <string_view>

// The account to create; an empty password asks the site to generate one.
struct AccountDetails {
  std::string firstName;
  std::string lastName;
  std::string email;
  std::string username;
  std::string password;
};

inline constexpr std::string_view kSecretMask = "(hidden)";

// `value` for a URL query: unreserved bytes stay, a space becomes "+", every other byte "%XX".
std::string queryEncode(std::string_view value);

// `baseUrl` with "/" appended when it does not end with one; nothing else is changed.
std::string normalizeBaseUrl(std::string baseUrl);

// The web service's REST endpoint under the normalised `baseUrl`. The call is a POST to it, so that
// the secrets stay out of the request line that web servers and proxies log.
std::string endpointUrl(std::string_view baseUrl);

// The create-user call's form (the POST body): the eight parameters, `token` inserted as it is.
std::string requestForm(std::string_view token, const AccountDetails& account);

// The call as failure texts show it: the endpoint and the form as one URL, the token's and the
// password's values masked.
std::string displayUrl(std::string_view baseUrl, const AccountDetails& account);
