#include "site/mask.h"

#include "site/http/text.h"
#include "site/request.h"

#include <algorithm>
#include <optional>

namespace {

enum class Json { php, plain };

// `text` as a JSON string's content: PHP's json_encode also writes "/" as "\/" and every non-ASCII
// character as \uXXXX; the plain way escapes only what JSON requires. Bytes that are not UTF-8 stay
// (no JSON writer would send them).
std::string jsonEscape(std::string_view text, Json style) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto unicode = [](std::string& out, unsigned int unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
  };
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
        unicode(out, byte);
      }
    } else if (byte < 0x80 || style == Json::plain) {
      out += static_cast<char>(byte);
    } else if (const std::optional<Utf8Char> c = utf8CharAt(text, i); !c) {
      out += static_cast<char>(byte);
    } else {
      // One code point (a surrogate pair above U+FFFF).
      unsigned int point = c->point;
      if (point >= 0x10000) {
        point -= 0x10000;
        unicode(out, 0xD800 + (point >> 10));
        unicode(out, 0xDC00 + (point & 0x3FF));
      } else {
        unicode(out, point);
      }
      i += c->length - 1;
    }
  }
  return out;
}

}  // namespace

std::string withMaskedUserPassword(std::string_view baseUrl, std::string_view password) {
  if (password.empty()) return std::string(baseUrl);
  // The user information ends at the last "@" before the path.
  const std::size_t start = baseUrl.find("://");
  const std::size_t authority = start == std::string_view::npos ? 0 : start + 3;
  const std::size_t end = std::min(baseUrl.find_first_of("/?#", authority), baseUrl.size());
  const std::size_t at = baseUrl.substr(0, end).rfind('@');
  const std::size_t colon = baseUrl.find(':', authority);
  if (at == std::string_view::npos || at < authority || colon > at) return std::string(baseUrl);
  return std::string(baseUrl.substr(0, colon + 1)) + std::string(kSecretMask) + std::string(baseUrl.substr(at));
}

SecretMask::SecretMask(std::string_view token, std::string_view password) {
  constexpr std::size_t kShortest = 8;
  const std::string forms[] = {std::string(token),
                               queryEncode(token),
                               jsonEscape(token, Json::php),
                               std::string(password),
                               queryEncode(password),
                               jsonEscape(password, Json::php),
                               jsonEscape(password, Json::plain)};
  for (const std::string& form : forms) {
    if (form.size() >= kShortest && std::find(forms_.begin(), forms_.end(), form) == forms_.end()) {
      forms_.push_back(form);
    }
  }
}

// Each form's next occurrence is kept and looked for again only once the scan has passed it, so the
// text is read about once per form.
std::string SecretMask::apply(std::string_view text) const {
  constexpr std::size_t npos = std::string_view::npos;
  std::vector<std::size_t> next(forms_.size());
  for (std::size_t i = 0; i < forms_.size(); ++i) next[i] = text.find(forms_[i]);
  std::string out;
  std::size_t done = 0;
  for (;;) {
    std::size_t best = npos, length = 0;
    for (std::size_t i = 0; i < forms_.size(); ++i) {
      if (next[i] != npos && next[i] < done) next[i] = text.find(forms_[i], done);
      if (next[i] < best || (next[i] == best && next[i] != npos && forms_[i].size() > length)) {
        best = next[i];
        length = forms_[i].size();
      }
    }
    if (best == npos) break;
    out.append(text.substr(done, best - done)).append(kSecretMask);
    done = best + length;
  }
  return out.append(text.substr(done));
}

bool SecretMask::appearsIn(std::string_view text) const {
  return std::any_of(forms_.begin(), forms_.end(),
                     [&](const std::string& form) { return text.find(form) != std::string_view::npos; });
}
