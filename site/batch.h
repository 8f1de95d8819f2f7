#pragma once
// Calls of several accounts: one core_user_create_users call carries many, and the site runs it as one
// transaction, so a refused call created nothing and its accounts may be sent again in smaller calls.

#include "site/failure.h"
#include "site/http/transport.h"
#include "site/mask.h"
#include "site/request.h"
#include "site/site_client.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What became of one account.
enum class Outcome {
  created,  // the site confirmed it, with its id
  refused,  // the site refused it, or nothing of it reached the site: it does not exist, so it may be sent again
  unknown,  // its call left and its reply was lost: the site may have created it; it is never sent again blindly
  found,    // the site refused its call, and a lookup found an account under its user name: the site held it
            // before the call (its id, and its e-mail address where the site shows it); not created by that call
  updated,  // the site took the update of the account it holds (`update`)
};

struct AccountResult {
  std::size_t index = 0;  // its position among the accounts handed in
  Outcome outcome = Outcome::unknown;
  std::int64_t id = 0;               // created, found, updated
  std::optional<std::string> email;  // found: the e-mail address of the account the site holds, when it shows it
  Failure why;  // refused, unknown: the site's own reason (or the transport's) and the hints, secrets masked
  // The site ran the account's call and judged the account itself: created it, or refused it for its
  // own values. False for an account refused without that: the call was never sent or never reached
  // the site, or the site refused it as it would every call (the token, the service, the site).
  bool bySite = false;
  // Refused by the site for one of its values without saying which: "Invalid parameter value detected"
  // with the site's debugging off. What else the site can tell (a lookup by its e-mail address) may
  // name the cause.
  bool causeUntold = false;
};

// What the caller learns and decides while accounts are sent. Every call is announced before it leaves
// (so that it can be recorded first), and every account's outcome as soon as it is final.
struct BatchHooks {
  // The accounts (their indexes) of the call about to be sent; false: do not send it.
  std::function<bool(std::span<const std::size_t>)> sending = [](std::span<const std::size_t>) { return true; };
  std::function<void(const AccountResult&)> settled = [](const AccountResult&) {};
  // Asked before every call after the first: true once the run is to send no new calls.
  std::function<bool()> stopping = [] { return false; };
  // Asked when the site refused a call for a value of one of its accounts: whether to look the call's
  // user names up before splitting it (none: do not), and the user name of an account known to exist to
  // check the lookup against (empty when none is known). The accounts found are settled as found, and
  // the rest sent again in one call, split only when that call is refused too.
  std::function<std::optional<std::string>()> lookUpRefused = [] { return std::nullopt; };
  // Asked before a `create` sends its first call: whether to look its user names up first (none: do
  // not), with the user name of an account known to exist as above. Where many of a file's accounts
  // are on the site already, that lookup finds them without a refused call: they are settled as found
  // and only the rest are sent; a refusal of those is split at once.
  std::function<std::optional<std::string>()> lookUpFirst = [] { return std::nullopt; };
  // Told when such a lookup could not be made or trusted: the call is split as without it.
  std::function<void(const Failure&)> lookupFailed = [](const Failure&) {};
  // Takes a piece of a refused call (its accounts' indexes) to be sent as a call of its own, as a part
  // (see `create`), perhaps at once on another client; true when taken. Empty, or false: the pieces
  // go one after the other, on this client.
  std::function<bool(std::span<const std::size_t>)> sendApart;
};

// The outcome of the accounts handed to one `create`.
struct BatchOutcome {
  std::vector<AccountResult> accounts;  // one per account handed in, by index
  // Set when the site or the way to it refuses every call alike (a refused token, a missing capability,
  // an unreachable or misconfigured site), or the run stopped: no more calls should be sent. Accounts
  // not sent then are refused with this reason.
  std::optional<Failure> runStopped;
};

// How a lookup of user names came out.
struct LookupOutcome {
  std::vector<std::optional<std::int64_t>> ids;  // per user name asked: its account's id, or none when absent
  // Per user name asked: its account's e-mail address, when the site shows it (to a token's user who
  // may read every account's details, only where the account shows its address to everyone, and
  // always for the token's own account).
  std::vector<std::optional<std::string>> emails;
  // Per user name asked: the short names of the custom profile fields its account holds a value for
  // (the site lists a field only where the account's value is not empty).
  std::vector<std::vector<std::string>> profileFields;
};

inline constexpr std::string_view kLookupFunction = "core_user_get_users_by_field";
inline constexpr std::string_view kStringsFunction = "core_get_component_strings";

// What a lookup looks accounts up by.
enum class LookupField { username, email };

// Whose accounts a lookup looks up, as its failures name them.
inline constexpr std::string_view kLostRepliesLookup = "accounts whose reply was lost";
inline constexpr std::string_view kRefusedCallLookup = "the accounts of a refused call";
inline constexpr std::string_view kRefusedAddressLookup = "the e-mail addresses of refused accounts";
inline constexpr std::string_view kProfileFieldLookup = "the accounts of the first call with profile fields";
inline constexpr std::string_view kAccountsToUpdateLookup = "the accounts to update";
inline constexpr std::string_view kCallLookedUpFirst = "the accounts of a call, before it was sent";

// How many calls a refused call is sent again in, when its accounts are to be told apart.
inline constexpr std::size_t kRefusedCallPieces = 4;

// The most user names asked in one lookup call: far below any site's limit on form fields.
inline constexpr std::size_t kLookupCallSize = 100;

struct FoundAccountId {
  std::string username;
  std::int64_t id = 0;
  std::optional<std::string> email;        // when the site shows it
  std::vector<std::string> profileFields;  // short names of the custom profile fields it holds a value for
};

// The masks of a run's secrets: the token, the base URL's password and `passwords`, every password the
// run's accounts carry. Once sent, each of them is the site's to quote in its reply to any call, a
// lookup's included, and an earlier run sent those of the accounts this one skips: everything of the
// run is masked for all of them. Made once per run and shared by its clients.
std::shared_ptr<const SecretMasks> runSecretMasks(const SiteSettings& site, std::vector<std::string> passwords);

// `failure` with `mask` applied to its text and hints.
Failure maskedFailure(Failure failure, const SecretMask& mask);

// Where the calls of a run go, shared by the run's clients. A plain http base URL that the site
// redirects to https of the same host is answered there: the first call that learns it moves every
// later call of the run to that address, so that only the calls already in flight cross in the clear.
class RunEndpoint {
 public:
  explicit RunEndpoint(const std::string& baseUrl);
  std::string url() const;
  // Takes `redirectedTo`, where a call's reply came from, as the endpoint of the later calls when the
  // base URL is plain http and it is https of the same host.
  void answeredAt(const std::string& redirectedTo);
  // The https address the calls moved to ("https://host:port/"); empty while they did not.
  std::string securedAt() const;

 private:
  mutable std::mutex mutex_;
  std::string url_;
  std::string host_;  // of a plain http base URL; empty otherwise
  std::string securedAt_;
};

// What a client's settings tell of where its calls go, read once: the base URL's REST endpoint, why
// no call can be made from the settings (none: they can), whether the base URL is plain http, and the
// password the base URL holds (a secret of every call).
struct ServiceTarget {
  std::string endpoint;
  std::optional<Failure> unusable;
  bool plainHttp = false;
  std::string baseUrlPassword;
};
ServiceTarget serviceTarget(std::string baseUrl, std::string_view token, const InputNames& names);

// Sends `form` where the client's calls go (the run's endpoint, when there is one), and tells the run's
// endpoint where the site answered.
FetchOutcome fetchCall(Transport& transport, const ServiceTarget& target, RunEndpoint* run, const std::string& form);

// Creates accounts on one site in calls of several, over the transport it is given.
class BatchClient {
 public:
  // `transport` carries every call of this client and must outlive it. `runSecrets` (see
  // runSecretMasks) holds every password the client will be handed; without it each `create` masks
  // the passwords it is handed, and a lookup the token and the base URL's password.
  // `endpoint`, when given, is where the calls go, shared with the run's other clients.
  BatchClient(SiteSettings settings, Transport& transport, std::shared_ptr<const SecretMasks> runSecrets = nullptr,
              std::shared_ptr<RunEndpoint> endpoint = nullptr);

  // Sends `accounts` in one call; when the site refuses the call for one of its accounts, looks its
  // user names up when the hooks ask for it (the accounts the site already holds are found, and the
  // rest sent again in one call), and otherwise, or when that call is refused too, sends it again in
  // pieces (sendPieces), down to single accounts, so that each refused account gets the site's own reason and the
  // others are created. A call whose reply is lost leaves its accounts unknown and is never
  // sent again. Accounts must have an "@" in their e-mail address (the caller checked them).
  // `part`: the accounts are a piece of a call the site refused (see BatchHooks::sendApart): a refusal
  // is split at once (their user names were looked up with that call, or could not be), and they are
  // not sent once the run stops.
  [[nodiscard]] BatchOutcome create(std::span<const AccountDetails> accounts, const BatchHooks& hooks = {},
                                    bool part = false) const;

  // Updates `accounts`, the site's accounts of ids `ids` (one per account), in one
  // core_user_update_users call, sending what `fields` says. The site writes each account on its own:
  // one it refuses gets a warning naming its id and is left as it was, the others are written, and
  // each refused account is told why in the program's words (the site's message is never shown). A
  // call refused whole is split down to the account at fault, as by `create`; so is one that breaks
  // off in an exception after it wrote the others (a password its policy refuses), which is allowed
  // as sending an update again stores the same values again. A lost reply leaves its accounts unknown.
  [[nodiscard]] BatchOutcome update(std::span<const AccountDetails> accounts, std::span<const std::int64_t> ids,
                                    UpdateFields fields, const BatchHooks& hooks = {}, bool part = false) const;

  // Looks `usernames` up with core_user_get_users_by_field, in calls of at most kLookupCallSize.
  // `witness` names an account known to exist (or is empty): a lookup that cannot see it cannot see
  // any account (the token's user lacks the capabilities to read accounts), so absence means nothing.
  // Fails when the lookup is not possible or not to be trusted; the hints say why. `of` says whose
  // accounts are looked up, as the failure's text names them.
  [[nodiscard]] Result<LookupOutcome> lookup(std::span<const std::string> usernames, std::string_view witness,
                                             std::string_view of = kLostRepliesLookup) const;

  // The accounts that hold any of `addresses`, looked up with core_user_get_users_by_field by e-mail
  // address, in calls of at most kLookupCallSize. The site matches an address only as it stores it,
  // letter case and all. Absence means nothing: the site shows no address to a token's user without
  // moodle/site:viewuseridentity.
  [[nodiscard]] Result<std::vector<FoundAccountId>> lookupByEmail(std::span<const std::string> addresses) const;

  // Whether the site has the strings of `component` in the language `lang`, by core_get_component_strings:
  // a plugin the site lacks (auth_nosuch, theme_nosuch) has none, and a language pack it lacks is refused
  // (component langconfig). Fails when the function cannot be called (not in the token's service).
  [[nodiscard]] Result<bool> hasStrings(std::string_view component, std::string_view lang) const;

 private:
  struct Sent;
  struct Part;
  // `creates`: the call creates accounts, so its failure says what it means for them.
  Sent send(const std::string& form, const SecretMasks& masks, bool creates) const;
  std::shared_ptr<const SecretMasks> masksFor(std::span<const AccountDetails> accounts) const;
  static bool cleared(const Part& part);
  static void settleUnanswered(const Part& part, Failure why, Reach reach, std::string_view lost);
  void createPart(const Part& part) const;
  void updatePart(const Part& part) const;
  void settleUpdate(const Part& part, const FetchResult& reply) const;
  void splitUpdate(const Part& part, const Failure& alone) const;
  void settleReply(const Part& part, const FetchResult& reply) const;
  // `untold`: the site named no cause (a refused value, its debugging off).
  void afterRefusal(const Part& part, const Failure& why, bool untold) const;
  // Looks the part's user names up (`of` as lookup's) and settles those found, the site's already, as
  // found with `why`; gives the indexes of the rest, or none when the lookup failed.
  std::optional<std::vector<std::size_t>> settleFound(const Part& part, const std::string& witness, const Failure& why,
                                                      std::string_view of) const;
  void sendPieces(const Part& part, std::span<const std::size_t> indexes) const;
  void sendPiece(const Part& part, std::vector<std::size_t> indexes) const;
  Result<std::vector<FoundAccountId>> lookupCall(std::span<const std::string> values, std::string_view of,
                                                 LookupField field = LookupField::username) const;

  std::string token_;
  std::shared_ptr<const SecretMasks> runSecrets_;
  std::shared_ptr<RunEndpoint> runEndpoint_;
  InputNames names_;
  Transport* transport_;
  ServiceTarget target_;  // read from the settings after the token and the names
};

// The ids a successful reply to a call of `usernames` lists, in order, or why the reply is not that
// list (a count, a user name or an id that does not match). Bounded: it keeps at most one id per
// account sent.
[[nodiscard]] Result<std::vector<std::int64_t>> readCreatedIds(std::string_view reply,
                                                               std::span<const std::string_view> usernames);

// One warning of core_user_update_users' reply: the account it names, by id, and the site's code.
struct UpdateWarning {
  std::int64_t itemid = 0;
  std::string warningcode;  // at most kLongestWarningCode bytes of it
};
inline constexpr std::size_t kLongestWarningCode = 64;

// The warnings of an update's reply (`{"warnings":[...]}`, the list empty when every account was
// written), at most `most` of them; or why the reply is not that.
[[nodiscard]] Result<std::vector<UpdateWarning>> readUpdateWarnings(std::string_view reply, std::size_t most);

// Why an account was not updated, by the warning's code, in the program's words.
std::string updateWarningText(std::string_view warningcode);

// The reason of an account the site would not update in a call that broke off with invalidresponse
// when it was alone: its password breaks the site's password policy.
inline constexpr std::string_view kWeakPasswordUpdate =
    "the site did not update the account: its new password breaks the site's password policy (the site broke off "
    "its answer, invalidresponse, as it does for such a password)";

// The accounts a lookup reply lists, as (user name, id) pairs, of the names in `asked` only; or why it
// is not such a list.
[[nodiscard]] Result<std::vector<FoundAccountId>> readFoundAccounts(std::string_view reply,
                                                                    std::span<const std::string> asked);

// The form of a lookup of `values` by user name, or by e-mail address.
std::string lookupForm(std::string_view token, std::span<const std::string> values,
                       LookupField field = LookupField::username);

// The accounts a lookup by e-mail address lists, of the addresses in `asked` only (as the site gives
// them back: it matches each as stored); or why the reply is not such a list.
[[nodiscard]] Result<std::vector<FoundAccountId>> readAccountsOfAddresses(std::string_view reply,
                                                                          std::span<const std::string> asked);
