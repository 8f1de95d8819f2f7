#include "site/site_client.h"

#include "site/fetch_failure.h"
#include "site/hints.h"
#include "site/mask.h"
#include "site/reply.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

namespace {

Failure withoutSecrets(Failure failure, const SecretMask& mask) {
  failure.text = mask.apply(failure.text);
  for (std::string& hint : failure.hints) hint = mask.apply(hint);
  return failure;
}

// Writes `text` and a newline, flushed, masked by `mask` when one is given (piece by piece, so the
// masked text is never held whole); gives why it could not be written, when it could not.
std::optional<std::string> writeLine(std::ostream& out, std::string_view text, const SecretMask* mask = nullptr) {
  errno = 0;
  if (mask != nullptr) {
    mask->apply(
        text, [&out](std::string_view piece) { out.write(piece.data(), static_cast<std::streamsize>(piece.size())); });
  } else {
    out << text;
  }
  out << '\n' << std::flush;
  if (out) return std::nullopt;
  return errno != 0 ? std::string(std::strerror(errno)) : std::string("the stream is closed");
}

std::string notWritten(const std::string& why) {
  return "The site's reply could not be written to standard output (" + why + ")";
}

}  // namespace

std::optional<Failure> unusableRequest(const std::expected<UrlParts, std::string>& baseUrl,
                                       const std::expected<UrlParts, std::string>& endpoint, std::string_view token,
                                       const InputNames& names) {
  if (!baseUrl) {
    return Failure{"The base URL is not a usable URL (" + baseUrl.error() + "): check " + std::string(names.site),
                   {std::string(hint::kNeverSent)}};
  }
  // A query or a fragment in the base URL would carry the call's path into it, and the call would go
  // to the site's front page, or to whatever the query names.
  if (!endpoint || endpoint->hasQuery || endpoint->hasFragment) {
    return Failure{"The base URL is not a usable URL (it holds a query or a fragment, a \"?\" or a \"#\"): check " +
                       std::string(names.site),
                   {std::string(hint::kNeverSent)}};
  }
  const bool controlOrBlank = std::any_of(token.begin(), token.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' || byte == 0x7F;
  });
  if (controlOrBlank) {
    return Failure{"The token holds a blank or a control character such as a line end, which no token has: check " +
                       std::string(names.token),
                   {std::string(hint::kNeverSent)}};
  }
  return std::nullopt;
}

SiteClient::SiteClient(SiteSettings settings, Transport& transport)
    : baseUrl_(normalizeBaseUrl(std::move(settings.baseUrl))),
      token_(std::move(settings.token)),
      baseUrlParts_(parseUrl(baseUrl_)),
      endpointParts_(parseUrl(endpointUrl(baseUrl_))),
      shownBaseUrl_(withMaskedUserPassword(baseUrl_, baseUrlParts_ ? baseUrlParts_->password : "")),
      names_(settings.names),
      transport_(&transport) {}

Result<FetchResult> SiteClient::send(const std::string& url, const std::string& form, const SecretMask& mask) const {
  if (std::optional<Failure> refused = unusableRequest(baseUrlParts_, endpointParts_, token_, names_)) {
    return std::unexpected(std::move(*refused));
  }
  FetchOutcome reply = transport_->fetch(url, form);
  if (reply) return std::move(*reply);
  // What the site chose (a content type, a redirect's target) is shown in the failure.
  FetchError error = std::move(reply.error());
  error.contentType = mask.apply(error.contentType);
  error.refusedTarget = mask.apply(error.refusedTarget);
  return std::unexpected(createFailure(error, names_, baseUrlParts_->scheme == "http"));
}

std::string SiteClient::securedAt(const FetchResult& reply) const {
  if (reply.redirectedTo.empty() || !baseUrlParts_ || baseUrlParts_->scheme != "http") return {};
  const auto to = parseUrl(reply.redirectedTo);
  if (!to || to->scheme != "https") return {};
  return "https://" + to->host + (to->port.empty() ? "" : ":" + to->port) + "/";
}

Result<std::int64_t> SiteClient::createUser(const AccountDetails& account, std::ostream& out, CallNotes* notes) const {
  if (account.email.find('@') == std::string::npos) return fail(std::string(kInvalidEmail));
  if (Result<void> checked = checkLengths(account); !checked) {
    return fail(checked.error().text, {std::string(hint::kNeverSent)});
  }
  const std::string url = endpointUrl(baseUrl_);
  const std::string form = requestForm(token_, account);
  const std::string shown = displayUrl(shownBaseUrl_, account);
  const std::vector<std::string> secrets{token_, account.password,
                                         baseUrlParts_ ? baseUrlParts_->password : std::string()};
  // Text from the site is masked for every form of a secret, however short; the program's own texts
  // are masked for the forms no sentence of its own holds, so that they stay readable.
  const SecretMask siteMask(secrets);
  const SecretMask textMask(secrets, kShortestInOwnText);
  const Result<FetchResult> reply = send(url, form, siteMask);
  if (!reply) {
    // The empty line a failed fetch leaves, so that a caller reading the reply finds one.
    const std::optional<std::string> unwritten = writeLine(out, "");
    Failure failure = reply.error();
    if (unwritten) failure.hints.push_back(notWritten(*unwritten) + ".");
    return std::unexpected(withoutSecrets(std::move(failure), textMask));
  }
  const std::string secured = securedAt(*reply);
  if (notes != nullptr) notes->securedAt = secured;
  const std::string_view text = reply->text;
  // A reply that may be an exception object is read once, for the failure text and the hints alike.
  const ExceptionReply exception = text.starts_with('{') ? readExceptionReply(text) : ExceptionReply{};
  Result<std::int64_t> id = text.starts_with(kExceptionMarker)
                                ? fail(siteMask.apply(exceptionMessage(text, exception)) + ". " + shown)
                                : readCreatedId(text, shown);
  // The reply is written whatever it says, before the outcome is given; one that does not confirm the
  // account may quote the request, so the secrets are masked in it as everywhere else.
  const bool quotesSecrets = !id && siteMask.appearsIn(text);
  const std::optional<std::string> unwritten = writeLine(out, text, quotesSecrets ? &siteMask : nullptr);
  if (id) {
    if (!unwritten) return id;
    return fail(notWritten(*unwritten), {"The site created the account: its id is " + std::to_string(*id) +
                                         ". It exists now, so do not run again to create it."});
  }
  const auto masked = [&](std::optional<SiteError> error) {
    if (error)
      *error =
          SiteError{siteMask.apply(error->errorcode), siteMask.apply(error->message), siteMask.apply(error->debuginfo)};
    return error;
  };
  const std::optional<SiteError> xmlError = text.starts_with("<?xml") ? readXmlError(text) : std::nullopt;
  id.error().hints =
      replyHints(names_, text, reply->status, reply->contentType, masked(siteError(exception)), masked(xmlError));
  if (const std::optional<SiteError> error = masked(siteError(exception));
      error && error->errorcode == "invalidparameter") {
    for (std::string& line : fieldHints(names_, account, *error)) id.error().hints.push_back(std::move(line));
  }
  if (text.starts_with(kExceptionMarker) && exceptionMessage(text, exception).empty()) {
    id.error().hints.emplace_back(hint::kNoMessage);
  }
  if (!secured.empty()) id.error().hints.emplace_back(hint::kSentInClearBeforeHttps);
  if (unwritten) id.error().hints.push_back(notWritten(*unwritten) + ".");
  return std::unexpected(withoutSecrets(std::move(id.error()), textMask));
}
