#include "site/mask.h"

#include "site/http/url.h"
#include "site/query.h"
#include "site/request.h"
#include "util/escape.h"
#include "util/utf8.h"

#include <algorithm>
#include <functional>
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

}  // namespace

std::string withMaskedUserPassword(std::string_view baseUrl, std::string_view password) {
  if (password.empty()) return std::string(baseUrl);
  // The URL as the HTTP client reads it, so that the password is found wherever the client finds it.
  if (auto shown = withUrlPassword(std::string(baseUrl), std::string(kSecretMask))) return std::move(*shown);
  return std::string(kSecretMask);
}

SecretMask::SecretMask(const std::vector<std::string>& secrets, std::size_t shortest) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::string& form : formsOf(secret)) {
      if (form.size() >= shortest && std::find(forms_.begin(), forms_.end(), form) == forms_.end()) {
        forms_.push_back(std::move(form));
      }
    }
  }
}

// Each form's next occurrence is kept and looked for again only once the scan has passed it, so the
// text is read about once per form.
void SecretMask::apply(std::string_view text, const std::function<void(std::string_view)>& write) const {
  constexpr std::size_t npos = std::string_view::npos;
  std::vector<std::size_t> next(forms_.size());
  for (std::size_t i = 0; i < forms_.size(); ++i) next[i] = text.find(forms_[i]);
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
    if (best > done) write(text.substr(done, best - done));
    write(kSecretMask);
    done = best + length;
  }
  if (done < text.size()) write(text.substr(done));
}

std::string SecretMask::apply(std::string_view text) const {
  std::string out;
  apply(text, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

bool SecretMask::appearsIn(std::string_view text) const {
  return std::any_of(forms_.begin(), forms_.end(),
                     [&](const std::string& form) { return text.find(form) != std::string_view::npos; });
}
