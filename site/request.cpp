/*
 * Builds the forms of the site's create and update calls, and the URL by which failure texts show
 * a create call. The form sent and the one shown come from the same formParameters and differ by
 * Secrets alone, so a parameter added there appears in both. Updates go through appendUpdate
 * instead, which leaves empty values out. In both calls an account's place in its span is the
 * number in its users[...] keys.
 */
#include "site/request.h"

#include <utility>

namespace {

enum class Secrets { shown, masked };

void appendAccount(std::string& form, std::size_t index, const AccountDetails& account, Secrets secrets) {
  // For index 2 this is "&users[2][": each use below adds the name, the closing bracket and the
  // value.
  const std::string prefix = "&users[" + std::to_string(index) + "][";
  form += prefix + "firstname]=" + queryEncode(account.firstName);
  form += prefix + "lastname]=" + queryEncode(account.lastName);
  form += prefix + "email]=" + queryEncode(account.email);
  form += prefix + "username]=" + queryEncode(account.username);
  switch (passwordParameterOf(account)) {
    case PasswordParameter::createPassword:
      form += prefix + "createpassword]=1";
      break;
    case PasswordParameter::password:
      form += prefix + "password]=";
      // The mask goes in unencoded, so that its parentheses stay readable; it shows that a
      // password was sent, and nothing of its length.
      form += secrets == Secrets::masked ? std::string(kSecretMask) : queryEncode(account.password);
      break;
    case PasswordParameter::neither:
      break;
  }
  form += fieldsForm(index, account.extra);
}

std::string formParameters(std::string_view token, std::span<const AccountDetails> accounts, Secrets secrets) {
  std::string form = "wstoken=";
  form += secrets == Secrets::masked ? kSecretMask : token;
  form += "&wsfunction=core_user_create_users&moodlewsrestformat=json";
  for (std::size_t i = 0; i < accounts.size(); ++i) appendAccount(form, i, accounts[i], secrets);
  return form;
}

void appendUpdate(std::string& form, std::size_t index, const AccountDetails& account, std::int64_t id,
                  UpdateFields fields) {
  const std::string prefix = "&users[" + std::to_string(index) + "][";
  form += prefix + "id]=" + std::to_string(id);
  if (fields == UpdateFields::suspensionOnly) {
    form += prefix + "suspended]=1";
    return;
  }
  // The user name is what the account was found by: it is the site's already.
  for (const auto& [name, value] : {std::pair{"firstname", &account.firstName},
                                    std::pair{"lastname", &account.lastName}, std::pair{"email", &account.email}}) {
    if (!value->empty()) form += prefix + name + "]=" + queryEncode(*value);
  }
  if (fields == UpdateFields::rowWithPassword && !account.password.empty()) {
    form += prefix + "password]=" + queryEncode(account.password);
  }
  // Tests whether a value is there, not what it is: false still sends suspended=0, and none leaves
  // the member out.
  if (account.suspended) form += prefix + "suspended]=" + (*account.suspended ? "1" : "0");
  form += fieldsForm(index, account.extra);
}

}  // namespace

std::string updateForm(std::string_view token, std::span<const AccountDetails> accounts,
                       std::span<const std::int64_t> ids, UpdateFields fields) {
  std::string form = "wstoken=";
  form += token;
  form += "&wsfunction=core_user_update_users&moodlewsrestformat=json";
  // Stops at the shorter span, so that no id is read past the end; accounts beyond the ids are
  // left out of the form.
  for (std::size_t i = 0; i < accounts.size() && i < ids.size(); ++i)
    appendUpdate(form, i, accounts[i], ids[i], fields);
  return form;
}

std::string normalizeBaseUrl(std::string baseUrl) {
  if (!baseUrl.ends_with('/')) baseUrl += '/';
  return baseUrl;
}

std::string endpointUrl(std::string_view baseUrl) { return std::string(baseUrl) + "webservice/rest/server.php"; }

PasswordParameter passwordParameterOf(const AccountDetails& account) {
  return passwordParameter(authOf(account.extra), !account.password.empty(), account.passwordChoice);
}

std::string requestForm(std::string_view token, const AccountDetails& account) {
  return formParameters(token, std::span(&account, 1), Secrets::shown);
}

std::string requestForm(std::string_view token, std::span<const AccountDetails> accounts) {
  return formParameters(token, accounts, Secrets::shown);
}

std::string displayUrl(std::string_view baseUrl, const AccountDetails& account) {
  return displayUrl(baseUrl, std::span(&account, 1));
}

std::string displayUrl(std::string_view baseUrl, std::span<const AccountDetails> accounts) {
  // No token is handed over, because the masked form puts kSecretMask in its place without reading
  // it.
  return endpointUrl(baseUrl) + "?" + formParameters({}, accounts, Secrets::masked);
}
