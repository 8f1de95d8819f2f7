#pragma once

#include <string>
#include <string_view>
#include <vector>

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
