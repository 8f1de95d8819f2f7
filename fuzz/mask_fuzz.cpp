// Masking the secrets: no form of the token or the password survives in a text, wherever they stand
// in it, and the JSON forms are what a JSON reader decodes back to the secret.
#include "site/mask.h"
#include "site/request.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Token, password and filler, separated by NUL bytes.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> f(3);
  std::size_t field = 0;
  for (const char c : input) {
    if (c == '\0' && field < 2) {
      ++field;
    } else {
      f[field] += c;
    }
  }
  const std::string &token = f[0], &password = f[1], &filler = f[2];
  const SecretMask mask({std::string(token), std::string(password)});
  std::string text = filler;
  for (const std::string& form : mask.forms()) text += form + filler;
  text += token + queryEncode(password) + filler;
  const std::string masked = mask.apply(text);

  // Masking leaves the text between the masks as it was, and none of those stretches holds a form.
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = masked.find(kSecretMask, from);
    const std::string_view piece =
        std::string_view(masked).substr(from, at == std::string::npos ? std::string::npos : at - from);
    for (const std::string& form : mask.forms()) {
      if (form.empty()) std::abort();
      if (piece.find(form) != std::string_view::npos) std::abort();
    }
    if (at == std::string::npos) break;
    from = at + kSecretMask.size();
  }
  if (!mask.appearsIn(filler) && mask.apply(filler) != filler) std::abort();

  // What another JSON writer makes of each secret is among the forms, when the secrets are UTF-8 (no
  // JSON writer sends others).
  for (const std::string& secret : {token, password}) {
    if (secret.empty()) continue;
    std::string json;
    try {
      json = nlohmann::json(secret).dump();
    } catch (const nlohmann::json::exception&) {
      continue;
    }
    if (!mask.appearsIn(json.substr(1, json.size() - 2))) std::abort();
  }
  return 0;
}
