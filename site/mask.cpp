#include "site/mask.h"

#include "site/http/text.h"
#include "site/http/url.h"
#include "site/query.h"
#include "site/request.h"
#include "util/escape.h"
#include "util/utf8.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>

namespace {

// How a JSON writer escapes a string: PHP's json_encode writes "/" as "\/" and every non-ASCII
// character as \uXXXX; an ASCII-only writer (Python's, say) does the latter alone; the plain way
// escapes only what JSON requires.
enum class Json { php, ascii, plain };

// `text` as a JSON string's content, escaped in `style`. Bytes that are not UTF-8 stay
// (no JSON writer would send them).
std::string jsonEscape(std::string_view text, Json style, bool upperHex = false) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte == '/' && style == Json::php) {
      out += "\\/";
    } else if (byte < 0x20) {
      static constexpr std::string_view kShort = "btnvfr";
      if (byte >= '\b' && byte <= '\r' && byte != '\v') {
        out += '\\';
        out += kShort[byte - '\b'];
      } else {
        appendUnicodeEscape(out, byte, upperHex);
      }
    } else if (byte < 0x80 || style == Json::plain) {
      out += static_cast<char>(byte);
    } else if (const std::optional<Utf8Char> c = utf8CharAt(text, i); !c) {
      out += static_cast<char>(byte);
    } else {
      // One code point (a surrogate pair above U+FFFF).
      char32_t point = c->point;
      if (point >= 0x10000) {
        point -= 0x10000;
        appendUnicodeEscape(out, 0xD800 + (point >> 10), upperHex);
        appendUnicodeEscape(out, 0xDC00 + (point & 0x3FF), upperHex);
      } else {
        appendUnicodeEscape(out, point, upperHex);
      }
      i += c->length - 1;
    }
  }
  return out;
}

// `text` as an HTML page quotes it; `apostrophe` is how the page writes "'".
std::string htmlEscape(std::string_view text, std::string_view apostrophe) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += apostrophe;
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Every form in which a site, its web server or a library may give `secret` back.
std::vector<std::string> formsOf(std::string_view secret) {
  std::vector<std::string> forms{std::string(secret)};
  for (const std::string_view apostrophe : {"&#39;", "&#039;", "&#x27;", "&apos;"}) {
    forms.push_back(htmlEscape(secret, apostrophe));
  }
  for (const bool lowerHex : {false, true}) {
    for (const Json style : {Json::php, Json::ascii, Json::plain})
      forms.push_back(jsonEscape(secret, style, !lowerHex));
    // As the request sends it, and as other encoders do: "~" kept or not, a blank as "+" or "%20".
    for (const std::string_view kept : {"-_.~", "-_."}) {
      for (const bool blankAsPlus : {true, false}) {
        forms.push_back(percentEncode(secret, {.kept = kept, .blankAsPlus = blankAsPlus, .lowerHex = lowerHex}));
      }
    }
  }
  return forms;
}

// `secret` and, when it begins or ends with white space, the secret without it at either end or both:
// a header value or a reply is read without its surrounding blanks, and a sentence of the program
// that puts a blank before such a text would give the whole secret back.
std::vector<std::string_view> trimmedVariants(std::string_view secret) {
  std::vector<std::string_view> variants{secret};
  const std::string_view both = trimSpace(secret);
  if (both.size() == secret.size() || both.empty()) return variants;
  const std::size_t lead = static_cast<std::size_t>(both.data() - secret.data());
  for (const std::string_view variant : {both, secret.substr(lead), secret.substr(0, lead + both.size())}) {
    if (std::find(variants.begin(), variants.end(), variant) == variants.end()) variants.push_back(variant);
  }
  return variants;
}

}  // namespace

std::string withMaskedUserPassword(std::string_view baseUrl, std::string_view password) {
  if (password.empty()) return std::string(baseUrl);
  // The URL as the HTTP client reads it, so that the password is found wherever the client finds it.
  if (auto shown = withUrlPassword(std::string(baseUrl), std::string(kSecretMask))) return std::move(*shown);
  return std::string(kSecretMask);
}

SecretMask::SecretMask(const std::vector<std::string>& secrets, std::size_t shortest) {
  // A run of many accounts hands in every row's password, often one for all of them: each secret is
  // expanded once, and of its forms only those that differ are kept (most passwords read the same in
  // most of them), so that the masks grow with the distinct forms, not with the rows times the forms.
  std::vector<std::string_view> distinct(secrets.begin(), secrets.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<std::string> own;
  for (const std::string_view secret : distinct) {
    if (secret.empty()) continue;
    own.clear();
    for (const std::string_view variant : trimmedVariants(secret)) {
      for (std::string& form : formsOf(variant)) {
        if (form.size() >= std::max<std::size_t>(shortest, 1)) own.push_back(std::move(form));
      }
    }
    std::sort(own.begin(), own.end());
    own.erase(std::unique(own.begin(), own.end()), own.end());
    std::move(own.begin(), own.end(), std::back_inserter(forms_));
  }
  // std::string orders bytes as unsigned char, as longestAt reads them.
  std::sort(forms_.begin(), forms_.end());
  forms_.erase(std::unique(forms_.begin(), forms_.end()), forms_.end());
  forms_.shrink_to_fit();
  std::size_t at = 0;
  for (std::size_t byte = 0; byte < 256; ++byte) {
    firstByte_[byte] = static_cast<std::uint32_t>(at);
    while (at < forms_.size() && static_cast<unsigned char>(forms_[at][0]) == byte) ++at;
  }
  firstByte_[256] = static_cast<std::uint32_t>(at);
}

// Narrows the sorted forms byte by byte to those that go on as the text does; of the forms that
// share the first k bytes, one of length k sorts first.
std::size_t SecretMask::longestAt(std::string_view text, std::size_t at) const {
  const auto byteOf = [](char c) { return static_cast<unsigned char>(c); };
  const unsigned char first = byteOf(text[at]);
  auto lo = forms_.begin() + firstByte_[first];
  auto hi = forms_.begin() + firstByte_[first + 1];
  std::size_t longest = 0;
  for (std::size_t k = 1; lo != hi; ++k) {
    if (lo->size() == k) {
      longest = k;
      ++lo;
    }
    if (lo == hi || at + k == text.size()) break;
    const unsigned char next = byteOf(text[at + k]);
    lo = std::partition_point(lo, hi, [&](const std::string& form) { return byteOf(form[k]) < next; });
    hi = std::partition_point(lo, hi, [&](const std::string& form) { return byteOf(form[k]) == next; });
  }
  return longest;
}

// The leftmost form, and of those that start there the longest, is masked; the scan goes on after it.
void SecretMask::apply(std::string_view text, const std::function<void(std::string_view)>& write) const {
  std::size_t done = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = longestAt(text, at);
    if (length == 0) {
      ++at;
      continue;
    }
    if (at > done) write(text.substr(done, at - done));
    write(kSecretMask);
    at += length;
    done = at;
  }
  if (done < text.size()) write(text.substr(done));
}

std::string SecretMask::apply(std::string_view text) const {
  std::string out;
  apply(text, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

bool SecretMask::appearsIn(std::string_view text) const {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (longestAt(text, at) != 0) return true;
  }
  return false;
}
