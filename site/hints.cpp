#include "site/hints.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace {

// The parts of a web-service exception that the hints go by.
struct SiteError {
  std::string errorcode;
  std::string message;
  std::string debuginfo;
};

std::string stringMember(const nlohmann::json& object, const char* name) {
  const auto member = object.find(name);
  return member != object.end() && member->is_string() ? member->get<std::string>() : std::string();
}

std::optional<SiteError> jsonError(std::string_view text) {
  try {
    const nlohmann::json reply = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!reply.is_object() || !reply.contains("exception")) return std::nullopt;
    return SiteError{stringMember(reply, "errorcode"), stringMember(reply, "message"),
                     stringMember(reply, "debuginfo")};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string xmlUnescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {{"&lt;", '<'},    {"&gt;", '>'},   {"&quot;", '"'},
                                                                    {"&#039;", '\''}, {"&#39;", '\''}, {"&#x27;", '\''},
                                                                    {"&amp;", '&'}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto entity = std::find_if(std::begin(kEntities), std::end(kEntities),
                                     [&](const auto& e) { return text.substr(i).starts_with(e.first); });
    if (entity == std::end(kEntities)) {
      out += text[i++];
    } else {
      out += entity->second;
      i += entity->first.size();
    }
  }
  return out;
}

std::string xmlElement(std::string_view text, std::string_view name) {
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on "<" + std::string(name) at -O2.
  std::string open("<"), close("</");
  open.append(name).append(">");
  close.append(name).append(">");
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find(close, start);
  if (end == std::string_view::npos) return {};
  return xmlUnescape(text.substr(start + open.size(), end - start - open.size()));
}

std::optional<SiteError> xmlError(std::string_view text) {
  if (text.find("<EXCEPTION") == std::string_view::npos) return std::nullopt;
  return SiteError{xmlElement(text, "ERRORCODE"), xmlElement(text, "MESSAGE"), xmlElement(text, "DEBUGINFO")};
}

void addErrorHints(const SiteError& error, std::vector<std::string>& hints) {
  const std::string& code = error.errorcode;
  if (code == "invalidtoken") {
    hints.push_back(
        "The site has no such token: check MOODLE_TOKEN or --token-file against the site's list of "
        "tokens (Site administration > Server > Web services > Manage tokens).");
  } else if (code == "invalidtimedtoken") {
    hints.push_back("The token has expired: make a new one for the provisioning service.");
  } else if (code == "invalidiptoken") {
    hints.push_back("The token may not be used from this machine's address (the token's IP restriction).");
  } else if (code == "accessexception") {
    hints.push_back(
        "The token's service does not offer core_user_create_users, or the token's user may not use "
        "that service: add the function to the service (Site administration > Server > Web services "
        "> External services).");
  } else if (code == "nopermissions") {
    hints.push_back(
        "The token's user lacks the capability moodle/user:create: give that user a system role that "
        "allows it.");
  } else if (code == "invalidparameter") {
    hints.push_back(
        "The site refused one of the account's values. Usual causes: the user name is taken or not "
        "all lower case; the e-mail address is taken or malformed (it needs a dot after the @, and no "
        "blanks); a name is blank.");
    if (error.debuginfo.empty()) {
      hints.push_back(
          "A production site names the value only with its debugging on (Site administration > "
          "Development > Debugging).");
    }
  } else if (code == "invalidrecord") {
    hints.push_back(
        "The site does not know the function core_user_create_users: it is not a Moodle site, or "
        "not one that offers this function.");
  } else if (code == "enablewsdescription") {
    hints.push_back(
        "Web services are off on the site: an administrator turns them on under Site administration "
        "> Advanced features.");
  } else if (code.starts_with("<div>") || error.message.starts_with("error/<div>")) {
    hints.push_back(
        "The password breaks the site's password policy (the rules are in the line above). Leave the "
        "password empty and the site generates one and mails it.");
  } else if (!code.empty()) {
    hints.push_back("The site's error code: " + code);
  }
  if (!error.debuginfo.empty()) hints.push_back("The site's debugging information: " + error.debuginfo);
}

bool looksLikeHtml(std::string_view text, std::string_view contentType) {
  if (contentType.starts_with("text/html")) return true;
  const std::string_view head = text.substr(0, 15);
  return head.starts_with("<!DOCTYPE") || head.starts_with("<!doctype") || head.starts_with("<html") ||
         head.starts_with("<HTML");
}

void addStatusHints(long status, std::vector<std::string>& hints) {
  if (status == 404) {
    hints.push_back(
        "The site answered 404 Not Found: the base URL is probably wrong. Give the address of the "
        "site's front page (its wwwroot).");
  } else if (status == 503) {
    hints.push_back("The site answered 503: it is down or in maintenance mode.");
  } else if (status >= 500) {
    hints.push_back("The site answered " + std::to_string(status) +
                    ": it is failing or in maintenance. An empty 500 reply also comes from a host name other than "
                    "the site's own (its wwwroot).");
  } else if (status != 200) {
    hints.push_back("The site answered " + std::to_string(status) + " instead of 200.");
  }
}

}  // namespace

std::vector<std::string> replyHints(std::string_view text, long status, std::string_view contentType) {
  std::vector<std::string> hints;
  if (text.starts_with('{')) {
    if (const std::optional<SiteError> error = jsonError(text)) {
      addErrorHints(*error, hints);
      return hints;
    }
  }
  addStatusHints(status, hints);
  if (text.starts_with("<?xml")) {
    hints.push_back(
        "The reply is XML, not JSON: something between this program and the site dropped the "
        "request's moodlewsrestformat=json.");
    if (const std::optional<SiteError> error = xmlError(text)) addErrorHints(*error, hints);
  } else if (looksLikeHtml(text, contentType)) {
    hints.push_back(
        "The reply is a web page, not the web service's answer: check the base URL, and that web "
        "services and the REST protocol are on (Site administration > Server > Web services).");
  } else if (text.empty()) {
    hints.push_back("The reply was empty.");
  } else if (status == 200) {
    hints.push_back(
        "The reply is not the list of one new account that the site sends: the base URL may lead to "
        "another service.");
  }
  return hints;
}
