/*
 * Takes URLs apart and puts them together with libcurl's URL API, so that callers judge a URL by
 * the same reading a transfer would use. Both functions load the text into a fresh handle under
 * the same flags and hand libcurl's description back on failure.
 */
#include "site/http/url.h"

#include <curl/curl.h>

#include <memory>

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* text) const noexcept { curl_free(text); }
};

using Url = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A URL with a scheme this libcurl cannot transfer still parses, which leaves the verdict on the
// scheme to the caller.
constexpr unsigned int kFlags = CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME;

// Gives an empty string for a part that is absent and for one that cannot be read alike.
std::string part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, flags) != CURLUE_OK) return {};
  const std::unique_ptr<char, CurlTextDeleter> text(raw);
  return text ? std::string(text.get()) : std::string();
}

}  // namespace

std::expected<UrlParts, std::string> parseUrl(const std::string& url, const std::string& base) {
  const Url handle(curl_url());
  if (!handle) return std::unexpected("out of memory");
  if (!base.empty()) {
    if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), kFlags); rc != CURLUE_OK) {
      return std::unexpected(curl_url_strerror(rc));
    }
  }
  // Set on a handle that already holds `base`, a relative URL resolves against it: base path /a/b
  // and url "c" give /a/c.
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), kFlags); rc != CURLUE_OK) {
    return std::unexpected(curl_url_strerror(rc));
  }
  char* unused = nullptr;
  const bool hasQuery = curl_url_get(handle.get(), CURLUPART_QUERY, &unused, 0) == CURLUE_OK;
  curl_free(unused);
  // Cleared so that the second curl_free cannot meet the pointer just freed.
  unused = nullptr;
  const bool hasFragment = curl_url_get(handle.get(), CURLUPART_FRAGMENT, &unused, 0) == CURLUE_OK;
  curl_free(unused);
  UrlParts parts{part(handle.get(), CURLUPART_SCHEME),
                 part(handle.get(), CURLUPART_HOST),
                 part(handle.get(), CURLUPART_PORT),
                 part(handle.get(), CURLUPART_PASSWORD, CURLU_URLDECODE),
                 hasQuery,
                 hasFragment};
  if (parts.host.empty()) return std::unexpected(curl_url_strerror(CURLUE_NO_HOST));
  return parts;
}

std::expected<std::string, std::string> withUrlPassword(const std::string& url, const std::string& password) {
  const Url handle(curl_url());
  if (!handle) return std::unexpected("out of memory");
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), kFlags); rc != CURLUE_OK) {
    return std::unexpected(curl_url_strerror(rc));
  }
  // Without CURLU_URLENCODE the password goes in as given, so it must come already
  // percent-encoded.
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_PASSWORD, password.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(curl_url_strerror(rc));
  }
  return part(handle.get(), CURLUPART_URL);
}
