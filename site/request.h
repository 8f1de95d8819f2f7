#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// `baseUrl` with the password of its user information (`https://user:password@host/`) masked.
std::string withMaskedUserPassword(std::string_view baseUrl, std::string_view password);

// The run's secrets in every form the site or a library may give them back: as given, as the request
// encodes them, and as JSON escapes them (the way PHP writes it, and the plain way). The site may
// quote what it was sent; only forms long enough to tell apart from ordinary words are masked.
class SecretMask {
 public:
  SecretMask(std::string_view token, std::string_view password);

  // `text` with every form masked, in one pass.
  std::string apply(std::string_view text) const;
  bool appearsIn(std::string_view text) const;

  const std::vector<std::string>& forms() const { return forms_; }

 private:
  std::vector<std::string> forms_;
};
