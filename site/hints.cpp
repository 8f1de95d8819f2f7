/*
 * Turns a site's failed reply into short lines of advice, appended in the order they are to be
 * read. replyHints is the main path: an error decoded from JSON is explained by its code and ends
 * the work, while any other reply is judged by its status, whether it was cut, and its form. An
 * XML error joins the same code lookup through addErrorHints. fieldHints is a separate step for
 * refused values, which compares what the account carried with the site's debugging information.
 * The functions keep no state, and the tables are constant.
 */
#include "site/hints.h"

#include <algorithm>
#include <iterator>

namespace hint {

// The setting's name comes from `names`, so the same advice fits whichever way the operator gave
// the input.
std::string certificateUntrusted(const InputNames& names) {
  return "The site's certificate is not trusted here. For a site with a private CA, set " +
         std::string(names.trustFile) + " to that CA's certificate (a PEM file).";
}

std::string badTrustStore(const InputNames& names) {
  return std::string(names.trustStores) + " names no usable certificate store.";
}

std::string invalidToken(const InputNames& names) {
  return "The site has no such token: it was mistyped, or deleted (the site deletes an expired token when it is "
         "next used). Manage tokens does not show a token's value again: make a new one there (Site administration > "
         "Server > Web services > Manage tokens) and give it through " +
         std::string(names.token) + ".";
}

// fieldHints uses this when the debugging information itself asks for createpassword, so it can
// state the need outright.
std::string passwordWanted(const InputNames& names) {
  return "No password was sent, as this sign-in method is not one the program knows. The site wants one: run again "
         "with " +
         std::string(names.createPassword) + " to have it generate one, or give one through " +
         std::string(names.password) + ".";
}

// The counterpart of passwordWanted for a reply without debugging information, hence the
// conditional wording.
std::string passwordMayBeWanted(const InputNames& names) {
  return "Without debugging it cannot be told whether the site wants a password: with one, run again with " +
         std::string(names.createPassword) + ", or give one through " + std::string(names.password) + ".";
}

}  // namespace hint

namespace {

// One row pairs a code with a fixed sentence; advice that depends on InputNames cannot stand here,
// as it is built at run time.
struct CodeHint {
  std::string_view errorcode;
  std::string_view hint;
};

// The error codes an operator can act on. Two cases need more than the code and stand apart below:
// a refused value (whose value a production site names only with its debugging on) and the password
// policy (whose code is the rules' HTML).
constexpr CodeHint kCodeHints[] = {
    {"accessexception", hint::kNotInService},
    {"nopermissions", hint::kNoCapability},
    {"invalidparameter", hint::kValueRefused},
    {"invalidrecord", hint::kUnknownFunction},
    {"enablewsdescription", hint::kWebServicesOff},
    // Seen when two calls create the same user name at once: one wins, the other's write fails.
    {"dmlwriteexception", hint::kWriteFailed},
    // Moodle 5.0 names no table when its debugging is off.
    {"invalidrecordunknown", hint::kUnknownFunction},
};

// Picks one explanation from the code, then adds the debugging information whichever branch ran.
// An empty code with an ordinary message gets no explanation.
void addErrorHints(const InputNames& names, const SiteError& error, std::vector<std::string>& hints) {
  const std::string& code = error.errorcode;
  const auto known = std::find_if(std::begin(kCodeHints), std::end(kCodeHints),
                                  [&](const CodeHint& c) { return c.errorcode == code; });
  // Handled outside the table because its text names the operator's token input.
  if (code == "invalidtoken") {
    hints.push_back(hint::invalidToken(names));
  } else if (known != std::end(kCodeHints)) {
    hints.emplace_back(known->hint);
    if (code == "accessexception") {
      // The causes follow the general sentence in the order of the numbers written in their texts,
      // 1 to 5.
      for (const std::string_view cause :
           {hint::kNotInServiceFunction, hint::kNotInServiceUser, hint::kNotInServiceAddress,
            hint::kNotInServiceExpired, hint::kNotInServiceUserAddress}) {
        hints.emplace_back(cause);
      }
    }
    // With debugging information present, the advice to turn debugging on would be pointless.
    if (code == "invalidparameter" && error.debuginfo.empty()) hints.emplace_back(hint::kDebuggingOff);
  } else if (code.starts_with("<div>") || error.message.starts_with("error/<div>")) {
    hints.emplace_back(hint::kPasswordPolicy);
  } else if (!code.empty()) {
    // A code nobody has a sentence for is passed on as it stands, so the operator can still look
    // it up.
    hints.push_back(std::string(hint::kErrorCode) + code);
  }
  if (!error.debuginfo.empty()) hints.push_back(std::string(hint::kDebugInfo) + error.debuginfo);
}

// The prefix test also accepts a type with parameters, such as "text/html; charset=utf-8". Without
// that type, the start of the text decides.
bool looksLikeHtml(std::string_view text, std::string_view contentType) {
  if (contentType.starts_with("text/html")) return true;
  // substr shortens its count to what is there, so an empty or short text is fine.
  const std::string_view head = text.substr(0, 15);
  return head.starts_with("<!DOCTYPE") || head.starts_with("<!doctype") || head.starts_with("<html") ||
         head.starts_with("<HTML");
}

// The order matters: 503 must come before the general 5xx branch. A 403 that has a body falls
// through to the last branch, and 200 adds nothing.
void addStatusHints(long status, std::string_view text, std::vector<std::string>& hints) {
  if (status == 403 && text.empty()) {
    hints.emplace_back(hint::kEmptyForbidden);
  } else if (status == 404) {
    hints.emplace_back(hint::kNotFound);
  } else if (status == 503) {
    hints.emplace_back(hint::kUnavailable);
  } else if (status >= 500) {
    hints.push_back("The site answered " + std::to_string(status) + ": it is failing or in maintenance.");
  } else if (status != 200) {
    hints.push_back("The site answered " + std::to_string(status) + " instead of 200.");
  }
}

}  // namespace

std::vector<std::string> replyHints(const InputNames& names, std::string_view text, long status,
                                    std::string_view contentType, const std::optional<SiteError>& jsonError,
                                    const std::optional<SiteError>& xmlError) {
  std::vector<std::string> hints;
  // A decoded error says what the site did, so status and form add nothing and are skipped.
  if (jsonError) {
    addErrorHints(names, *jsonError, hints);
    return hints;
  }
  addStatusHints(status, text, hints);
  // A site that ran the call answers 200, or fails on its way with a 5xx; a redirect, a refusal of
  // the request itself (4xx) or maintenance mode (503) ran nothing. A reply cut on its way proves
  // nothing either way.
  const bool cut = endsInsideJson(text);
  if (cut) hints.emplace_back(hint::kReplyCut);
  // Decides whether to warn that the account may exist. 200 and 500 count, 302, 403 and 503 do
  // not, but a cut reply counts whatever its status.
  const bool mayHaveActed = cut || (status >= 200 && status < 300) || (status >= 500 && status != 503);
  if (text.starts_with("<?xml")) {
    hints.emplace_back(hint::kXml);
    if (xmlError) addErrorHints(names, *xmlError, hints);
  } else if (text.empty()) {
    // An empty 403 already has its own line from addStatusHints.
    if (status != 403) hints.emplace_back(hint::kEmpty);
  } else if (looksLikeHtml(text, contentType)) {
    hints.emplace_back(hint::kWebPage);
  } else if (status == 200) {
    hints.emplace_back(hint::kOtherService);
  }
  // An XML error is an answer that was read, so the warning is left out. An empty 200 gives kEmpty
  // and then this line.
  if (mayHaveActed && !xmlError) hints.emplace_back(hint::kUnreadAnswer);
  return hints;
}

namespace {

// The fields the site judges beyond the five, with what a refusal of each means and how the site's
// debugging names it.
struct CheckedField {
  std::string_view name;
  std::string_view debugMark;
  std::string_view hint;
};

// A field may have several rows, one for each wording looked for: auth has two. maildisplay and
// mailformat share both mark and hint.
constexpr CheckedField kCheckedFields[] = {
    {"auth", "authentication type", hint::kAuthRefused},    {"auth", R"("auth" type)", hint::kAuthRefused},
    {"lang", R"("lang" type)", hint::kLangRefused},         {"theme", R"("theme" type)", hint::kThemeRefused},
    {"maildisplay", R"("int" type)", hint::kNumberRefused}, {"mailformat", R"("int" type)", hint::kNumberRefused},
};

// Goes by the name alone: a field sent with an empty value counts as sent.
bool sent(const AccountDetails& account, std::string_view name) {
  return std::any_of(account.extra.fields.begin(), account.extra.fields.end(),
                     [&](const NamedValue& field) { return field.name == name; });
}

}  // namespace

// Debugging information, when there is some, decides alone, and may leave the list empty if no
// mark matches. Without it the function can just list what the site may have objected to.
std::vector<std::string> fieldHints(const InputNames& names, const AccountDetails& account, const SiteError& error) {
  std::vector<std::string> hints;
  const bool noPasswordSent = passwordParameterOf(account) == PasswordParameter::neither;
  // Matters together with noPasswordSent: for a method outside the table, the program sent no
  // password without knowing whether one was needed.
  const bool unknownMethod = passwordKeeper(authOf(account.extra)) == PasswordKeeper::unknown;
  if (!error.debuginfo.empty()) {
    for (const CheckedField& field : kCheckedFields) {
      // The field must have been sent, as a mark like "int" type does not say which field it
      // means. The last test drops repeats: maildisplay and mailformat sent together give one
      // hint.
      if (sent(account, field.name) && error.debuginfo.find(field.debugMark) != std::string::npos &&
          std::find(hints.begin(), hints.end(), field.hint) == hints.end()) {
        hints.emplace_back(field.hint);
      }
    }
    if (noPasswordSent && unknownMethod && error.debuginfo.find("set createpassword") != std::string::npos) {
      hints.push_back(hint::passwordWanted(names));
    }
    return hints;
  }
  std::string checked;
  // Builds the list in this fixed order, with separators between items: lang and auth sent give
  // "auth, lang".
  for (const std::string_view name : {"auth", "lang", "theme", "maildisplay", "mailformat"}) {
    if (sent(account, name)) checked += (checked.empty() ? "" : ", ") + std::string(name);
  }
  // An unknown method means a non-empty auth was sent, so this gives, for instance, "auth, the
  // password (none was sent)".
  if (noPasswordSent && unknownMethod)
    checked += std::string(checked.empty() ? "" : ", ") + "the password (none was sent)";
  if (!checked.empty()) hints.push_back(std::string(hint::kFieldsChecked) + checked + ".");
  if (noPasswordSent && unknownMethod) {
    hints.push_back(hint::passwordMayBeWanted(names));
  }
  return hints;
}
