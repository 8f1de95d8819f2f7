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
  const SecretMask mask(token, password);
  std::string text = filler;
  for (const std::string& form : mask.forms()) text += form + filler;
  text += token + queryEncode(password) + filler;
  const std::string masked = mask.apply(text);

  // A form holding a bracket could be made anew from a mask and its neighbours; any other may not be
  // left anywhere.
  for (const std::string& form : mask.forms()) {
    if (form.size() < 8) std::abort();
    if (form.find_first_of("()") == std::string::npos && masked.find(form) != std::string::npos) std::abort();
  }
  if (!mask.appearsIn(filler) && mask.apply(filler) != filler) std::abort();

  // Every JSON form decodes to its secret, when the secrets are UTF-8 (no JSON writer sends others).
  try {
    (void)nlohmann::json(password).dump();
    (void)nlohmann::json(token).dump();
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  const std::string plain[] = {token, password, queryEncode(token), queryEncode(password)};
  for (const std::string& form : mask.forms()) {
    if (std::find(std::begin(plain), std::end(plain), form) != std::end(plain)) continue;
    const nlohmann::json decoded = nlohmann::json::parse("\"" + form + "\"", nullptr, /*allow_exceptions=*/false);
    if (decoded.is_discarded()) std::abort();
    const std::string back = decoded.get<std::string>();
    if (back != password && back != token) std::abort();
  }
  return 0;
}
