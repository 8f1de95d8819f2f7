#include "site/request.h"

#include "site/text.h"

namespace {

enum class Secrets { shown, masked };

std::string formUrl(std::string_view baseUrl, std::string_view token, const AccountDetails& account, Secrets secrets) {
  const bool masked = secrets == Secrets::masked;
  std::string url(baseUrl);
  url += "webservice/rest/server.php?wstoken=";
  url += masked ? kSecretMask : token;
  url += "&wsfunction=core_user_create_users&moodlewsrestformat=json";
  url += "&users[0][firstname]=" + queryEncode(account.firstName);
  url += "&users[0][lastname]=" + queryEncode(account.lastName);
  url += "&users[0][email]=" + queryEncode(account.email);
  url += "&users[0][username]=" + queryEncode(account.username);
  if (account.password.empty()) {
    url += "&users[0][createpassword]=1";
  } else {
    url += "&users[0][password]=";
    url += masked ? std::string(kSecretMask) : queryEncode(account.password);
  }
  return url;
}

}  // namespace

std::string queryEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' || byte == '~';
    if (unreserved) {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string normalizeBaseUrl(std::string baseUrl) {
  if (!baseUrl.ends_with('/')) baseUrl += '/';
  return baseUrl;
}

std::string requestUrl(std::string_view baseUrl, std::string_view token, const AccountDetails& account) {
  return formUrl(baseUrl, token, account, Secrets::shown);
}

std::string displayUrl(std::string_view baseUrl, const AccountDetails& account) {
  return formUrl(baseUrl, {}, account, Secrets::masked);
}

std::string maskSecrets(std::string_view text, std::string_view token, std::string_view password) {
  constexpr std::size_t kShortest = 8;
  std::string masked(text);
  const std::string encodedPassword = queryEncode(password);
  for (const std::string_view secret : {token, password, std::string_view(encodedPassword)}) {
    if (secret.size() >= kShortest) masked = replaceAll(masked, secret, kSecretMask);
  }
  return masked;
}
