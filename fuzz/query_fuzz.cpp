// Query encoding, the call's form, and the call as failure texts show it, over arbitrary bytes.
#include "site/request.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Decodes `encoded`, aborting on anything but unreserved characters, "+" and "%XX" (upper-case hex).
std::string decode(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '%') {
      if (i + 2 >= encoded.size()) std::abort();
      const int high = hexValue(encoded[i + 1]), low = hexValue(encoded[i + 2]);
      if (high < 0 || low < 0) std::abort();
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else if (unreserved(c)) {
      out += c;
    } else {
      std::abort();
    }
  }
  return out;
}

// Splits the input into fields at 0x00 bytes; missing fields are empty.
std::vector<std::string> fields(std::string_view input, std::size_t count) {
  std::vector<std::string> out(count);
  std::size_t field = 0;
  for (const char c : input) {
    if (c == '\0' && field + 1 < count) {
      ++field;
    } else {
      out[field] += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> f = fields(input, 7);
  const std::string base = normalizeBaseUrl(f[0]);
  const std::string& token = f[1];
  const AccountDetails account{f[2], f[3], f[4], f[5], f[6]};

  for (const std::string& value :
       {account.firstName, account.lastName, account.email, account.username, account.password}) {
    if (decode(queryEncode(value)) != value) std::abort();
  }

  const std::string shown = displayUrl(base, account);
  const std::string form = requestForm(token, account);
  const std::string endpoint = endpointUrl(base);
  if (endpoint != base + "webservice/rest/server.php") std::abort();
  if (!form.starts_with("wstoken=" + token + "&") ||
      !shown.starts_with(endpoint + "?wstoken=" + std::string(kSecretMask) + "&")) {
    std::abort();
  }
  // The form and the shown call hold the same parameters but for the two secrets.
  AccountDetails masked = account;
  if (!masked.password.empty()) masked.password = std::string(kSecretMask);
  std::string maskedForm = requestForm(kSecretMask, masked);
  // The password is the last parameter; the form encodes the mask, the shown call does not.
  const std::string encodedMask = queryEncode(kSecretMask);
  if (!masked.password.empty())
    maskedForm.replace(maskedForm.size() - encodedMask.size(), encodedMask.size(), kSecretMask);
  if (shown != endpoint + "?" + maskedForm) std::abort();
  // The shown URL takes no token and does not depend on the password's value, so a secret can be
  // in it only where it is part of the other values or of the fixed text.
  AccountDetails other = account;
  if (!other.password.empty()) other.password = "Z";
  if (displayUrl(base, other) != shown) std::abort();
  return 0;
}
