#include "site/batch.h"

#include "site/fetch_failure.h"
#include "site/hints.h"
#include "site/http/url.h"
#include "site/reply.h"
#include "site/reply_json.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace {

using rapidjson::SizeType;

// The replies read here nest four levels (an account's custom fields); anything deeper is no such reply.
constexpr std::size_t kDeepest = 8;

// The most accounts a lookup by e-mail address may list per address asked, where the site lets
// accounts share an address; a longer list is no such reply.
constexpr std::size_t kAddressHolders = 4;

// Error codes of refusals that every call of the run would get alike.
constexpr std::string_view kEveryCallRefusals[] = {
    "invalidtoken",         "accessexception", "nopermissions",       "invalidrecord",
    "invalidrecordunknown", "sitemaintenance", "servicenotavailable", "webservicesdisabled",
};

// Whether a refusal with this error code would be the same for every account: the token, the
// service, the capability or the site is at fault, not a value of one account.
bool refusesEveryCall(std::string_view errorcode) {
  return std::find(std::begin(kEveryCallRefusals), std::end(kEveryCallRefusals), errorcode) !=
         std::end(kEveryCallRefusals);
}

const std::string kLookupHint =
    "Accounts whose reply was lost can be settled by looking them up: add the function "
    "core_user_get_users_by_field to the token's service (Site administration > Server > Web services > External "
    "services, \"Functions\"), and allow the token's user moodle/user:viewdetails and moodle/user:viewalldetails "
    "in its system role, without which the lookup finds no account, and moodle/site:viewuseridentity, without "
    "which it hides the e-mail addresses that tell whose an account is.";

// An account's id: a whole number above zero, as the site numbers its accounts.
std::optional<std::int64_t> accountId(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// Reads a list of account records, keeping of each its "id" and "username" members; `fault` is set
// when the reply is not such a list (a record naming either twice is not: which one would be meant?).
// Of a user name, one byte more than any name sent may have is kept, so that a longer one matches none.
class RecordReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RecordReader> {
 public:
  explicit RecordReader(std::size_t mostRecords) : mostRecords_(mostRecords) {}

  struct Record {
    std::optional<std::string> id;  // the number's text
    std::optional<std::string> username;
    std::optional<std::string> email;
    std::vector<std::string> profileFields;  // the short names under "customfields"
    bool idNotNumber = false;
  };
  std::vector<Record> records;
  std::string fault;

  bool Null() { return scalar(); }
  bool Bool(bool) { return scalar(); }
  bool RawNumber(const char* text, SizeType length, bool) {
    if (member_ == Member::id) current_.id = std::string(text, length);
    return scalar(true);
  }
  bool String(const char* text, SizeType length, bool) {
    if (holdsLoneSurrogate(std::string_view(text, length))) return shape("The reply is not valid JSON.");
    if (member_ == Member::username)
      current_.username = std::string(text, std::min<std::size_t>(length, kLongestMember + 1));
    if (member_ == Member::email) current_.email = std::string(text, std::min<std::size_t>(length, kLongestMember + 1));
    if (member_ == Member::shortname && current_.profileFields.size() < kMostProfileFields) {
      current_.profileFields.emplace_back(text, std::min<std::size_t>(length, kLongestMember + 1));
    }
    return scalar();
  }
  bool StartObject() {
    if (depth_ == 0) return shape("The reply is an object, not a list of accounts.");
    if (depth_ == 1) {
      if (records.size() == mostRecords_) return shape("The reply lists more accounts than were sent.");
      current_ = Record{};
      named_ = {};
    }
    if (depth_ == 2 && member_ == Member::id) current_.idNotNumber = true;
    member_ = Member::other;
    return ++depth_ <= kDeepest || shape("The reply nests too deep.");
  }
  bool Key(const char* text, SizeType length, bool) {
    const std::string_view name(text, length);
    if (holdsLoneSurrogate(name)) return shape("The reply is not valid JSON.");
    if (depth_ == 4 && inProfileFields_) {
      member_ = name == "shortname" ? Member::shortname : Member::other;
      return true;
    }
    member_ = depth_ != 2              ? Member::other
              : name == "customfields" ? Member::customfields
              : name == "id"           ? Member::id
              : name == "username"     ? Member::username
              : name == "email"        ? Member::email
                                       : Member::other;
    if (member_ == Member::id || member_ == Member::username || member_ == Member::email) {
      bool& named = member_ == Member::id ? named_.id : member_ == Member::username ? named_.username : named_.email;
      if (named) return shape("An account of the reply names its " + std::string(name) + " twice.");
      named = true;
    }
    return true;
  }
  bool EndObject(SizeType) {
    if (--depth_ == 1) records.push_back(std::move(current_));
    member_ = Member::other;
    return true;
  }
  bool StartArray() {
    if (depth_ == 1) return shape("The list holds a list, not an account.");
    if (depth_ == 2 && member_ == Member::id) current_.idNotNumber = true;
    if (depth_ == 2 && member_ == Member::customfields) inProfileFields_ = true;
    member_ = Member::other;
    return ++depth_ <= kDeepest || shape("The reply nests too deep.");
  }
  bool EndArray(SizeType) {
    if (--depth_ == 2) inProfileFields_ = false;
    member_ = Member::other;
    return true;
  }

 private:
  enum class Member { other, id, username, email, customfields, shortname };
  // The most profile fields kept of one account: a site has a few dozen at most.
  static constexpr std::size_t kMostProfileFields = 256;
  std::size_t mostRecords_;
  std::size_t depth_ = 0;
  bool inProfileFields_ = false;  // within a record's "customfields" list
  Member member_ = Member::other;
  Record current_;
  struct {
    bool id = false, username = false, email = false;
  } named_;  // the members of the current record seen so far

  bool scalar(bool number = false) {
    if (depth_ == 2 && member_ == Member::id && !number) current_.idNotNumber = true;
    member_ = Member::other;
    if (depth_ == 0) return shape("The reply is not a list of accounts.");
    if (depth_ == 1) return shape("The list holds a value that is not an account.");
    return true;
  }
  bool shape(std::string why) {
    fault = std::move(why);
    return false;
  }
};

Result<std::vector<RecordReader::Record>> readRecords(std::string_view reply, std::size_t mostRecords) {
  if (reply.find('\0') != std::string_view::npos) return fail("The reply holds a NUL byte.");
  RecordReader reader(mostRecords);
  rapidjson::MemoryStream stream(reply.data(), reply.size());
  rapidjson::Reader json;
  const rapidjson::ParseResult result = json.Parse<kReplyParseFlags>(stream, reader);
  if (!result) {
    if (!reader.fault.empty()) return fail(reader.fault);
    return fail("The reply is not valid JSON (byte " + std::to_string(result.Offset() + 1) + ").");
  }
  return std::move(reader.records);
}

// Whether two records carry the same id: the site numbers every account once, so such a list is not
// its answer, however well each record reads on its own.
bool repeatsAnId(const std::vector<RecordReader::Record>& records) {
  std::unordered_set<std::string_view> seen;
  for (const RecordReader::Record& record : records) {
    if (record.id && !seen.insert(*record.id).second) return true;
  }
  return false;
}

// Refusals read from the site's exception reply: its message (or exception name) and the hints of a
// one-account run. Site text is masked for every form of a secret.
Failure refusal(const FetchResult& reply, const ExceptionReply& exception, const SecretMask& siteMask,
                const InputNames& names) {
  std::string message = exceptionMessage(reply.text, exception);
  Failure failure{message.empty() ? "The site refused the call without a message" : siteMask.apply(message), {}};
  std::optional<SiteError> error = siteError(exception);
  if (error)
    error =
        SiteError{siteMask.apply(error->errorcode), siteMask.apply(error->message), siteMask.apply(error->debuginfo)};
  failure.hints = replyHints(names, reply.text, reply.status, reply.contentType, error);
  if (message.empty()) failure.hints.emplace_back(hint::kNoMessage);
  return failure;
}

std::vector<std::string> secretsOf(std::span<const AccountDetails> accounts, const std::string& token,
                                   const std::string& urlPassword) {
  std::vector<std::string> secrets{token, urlPassword};
  for (const AccountDetails& account : accounts) secrets.push_back(account.password);
  return secrets;
}

std::string passwordOfUrl(const std::string& baseUrl) {
  const auto parts = parseUrl(normalizeBaseUrl(baseUrl));
  return parts ? parts->password : std::string();
}

const std::string kRepliesLost =
    "The site may have created these accounts: they are looked up when the token's service allows it, and never "
    "sent again blindly.";

}  // namespace

struct BatchClient::Sent {
  std::optional<FetchResult> reply;
  Failure failure;  // when there is no reply: the transport's failure, secrets masked
  Reach reach = Reach::neverSent;
};

Failure maskedFailure(Failure failure, const SecretMask& mask) {
  failure.text = mask.apply(failure.text);
  for (std::string& line : failure.hints) line = mask.apply(line);
  return failure;
}

std::shared_ptr<const SecretMasks> runSecretMasks(const SiteSettings& site, std::vector<std::string> passwords) {
  passwords.push_back(site.token);
  passwords.push_back(passwordOfUrl(site.baseUrl));
  return std::make_shared<const SecretMasks>(passwords);
}

RunEndpoint::RunEndpoint(const std::string& baseUrl) {
  const std::string base = normalizeBaseUrl(baseUrl);
  url_ = endpointUrl(base);
  if (const auto parts = parseUrl(base); parts && parts->scheme == "http") host_ = parts->host;
}

std::string RunEndpoint::url() const {
  const std::lock_guard lock(mutex_);
  return url_;
}

void RunEndpoint::answeredAt(const std::string& redirectedTo) {
  const auto to = parseUrl(redirectedTo);
  if (!to || to->scheme != "https" || to->hasQuery || to->hasFragment) return;
  const std::lock_guard lock(mutex_);
  if (host_.empty() || to->host != host_ || !securedAt_.empty()) return;
  url_ = redirectedTo;
  securedAt_ = "https://" + to->host + (to->port.empty() ? "" : ":" + to->port) + "/";
}

std::string RunEndpoint::securedAt() const {
  const std::lock_guard lock(mutex_);
  return securedAt_;
}

ServiceTarget serviceTarget(std::string baseUrl, std::string_view token, const InputNames& names) {
  const std::string base = normalizeBaseUrl(std::move(baseUrl));
  ServiceTarget target;
  target.endpoint = endpointUrl(base);
  const auto baseParts = parseUrl(base);
  target.unusable = unusableRequest(baseParts, parseUrl(target.endpoint), token, names);
  if (baseParts) {
    target.baseUrlPassword = baseParts->password;
    target.plainHttp = baseParts->scheme == "http";
  }
  return target;
}

FetchOutcome fetchCall(Transport& transport, const ServiceTarget& target, RunEndpoint* run, const std::string& form) {
  FetchOutcome reply = transport.fetch(run != nullptr ? run->url() : target.endpoint, form);
  if (reply && run != nullptr && !reply->redirectedTo.empty()) run->answeredAt(reply->redirectedTo);
  return reply;
}

BatchClient::BatchClient(SiteSettings settings, Transport& transport, std::shared_ptr<const SecretMasks> runSecrets,
                         std::shared_ptr<RunEndpoint> endpoint)
    : token_(std::move(settings.token)),
      runSecrets_(std::move(runSecrets)),
      runEndpoint_(std::move(endpoint)),
      names_(settings.names),
      transport_(&transport),
      target_(serviceTarget(std::move(settings.baseUrl), token_, names_)) {}

BatchClient::Sent BatchClient::send(const std::string& form, const SecretMasks& masks, bool creates) const {
  if (target_.unusable) return Sent{std::nullopt, *target_.unusable, Reach::neverSent};
  FetchOutcome reply = fetchCall(*transport_, target_, runEndpoint_.get(), form);
  if (reply) return Sent{std::move(*reply), {}, Reach::neverSent};
  FetchError error = std::move(reply.error());
  error.contentType = masks.siteText.apply(error.contentType);
  error.refusedTarget = masks.siteText.apply(error.refusedTarget);
  const Reach reach = error.reach;
  Failure failure =
      creates ? createFailure(error, names_, target_.plainHttp) : fetchFailure(error, names_, target_.plainHttp);
  return Sent{std::nullopt, maskedFailure(std::move(failure), masks.ownText), reach};
}

std::shared_ptr<const SecretMasks> BatchClient::masksFor(std::span<const AccountDetails> accounts) const {
  if (runSecrets_) return runSecrets_;
  return std::make_shared<const SecretMasks>(secretsOf(accounts, token_, target_.baseUrlPassword));
}

// The accounts of one call of a `create`, and what is known of them.
struct BatchClient::Part {
  std::span<const AccountDetails> all;  // the accounts handed to `create`
  std::vector<std::size_t> indexes;     // of the call's accounts in `all`, in order
  bool firstCall = false;               // the first call of the `create`: sent even once the run stops
  bool lookedUp = false;                // its user names were looked up already, or could not be
  const SecretMasks& masks;
  const BatchHooks& hooks;
  BatchOutcome& outcome;
  // An update's: the ids of `all`, and what it sends; none for a creation.
  std::span<const std::int64_t> ids = {};
  std::optional<UpdateFields> update = std::nullopt;
};

namespace {

void settlePart(std::span<const std::size_t> indexes, BatchOutcome& outcome, const BatchHooks& hooks, Outcome state,
                const Failure& why, bool bySite = false) {
  for (const std::size_t i : indexes) {
    AccountResult& result = outcome.accounts[i];
    result.outcome = state;
    result.why = why;
    result.bySite = bySite;
    hooks.settled(result);
  }
}

}  // namespace

namespace {

// `count` accounts numbered in `outcome`, and their indexes.
std::vector<std::size_t> numbered(BatchOutcome& outcome, std::size_t count) {
  outcome.accounts.resize(count);
  std::vector<std::size_t> indexes(count);
  for (std::size_t i = 0; i < count; ++i) outcome.accounts[i].index = indexes[i] = i;
  return indexes;
}

}  // namespace

// Whether a part may leave: not once the run stops (unless it is the call the run was asked for), and
// only once it is recorded as leaving. One that may not is settled refused: nothing of it was sent.
bool BatchClient::cleared(const Part& part) {
  BatchOutcome& outcome = part.outcome;
  if (!outcome.runStopped && !part.firstCall && part.hooks.stopping()) {
    outcome.runStopped = Failure{"The run stopped before the call was sent", {}};
  }
  if (!outcome.runStopped && !part.hooks.sending(part.indexes)) {
    outcome.runStopped = Failure{"The call could not be recorded before it was sent, so it was not sent", {}};
  }
  if (!outcome.runStopped) return true;
  settlePart(part.indexes, outcome, part.hooks, Outcome::refused, *outcome.runStopped);
  return false;
}

BatchOutcome BatchClient::create(std::span<const AccountDetails> accounts, const BatchHooks& hooks, bool part) const {
  BatchOutcome outcome;
  std::vector<std::size_t> indexes = numbered(outcome, accounts.size());
  // Every password of the accounts handed in (of the run's, when it is known) is masked in whatever the
  // site says of any of their calls.
  if (accounts.empty()) return outcome;
  const std::shared_ptr<const SecretMasks> masks = masksFor(accounts);
  Part first{accounts, std::move(indexes), !part, part, *masks, hooks, outcome};
  if (!part) {
    if (const std::optional<std::string> witness = hooks.lookUpFirst()) {
      std::optional<std::vector<std::size_t>> rest = settleFound(first, *witness, {}, kCallLookedUpFirst);
      first.lookedUp = rest.has_value();
      if (rest) first.indexes = std::move(*rest);
      if (first.indexes.empty()) return outcome;
    }
  }
  createPart(first);
  return outcome;
}

void BatchClient::createPart(const Part& part) const {
  if (!cleared(part)) return;

  std::vector<AccountDetails> accounts;
  accounts.reserve(part.indexes.size());
  for (const std::size_t i : part.indexes) accounts.push_back(part.all[i]);
  Sent sent = send(requestForm(token_, accounts), part.masks, true);
  if (sent.reply) return settleReply(part, *sent.reply);
  settleUnanswered(part, std::move(sent.failure), sent.reach, kRepliesLost);
}

// A call with no reply: its accounts unknown when it may have reached the site (with `lost`, the hint
// of what that means), refused otherwise; nothing reached the site, and the same would befall every
// call, so the run stops.
void BatchClient::settleUnanswered(const Part& part, Failure why, Reach reach, std::string_view lost) {
  if (reach == Reach::mayHaveReached) {
    why.hints.emplace_back(lost);
    return settlePart(part.indexes, part.outcome, part.hooks, Outcome::unknown, why);
  }
  part.outcome.runStopped = why;
  settlePart(part.indexes, part.outcome, part.hooks, Outcome::refused, why);
}

void BatchClient::settleReply(const Part& part, const FetchResult& reply) const {
  const std::size_t count = part.indexes.size();
  const std::string_view text = reply.text;
  BatchOutcome& outcome = part.outcome;
  const auto settle = [&](Outcome state, const Failure& why) {
    settlePart(part.indexes, outcome, part.hooks, state, why);
  };
  if (reply.status == 200 && text.starts_with('[')) {
    std::vector<std::string_view> usernames;
    usernames.reserve(count);
    for (const std::size_t i : part.indexes) usernames.emplace_back(part.all[i].username);
    Result<std::vector<std::int64_t>> ids = readCreatedIds(text, usernames);
    if (!ids) {
      return settle(Outcome::unknown,
                    Failure{std::string(kUnexpectedResponse) + part.masks.siteText.apply(ids.error().text),
                            {std::string(hint::kAnsweredNotRead), kRepliesLost}});
    }
    for (std::size_t i = 0; i < count; ++i) {
      AccountResult& result = outcome.accounts[part.indexes[i]];
      result.outcome = Outcome::created;
      result.id = (*ids)[i];
      result.bySite = true;
      part.hooks.settled(result);
    }
    return;
  }
  const ExceptionReply exception = text.starts_with('{') ? readExceptionReply(text) : ExceptionReply{};
  if (const std::optional<SiteError> error = siteError(exception)) {
    const Failure why = maskedFailure(refusal(reply, exception, part.masks.siteText, names_), part.masks.ownText);
    if (!refusesEveryCall(error->errorcode)) {
      return afterRefusal(part, why, error->errorcode == "invalidparameter" && error->debuginfo.empty());
    }
    outcome.runStopped = why;
    return settle(Outcome::refused, why);
  }
  Failure why{std::string(kUnexpectedResponse) + "The site answered " + std::to_string(reply.status) +
                  " with something other than the web service's answer.",
              replyHints(names_, text, reply.status, reply.contentType, std::nullopt)};
  why = maskedFailure(std::move(why), part.masks.siteText);
  const bool success = reply.status >= 200 && reply.status < 300;
  const bool cut = endsInsideJson(text);
  if (success || cut || (reply.status >= 500 && reply.status != 503)) {
    // A failing site may have failed after it acted, a success that is not the web service's answer
    // (a page, notices ahead of the list) says nothing of what the call did, and neither does a reply
    // cut on its way, whatever its status. Such a success, and a 503, would come back for every call:
    // the run stops.
    why.hints.push_back(kRepliesLost);
    if (success || reply.status == 503) outcome.runStopped = why;
    return settle(Outcome::unknown, why);
  }
  outcome.runStopped = why;
  settle(Outcome::refused, why);
}

// The site undid the whole call for a value of one of its accounts. An account it already holds is the
// likeliest cause (a file run again with last term's accounts), and one lookup of the call's user
// names finds every such account at once: they are settled as found, and the rest go again in one
// call. Only when nothing was found, or that call is refused too, is the call split in pieces, down
// to single accounts.
void BatchClient::afterRefusal(const Part& part, const Failure& why, bool untold) const {
  std::optional<std::string> witness = part.lookedUp ? std::nullopt : part.hooks.lookUpRefused();
  std::vector<std::size_t> rest = part.indexes;
  if (witness) {
    if (std::optional<std::vector<std::size_t>> left = settleFound(part, *witness, why, kRefusedCallLookup)) {
      rest = std::move(*left);
      if (rest.empty()) return;
      if (rest.size() < part.indexes.size()) {
        return createPart(Part{part.all, std::move(rest), false, true, part.masks, part.hooks, part.outcome});
      }
    }
  }
  if (rest.size() == 1) {
    part.outcome.accounts[rest.front()].causeUntold = untold;
    return settlePart(rest, part.outcome, part.hooks, Outcome::refused, why, true);
  }
  sendPieces(part, rest);
}

std::optional<std::vector<std::size_t>> BatchClient::settleFound(const Part& part, const std::string& witness,
                                                                 const Failure& why, std::string_view of) const {
  std::vector<std::string> names;
  names.reserve(part.indexes.size());
  for (const std::size_t i : part.indexes) names.push_back(part.all[i].username);
  const Result<LookupOutcome> found = lookup(names, witness, of);
  if (!found) {
    part.hooks.lookupFailed(found.error());
    return std::nullopt;
  }
  std::vector<std::size_t> rest;
  for (std::size_t i = 0; i < names.size(); ++i) {
    AccountResult& result = part.outcome.accounts[part.indexes[i]];
    if (!found->ids[i]) {
      rest.push_back(part.indexes[i]);
      continue;
    }
    result.outcome = Outcome::found;
    result.id = *found->ids[i];
    result.email = found->emails[i];
    result.why = why;
    result.bySite = true;
    part.hooks.settled(result);
  }
  return rest;
}

// A refused call is split in up to kRefusedCallPieces pieces, each sent as a call of its own. A
// call of 25 with one account at fault then takes three rounds of calls to find it, where halves take
// five: about as many calls, fewer accounts sent into refusals, and a shorter wait for the last of them.
void BatchClient::sendPieces(const Part& part, std::span<const std::size_t> indexes) const {
  const std::size_t pieces = std::min(kRefusedCallPieces, indexes.size());
  std::size_t begin = 0;
  for (std::size_t k = 0; k < pieces; ++k) {
    const std::size_t end = begin + (indexes.size() - begin) / (pieces - k);
    sendPiece(part, {indexes.begin() + static_cast<std::ptrdiff_t>(begin),
                     indexes.begin() + static_cast<std::ptrdiff_t>(end)});
    begin = end;
  }
}

// A piece goes apart when the hooks take it (on another client, at the same time as the others), and
// otherwise now, the first piece first.
void BatchClient::sendPiece(const Part& part, std::vector<std::size_t> indexes) const {
  if (part.hooks.sendApart && !part.outcome.runStopped && part.hooks.sendApart(indexes)) return;
  const Part piece{part.all,   std::move(indexes), false,    true,       part.masks,
                   part.hooks, part.outcome,       part.ids, part.update};
  if (piece.update) return updatePart(piece);
  createPart(piece);
}

namespace {

const std::string kUpdateLost =
    "The site may have updated these accounts: an update is repeatable (sent again, it stores the same values and "
    "gets the same answer), and the next run sends it again.";

// Reads `{"warnings":[{"item":..,"itemid":N,"warningcode":"..","message":".."},...]}`, keeping of
// each warning its itemid and (bounded) warningcode; other members are passed over.
class WarningsReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, WarningsReader> {
 public:
  explicit WarningsReader(std::size_t most) : most_(most) {}
  std::vector<UpdateWarning> warnings;
  bool listed = false;  // the reply held the warnings' list
  std::string fault;

  bool Null() { return scalar(); }
  bool Bool(bool) { return scalar(); }
  bool RawNumber(const char* text, SizeType length, bool) {
    if (depth_ == 3 && member_ == Member::itemid) {
      const std::optional<std::int64_t> id = accountId(std::string_view(text, length));
      if (!id) return shape("A warning of the reply names no usable id.");
      current_.itemid = *id;
    }
    return scalar();
  }
  bool String(const char* text, SizeType length, bool) {
    if (holdsLoneSurrogate(std::string_view(text, length))) return shape("The reply is not valid JSON.");
    if (depth_ == 3 && member_ == Member::itemid) return shape("A warning of the reply names no usable id.");
    if (depth_ == 3 && member_ == Member::warningcode) {
      current_.warningcode.assign(text, std::min<std::size_t>(length, kLongestWarningCode));
    }
    return scalar();
  }
  bool StartObject() {
    if (depth_ == 0 && opened_) return shape("The reply is not the update's answer.");
    if (depth_ == 1 && member_ == Member::warnings) return shape("The reply's warnings are not a list.");
    if (depth_ == 2 && inWarnings_) {
      if (warnings.size() == most_) return shape("The reply holds more warnings than accounts were sent.");
      current_ = UpdateWarning{};
    }
    opened_ = true;
    member_ = Member::other;
    return ++depth_ <= kDeepest || shape("The reply nests too deep.");
  }
  bool Key(const char* text, SizeType length, bool) {
    const std::string_view name(text, length);
    if (holdsLoneSurrogate(name)) return shape("The reply is not valid JSON.");
    member_ = depth_ == 1 && name == "warnings"      ? Member::warnings
              : depth_ == 3 && name == "itemid"      ? Member::itemid
              : depth_ == 3 && name == "warningcode" ? Member::warningcode
                                                     : Member::other;
    return true;
  }
  bool EndObject(SizeType) {
    if (--depth_ == 2 && inWarnings_) {
      if (current_.itemid == 0) return shape("A warning of the reply names no account.");
      warnings.push_back(std::move(current_));
    }
    member_ = Member::other;
    return true;
  }
  bool StartArray() {
    if (depth_ == 0) return shape("The reply is a list, not the update's answer.");
    if (depth_ == 1 && member_ == Member::warnings) {
      if (listed) return shape("The reply names its warnings twice.");
      listed = inWarnings_ = true;
    } else if (depth_ == 2 && inWarnings_) {
      return shape("The warnings' list holds a list, not a warning.");
    }
    member_ = Member::other;
    return ++depth_ <= kDeepest || shape("The reply nests too deep.");
  }
  bool EndArray(SizeType) {
    if (--depth_ == 1) inWarnings_ = false;
    member_ = Member::other;
    return true;
  }

 private:
  enum class Member { other, warnings, itemid, warningcode };
  std::size_t most_;
  std::size_t depth_ = 0;
  bool opened_ = false, inWarnings_ = false;
  Member member_ = Member::other;
  UpdateWarning current_;

  bool scalar() {
    if (depth_ == 0) return shape("The reply is not the update's answer.");
    if (depth_ == 1 && member_ == Member::warnings) return shape("The reply's warnings are not a list.");
    if (depth_ == 2 && inWarnings_) return shape("The warnings' list holds a value that is not a warning.");
    member_ = Member::other;
    return true;
  }
  bool shape(std::string why) {
    fault = std::move(why);
    return false;
  }
};

bool isWord(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

Result<std::vector<UpdateWarning>> readUpdateWarnings(std::string_view reply, std::size_t most) {
  if (reply.find('\0') != std::string_view::npos) return fail("The reply holds a NUL byte.");
  WarningsReader reader(most);
  rapidjson::MemoryStream stream(reply.data(), reply.size());
  rapidjson::Reader json;
  const rapidjson::ParseResult result = json.Parse<kReplyParseFlags>(stream, reader);
  if (!result) {
    if (!reader.fault.empty()) return fail(reader.fault);
    return fail("The reply is not valid JSON (byte " + std::to_string(result.Offset() + 1) + ").");
  }
  if (!reader.listed) return fail("The reply holds no list of warnings.");
  return std::move(reader.warnings);
}

std::string updateWarningText(std::string_view warningcode) {
  // Measured on Moodle 4.5 and 5.0: each of these leaves the account it names as it was (none of its
  // values written, its password unchanged), and the call's other accounts written. The site checks an
  // address against the other accounts only when the update changes it (letter case included): the
  // row's own address sent as the site holds it is written even where another account holds it too.
  if (warningcode == "useremailduplicate") {
    return "the site did not update the account: another account holds its e-mail address (letter case aside)";
  }
  if (warningcode == "invaliduserid") {
    return "the site did not update the account: it holds no account of that id (deleted since it was looked up?)";
  }
  if (warningcode == "useremailinvalid") {
    return "the site did not update the account: it takes the row's e-mail address for an invalid one";
  }
  if (warningcode == "dmlwriteexception") {
    return "the site did not update the account: its database refused to write it (a value longer than its column "
           "holds?)";
  }
  // The site's message is never shown; its code is, when it is a plain word, as the site's own check of
  // its reply requires it to be.
  if (isWord(warningcode) && warningcode.size() < kLongestWarningCode) {
    return "the site did not update the account, with the warning " + std::string(warningcode);
  }
  return "the site did not update the account, with a warning that is not a plain word";
}

BatchOutcome BatchClient::update(std::span<const AccountDetails> accounts, std::span<const std::int64_t> ids,
                                 UpdateFields fields, const BatchHooks& hooks, bool part) const {
  BatchOutcome outcome;
  std::vector<std::size_t> indexes = numbered(outcome, accounts.size());
  if (accounts.empty() || ids.size() != accounts.size()) return outcome;
  const std::shared_ptr<const SecretMasks> masks = masksFor(accounts);
  updatePart(Part{accounts, std::move(indexes), !part, part, *masks, hooks, outcome, ids, fields});
  return outcome;
}

void BatchClient::updatePart(const Part& part) const {
  if (!cleared(part)) return;
  std::vector<AccountDetails> accounts;
  std::vector<std::int64_t> ids;
  accounts.reserve(part.indexes.size());
  ids.reserve(part.indexes.size());
  for (const std::size_t i : part.indexes) {
    accounts.push_back(part.all[i]);
    ids.push_back(part.ids[i]);
  }
  Sent sent = send(updateForm(token_, accounts, ids, *part.update), part.masks, false);
  if (sent.reply) return settleUpdate(part, *sent.reply);
  settleUnanswered(part, std::move(sent.failure), sent.reach, kUpdateLost);
}

// Each account of the call is the site's to write or not on its own (measured: no transaction), so
// the reply is read account by account: a warning refuses the account it names, the rest are written.
void BatchClient::settleUpdate(const Part& part, const FetchResult& reply) const {
  const std::string_view text = reply.text;
  BatchOutcome& outcome = part.outcome;
  const auto settle = [&](Outcome state, const Failure& why) {
    settlePart(part.indexes, outcome, part.hooks, state, why);
  };
  const ExceptionReply exception = text.starts_with('{') ? readExceptionReply(text) : ExceptionReply{};
  if (reply.status == 200 && text.starts_with('{') && !exception.hasException) {
    Result<std::vector<UpdateWarning>> warnings = readUpdateWarnings(text, part.indexes.size());
    std::unordered_map<std::int64_t, std::size_t> byId;  // the id's account, among the part's indexes
    for (const std::size_t i : part.indexes) byId.emplace(part.ids[i], i);
    const bool named = warnings && std::all_of(warnings->begin(), warnings->end(),
                                               [&](const UpdateWarning& w) { return byId.contains(w.itemid); });
    if (!warnings || !named) {
      const std::string why =
          warnings ? "A warning of the reply names an account that was not sent." : warnings.error().text;
      return settle(Outcome::unknown, Failure{std::string(kUnexpectedResponse) + part.masks.siteText.apply(why),
                                              {std::string(hint::kAnsweredNotRead), kUpdateLost}});
    }
    std::unordered_map<std::size_t, std::string> refused;
    for (const UpdateWarning& warning : *warnings) refused.emplace(byId.at(warning.itemid), warning.warningcode);
    for (const std::size_t i : part.indexes) {
      AccountResult& result = outcome.accounts[i];
      result.bySite = true;
      if (const auto at = refused.find(i); at != refused.end()) {
        result.outcome = Outcome::refused;
        result.why = Failure{updateWarningText(at->second), {}};
      } else {
        result.outcome = Outcome::updated;
        result.id = part.ids[i];
      }
      part.hooks.settled(result);
    }
    return;
  }
  if (const std::optional<SiteError> error = siteError(exception)) {
    const Failure why = maskedFailure(refusal(reply, exception, part.masks.siteText, names_), part.masks.ownText);
    if (refusesEveryCall(error->errorcode)) {
      outcome.runStopped = why;
      return settle(Outcome::refused, why);
    }
    if (error->errorcode != "invalidresponse") return splitUpdate(part, why);
    // Measured on 4.5 and 5.0: a password the site's policy refuses breaks the reply off in this
    // exception after the call's other accounts were written (and any other warnings are lost), the
    // account of that password left as it was. The call is split down to it; the pieces send the
    // written accounts again, which stores the same values again and gets the same answer.
    const AccountDetails& alone = part.all[part.indexes.front()];
    const bool password = *part.update == UpdateFields::rowWithPassword && !alone.password.empty();
    if (part.indexes.size() > 1 || password) {
      return splitUpdate(part, Failure{std::string(kWeakPasswordUpdate), {}});
    }
    Failure lost = why;
    lost.hints.push_back(kUpdateLost);
    return settle(Outcome::unknown, lost);
  }
  Failure why{std::string(kUnexpectedResponse) + "The site answered " + std::to_string(reply.status) +
                  " with something other than the web service's answer.",
              replyHints(names_, text, reply.status, reply.contentType, std::nullopt)};
  why = maskedFailure(std::move(why), part.masks.siteText);
  const bool success = reply.status >= 200 && reply.status < 300;
  if (success || (reply.status >= 500 && reply.status != 503)) {
    why.hints.push_back(kUpdateLost);
    if (success) outcome.runStopped = why;
    return settle(Outcome::unknown, why);
  }
  outcome.runStopped = why;
  settle(Outcome::refused, why);
}

// A call the site refused whole, or broke off, is sent again in pieces down to the account at fault,
// which is refused with `alone`.
void BatchClient::splitUpdate(const Part& part, const Failure& alone) const {
  if (part.indexes.size() == 1)
    return settlePart(part.indexes, part.outcome, part.hooks, Outcome::refused, alone, true);
  sendPieces(part, part.indexes);
}

Result<LookupOutcome> BatchClient::lookup(std::span<const std::string> usernames, std::string_view witness,
                                          std::string_view of) const {
  LookupOutcome outcome;
  outcome.ids.resize(usernames.size());
  outcome.emails.resize(usernames.size());
  outcome.profileFields.resize(usernames.size());
  std::unordered_map<std::string, FoundAccountId> found;
  for (std::size_t start = 0; start < usernames.size(); start += kLookupCallSize) {
    const auto from = usernames.begin() + static_cast<std::ptrdiff_t>(start);
    std::vector<std::string> names(
        from, from + static_cast<std::ptrdiff_t>(std::min(kLookupCallSize, usernames.size() - start)));
    const bool withWitness = start == 0 && !witness.empty();
    if (withWitness) names.emplace_back(witness);
    Result<std::vector<FoundAccountId>> call = lookupCall(names, of);
    if (!call) return std::unexpected(call.error());
    bool witnessSeen = false;
    for (FoundAccountId& account : *call) {
      if (account.username == witness) witnessSeen = true;
      std::string name = account.username;
      found.emplace(std::move(name), std::move(account));
    }
    if (withWitness && !witnessSeen) {
      return fail("The lookup did not find even an account known to exist, so its answers cannot be trusted",
                  {"The token's user lacks moodle/user:viewdetails or moodle/user:viewalldetails in the system "
                   "context: without them core_user_get_users_by_field finds no account.",
                   kLookupHint});
    }
  }
  for (std::size_t i = 0; i < usernames.size(); ++i) {
    if (const auto at = found.find(usernames[i]); at != found.end()) {
      outcome.ids[i] = at->second.id;
      outcome.emails[i] = at->second.email;
      outcome.profileFields[i] = at->second.profileFields;
    }
  }
  return outcome;
}

Result<std::vector<FoundAccountId>> BatchClient::lookupByEmail(std::span<const std::string> addresses) const {
  std::vector<FoundAccountId> found;
  std::unordered_set<std::int64_t> seen;
  for (std::size_t start = 0; start < addresses.size(); start += kLookupCallSize) {
    const std::size_t count = std::min(kLookupCallSize, addresses.size() - start);
    Result<std::vector<FoundAccountId>> call =
        lookupCall(addresses.subspan(start, count), kRefusedAddressLookup, LookupField::email);
    if (!call) return std::unexpected(call.error());
    for (FoundAccountId& account : *call) {
      if (seen.insert(account.id).second) found.push_back(std::move(account));
    }
  }
  return found;
}

Result<std::vector<FoundAccountId>> BatchClient::lookupCall(std::span<const std::string> values, std::string_view of,
                                                            LookupField field) const {
  // A lookup sends no password, but the site holds those of the run's calls, and may quote them.
  const std::shared_ptr<const SecretMasks> held = masksFor({});
  const SecretMasks& masks = *held;
  const std::string form = lookupForm(token_, values, field);
  Sent sent = send(form, masks, false);
  // A lookup changes nothing on the site, so one that failed on the way is asked once more, on a new
  // connection when the old one broke: one found dead when the lookup went out (a site that closed a
  // kept-alive connection after the call whose reply was lost) is the likely case.
  if (!sent.reply) sent = send(form, masks, false);
  if (!sent.reply) {
    sent.failure.text = "The lookup of " + std::string(of) + " failed: " + sent.failure.text;
    if (field == LookupField::username && of != kProfileFieldLookup) {
      sent.failure.hints.emplace_back(
          "The accounts stay unknown, and the next run looks them up again before it sends anything.");
    }
    return std::unexpected(std::move(sent.failure));
  }
  const FetchResult& reply = *sent.reply;
  if (reply.status == 200 && reply.text.starts_with('[')) {
    Result<std::vector<FoundAccountId>> found = field == LookupField::username
                                                    ? readFoundAccounts(reply.text, values)
                                                    : readAccountsOfAddresses(reply.text, values);
    if (found) return found;
    return fail(std::string(kUnexpectedResponse) + masks.siteText.apply(found.error().text), {kLookupHint});
  }
  const ExceptionReply exception = reply.text.starts_with('{') ? readExceptionReply(reply.text) : ExceptionReply{};
  if (const std::optional<SiteError> error = siteError(exception)) {
    Failure why = refusal(reply, exception, masks.siteText, names_);
    why.text = "The lookup of " + std::string(of) + " was refused: " + why.text;
    // The hints of a refused create call speak of core_user_create_users; only the lookup's own apply.
    why.hints.clear();
    if (error->errorcode == "accessexception") {
      why.hints.push_back("The token's service does not hold core_user_get_users_by_field.");
    }
    why.hints.push_back(kLookupHint);
    return std::unexpected(maskedFailure(std::move(why), masks.ownText));
  }
  return fail(std::string(kUnexpectedResponse) + "The lookup got an answer that is not a list of accounts.",
              {kLookupHint});
}

Result<bool> BatchClient::hasStrings(std::string_view component, std::string_view lang) const {
  const std::shared_ptr<const SecretMasks> held = masksFor({});
  std::string form = "wstoken=" + token_ + "&wsfunction=" + std::string(kStringsFunction) +
                     "&moodlewsrestformat=json&component=" + queryEncode(component) + "&lang=" + queryEncode(lang);
  const Sent sent = send(form, *held, false);
  if (!sent.reply) return std::unexpected(sent.failure);
  const FetchResult& reply = *sent.reply;
  if (reply.status == 200 && reply.text.starts_with('[') && reply.text.ends_with(']')) return reply.text != "[]";
  const ExceptionReply exception = reply.text.starts_with('{') ? readExceptionReply(reply.text) : ExceptionReply{};
  const std::optional<SiteError> error = siteError(exception);
  // The site refuses a language it has no pack of as a parameter of the call.
  if (error && error->errorcode == "invalidparameter") return false;
  return fail("The site did not tell whether it has " + std::string(component) +
              (error && error->errorcode == "accessexception"
                   ? ": the token's service does not hold " + std::string(kStringsFunction)
                   : ": its answer is not the list of strings"));
}

Result<std::vector<std::int64_t>> readCreatedIds(std::string_view reply, std::span<const std::string_view> usernames) {
  Result<std::vector<RecordReader::Record>> records = readRecords(reply, usernames.size());
  if (!records) return std::unexpected(records.error());
  if (records->size() != usernames.size()) {
    return fail("The reply lists " + std::to_string(records->size()) + " accounts instead of " +
                std::to_string(usernames.size()) + ".");
  }
  if (repeatsAnId(*records)) return fail("The reply gives one id to two accounts.");
  std::vector<std::int64_t> ids;
  ids.reserve(records->size());
  for (std::size_t i = 0; i < records->size(); ++i) {
    const RecordReader::Record& record = (*records)[i];
    const std::optional<std::int64_t> id = record.id && !record.idNotNumber ? accountId(*record.id) : std::nullopt;
    if (!id) return fail("The account at place " + std::to_string(i + 1) + " of the reply has no usable id.");
    // The site names each account it made: a record without the name cannot be told from another's.
    if (!record.username || *record.username != usernames[i]) {
      return fail("The account at place " + std::to_string(i + 1) + " of the reply is not the one sent there.");
    }
    ids.push_back(*id);
  }
  return ids;
}

Result<std::vector<FoundAccountId>> readFoundAccounts(std::string_view reply, std::span<const std::string> asked) {
  // A lookup by user name finds at most one live account per name.
  Result<std::vector<RecordReader::Record>> records = readRecords(reply, asked.size());
  if (!records) return std::unexpected(records.error());
  if (repeatsAnId(*records)) return fail("The reply gives one id to two accounts.");
  const std::unordered_set<std::string_view> wanted(asked.begin(), asked.end());
  std::unordered_set<std::string_view> named;
  std::vector<FoundAccountId> found;
  for (const RecordReader::Record& record : *records) {
    const std::optional<std::int64_t> id = record.id && !record.idNotNumber ? accountId(*record.id) : std::nullopt;
    if (!id || !record.username) return fail("The reply lists an account without a usable id or user name.");
    // Two accounts of one user name: which of them would be the one sent?
    if (!named.insert(*record.username).second) return fail("The reply lists two accounts of one user name.");
    if (wanted.contains(*record.username)) found.push_back({*record.username, *id, record.email, record.profileFields});
  }
  return found;
}

Result<std::vector<FoundAccountId>> readAccountsOfAddresses(std::string_view reply,
                                                            std::span<const std::string> asked) {
  // Where the site lets accounts share an address, one address may have several holders.
  Result<std::vector<RecordReader::Record>> records = readRecords(reply, kAddressHolders * asked.size());
  if (!records) return std::unexpected(records.error());
  if (repeatsAnId(*records)) return fail("The reply gives one id to two accounts.");
  const std::unordered_set<std::string_view> wanted(asked.begin(), asked.end());
  std::vector<FoundAccountId> found;
  for (const RecordReader::Record& record : *records) {
    const std::optional<std::int64_t> id = record.id && !record.idNotNumber ? accountId(*record.id) : std::nullopt;
    if (!id || !record.username) return fail("The reply lists an account without a usable id or user name.");
    if (record.email && wanted.contains(*record.email)) {
      found.push_back({*record.username, *id, record.email, record.profileFields});
    }
  }
  return found;
}

std::string lookupForm(std::string_view token, std::span<const std::string> values, LookupField field) {
  std::string form = "wstoken=";
  form += token;
  form += "&wsfunction=core_user_get_users_by_field&moodlewsrestformat=json&field=";
  form += field == LookupField::username ? "username" : "email";
  for (std::size_t i = 0; i < values.size(); ++i) {
    form += "&values[" + std::to_string(i) + "]=" + queryEncode(values[i]);
  }
  return form;
}
