#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The program's own sentences hold no word this long that could be a secret's form: a mask of them
// leaves shorter forms alone, so that they stay readable.
inline constexpr std::size_t kShortestInOwnText = 8;

// `baseUrl` with the password of its user information (`https://user:password@host/`) masked, as the
// HTTP client reads the URL; the whole URL masked when the client cannot read it.
std::string withMaskedUserPassword(std::string_view baseUrl, std::string_view password);

// The run's secrets in every form the site or a library may give them back: as given, percent-encoded
// (blanks as "+" or "%20", "~" kept or not, upper- or lower-case hex), as JSON escapes them (the way
// PHP writes it, and the plain way, in either case of hex) and as an HTML page quotes them. Forms shorter than
// `shortest` are left alone, so that text of the program's own stays whole.
class SecretMask {
 public:
  explicit SecretMask(const std::vector<std::string>& secrets, std::size_t shortest = 1);

  // `text` with every form masked, in one pass.
  std::string apply(std::string_view text) const;
  // The same, handed piece by piece to `write`: a short secret masked many times makes the text
  // longer, up to eight times, and a large reply is then never held whole.
  void apply(std::string_view text, const std::function<void(std::string_view)>& write) const;
  bool appearsIn(std::string_view text) const;

  const std::vector<std::string>& forms() const { return forms_; }

 private:
  // The length of the longest form that `text` holds at `at`; 0 when none starts there.
  std::size_t longestAt(std::string_view text, std::size_t at) const;

  // Sorted, each once: the forms that share a beginning are neighbours, so a run's thousands of
  // passwords are searched at each place of the text in a few steps instead of each in turn.
  std::vector<std::string> forms_;
  std::array<std::uint32_t, 257> firstByte_{};  // forms_ from firstByte_[b] to firstByte_[b + 1] begin with byte b
};

// The masks of one set of secrets: the site's text is masked for every form, however short; the
// program's own sentences for the forms of kShortestInOwnText bytes or more, so that they stay readable.
struct SecretMasks {
  explicit SecretMasks(const std::vector<std::string>& secrets)
      : siteText(secrets), ownText(secrets, kShortestInOwnText) {}
  SecretMask siteText;
  SecretMask ownText;
};
