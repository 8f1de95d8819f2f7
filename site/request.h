#pragma once

#include "site/fields.h"
#include "site/query.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The account to create. An empty password asks the site to generate one when the account's sign-in
// method keeps a password (see passwordParameter); `passwordChoice` overrides that.
struct AccountDetails {
  std::string firstName;
  std::string lastName;
  std::string email;
  std::string username;
  std::string password;
  AccountFields extra = {};
  PasswordChoice passwordChoice = PasswordChoice::automatic;
  // Whether the account is to be suspended; none: as the site has it (a new account is not).
  // core_user_create_users refuses the member whole, so only an update sends it.
  std::optional<bool> suspended = std::nullopt;
};

// Which password parameter the account's form carries. The command line has refused the choices that
// contradict the password, so what is left is decided here as for a checked account.
PasswordParameter passwordParameterOf(const AccountDetails& account);

inline constexpr std::string_view kSecretMask = "(hidden)";

// `baseUrl` with "/" appended when it does not end with one; nothing else is changed.
std::string normalizeBaseUrl(std::string baseUrl);

// The web service's REST endpoint under the normalised `baseUrl`. The call is a POST to it, so that
// the secrets stay out of the request line that web servers and proxies log.
std::string endpointUrl(std::string_view baseUrl);

// The create-user call's form (the POST body): the token (inserted as it is), the function and the
// format, then each account's parameters: first name, last name, e-mail address, user name, the
// password or createpassword=1 (or neither), then its further fields (see fieldsForm).
std::string requestForm(std::string_view token, const AccountDetails& account);
std::string requestForm(std::string_view token, std::span<const AccountDetails> accounts);

// What an update of an account the site holds sends.
enum class UpdateFields {
  row,              // the row's values that are not empty, the password left out
  rowWithPassword,  // the same and its password, when it has one
  suspensionOnly,   // only suspended=1: the suspension of an account just created
};

// The core_user_update_users call's form: the token, the function and the format, then for each
// account its id (`ids`, one per account) and what `fields` says. An empty value is left out, so
// that the site keeps what it holds: an update stores an empty value as it is sent.
std::string updateForm(std::string_view token, std::span<const AccountDetails> accounts,
                       std::span<const std::int64_t> ids, UpdateFields fields);

// The call as failure texts show it: the endpoint and the form as one URL, the token's and the
// password's values masked.
std::string displayUrl(std::string_view baseUrl, const AccountDetails& account);
std::string displayUrl(std::string_view baseUrl, std::span<const AccountDetails> accounts);
