#include "site/site_client.h"

#include "site/hints.h"
#include "site/reply.h"
#include "site/text.h"

#include <ostream>
#include <utility>

namespace {

Failure withoutSecrets(Failure failure, std::string_view token, std::string_view password) {
  failure.text = maskSecrets(failure.text, token, password);
  for (std::string& hint : failure.hints) hint = maskSecrets(hint, token, password);
  return failure;
}

}  // namespace

SiteClient::SiteClient(SiteSettings settings)
    : baseUrl_(normalizeBaseUrl(std::move(settings.baseUrl))),
      token_(std::move(settings.token)),
      fetchSettings_{FetchLimits{}, std::move(settings.trustStore)} {}

Result<std::int64_t> SiteClient::createUser(const AccountDetails& account, std::ostream& out) const {
  if (account.email.find('@') == std::string::npos) return fail(std::string(kInvalidEmail));
  const std::string url = requestUrl(baseUrl_, token_, account);
  const std::string shown = displayUrl(baseUrl_, account);
  const Result<FetchResult> reply = fetchText(url, fetchSettings_);
  const std::string_view text = reply ? std::string_view(reply->text) : std::string_view();
  // Written before the reply is judged, so a failed fetch still leaves its empty line.
  out << text << '\n' << std::flush;
  if (!reply) {
    Failure failure = reply.error();
    failure.text = replaceAll(failure.text, url, shown);
    return std::unexpected(withoutSecrets(std::move(failure), token_, account.password));
  }
  // A reply that may be an exception object is read once, for the failure text and the hints alike.
  const ExceptionReply exception = text.starts_with('{') ? readExceptionReply(text) : ExceptionReply{};
  Result<std::int64_t> id = text.starts_with(kExceptionMarker) ? fail(exceptionMessage(text, exception) + ". " + shown)
                                                               : readCreatedId(text, shown);
  if (id) return id;
  id.error().hints = replyHints(text, reply->status, reply->contentType, siteError(exception));
  return std::unexpected(withoutSecrets(std::move(id.error()), token_, account.password));
}
