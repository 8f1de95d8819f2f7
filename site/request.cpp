#include "site/request.h"

namespace {

enum class Secrets { shown, masked };

std::string formParameters(std::string_view token, const AccountDetails& account, Secrets secrets) {
  const bool masked = secrets == Secrets::masked;
  std::string form = "wstoken=";
  form += masked ? kSecretMask : token;
  form += "&wsfunction=core_user_create_users&moodlewsrestformat=json";
  form += "&users[0][firstname]=" + queryEncode(account.firstName);
  form += "&users[0][lastname]=" + queryEncode(account.lastName);
  form += "&users[0][email]=" + queryEncode(account.email);
  form += "&users[0][username]=" + queryEncode(account.username);
  if (account.password.empty()) {
    form += "&users[0][createpassword]=1";
  } else {
    form += "&users[0][password]=";
    form += masked ? std::string(kSecretMask) : queryEncode(account.password);
  }
  return form;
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

std::string endpointUrl(std::string_view baseUrl) { return std::string(baseUrl) + "webservice/rest/server.php"; }

std::string requestForm(std::string_view token, const AccountDetails& account) {
  return formParameters(token, account, Secrets::shown);
}

std::string displayUrl(std::string_view baseUrl, const AccountDetails& account) {
  return endpointUrl(baseUrl) + "?" + formParameters({}, account, Secrets::masked);
}
