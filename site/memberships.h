#pragma once
// Memberships of accounts the site holds, many per call: enrolments in courses
// (enrol_manual_enrol_users), group members (core_group_add_group_members), cohort members
// (core_cohort_add_cohort_members) and roles in the system or a category (core_role_assign_roles).
// Each of the four answers the same when the same call is sent again (measured on 4.5 and 5.0), so
// a call's entries may go again after a refused call or a lost reply; the caller decides when.

#include "site/batch.h"
#include "site/failure.h"
#include "site/http/transport.h"
#include "site/mask.h"
#include "site/site_client.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What one call makes of its accounts; a call holds entries of one kind.
enum class MembershipKind {
  enrol,   // in a course, with a role, by the course's manual enrolment method
  group,   // in a group of a course the account is enrolled in
  cohort,  // in a cohort, by its id
  role,    // a role in the system, or in a category
};

inline constexpr std::string_view kEnrolFunction = "enrol_manual_enrol_users";
inline constexpr std::string_view kGroupFunction = "core_group_add_group_members";
inline constexpr std::string_view kCohortFunction = "core_cohort_add_cohort_members";
inline constexpr std::string_view kRoleFunction = "core_role_assign_roles";

// The web-service function that makes memberships of `kind`.
std::string_view membershipFunction(MembershipKind kind);

// One membership of one account, by the site's ids.
struct Membership {
  std::int64_t userId = 0;
  std::int64_t courseId = 0;    // enrol
  std::int64_t groupId = 0;     // group
  std::int64_t cohortId = 0;    // cohort
  std::int64_t roleId = 0;      // enrol, role
  std::int64_t categoryId = 0;  // role: 0 for the system
  // enrol: seconds since 1970, 0 for none; sent again, an enrolment takes the entry's values (an entry
  // without dates clears them, one without `suspended` makes it active), so the same entry always goes.
  std::int64_t timeStart = 0, timeEnd = 0;
  bool suspended = false;
};

// What became of one entry.
enum class MembershipOutcome {
  done,     // the site holds it (made by this call, or held already)
  refused,  // the site refused it, with the reason in the program's words: it does not hold it
  unknown,  // its call left and the reply was lost, or could not be read: the site may hold it
  notSent,  // nothing of it reached the site (the run stopped, the call could not be recorded, the site
            // could not be reached)
};

struct MembershipResult {
  std::size_t index = 0;  // its position among the entries handed in
  MembershipOutcome outcome = MembershipOutcome::unknown;
  Failure why;  // refused, unknown, notSent
};

// What the caller learns and decides while entries are sent, as BatchHooks for accounts: every call
// is announced before it leaves, every entry's outcome told as soon as it is final.
struct MembershipHooks {
  // The entries (their indexes) of the call about to be sent; false: do not send it.
  std::function<bool(std::span<const std::size_t>)> sending = [](std::span<const std::size_t>) { return true; };
  std::function<void(const MembershipResult&)> settled = [](const MembershipResult&) {};
  // Asked before every call after the first: true once the run is to send no new calls.
  std::function<bool()> stopping = [] { return false; };
  // Takes a half of a call to be sent again as a call of its own (see `send`'s `part`), perhaps at
  // once on another client; true when taken. Empty, or false: the halves go one after the other here.
  std::function<bool(std::span<const std::size_t>)> sendApart;
};

struct MembershipsOutcome {
  std::vector<MembershipResult> entries;  // one per entry handed in, by index
  // Set when the site or the way to it fails every call alike (an unreachable or misconfigured site),
  // or the run stopped: no more calls should be sent.
  std::optional<Failure> runStopped;
  // Set when the site refuses every call of this function alike (the token, the function not in its
  // service, a capability of its role): no more calls of it should be sent, while the other functions'
  // may still be taken.
  std::optional<Failure> functionStopped;
};

// The call's form: the token, the function and the format, then each entry's members as the site
// names them.
std::string membershipForm(std::string_view token, MembershipKind kind, std::span<const Membership> entries);

// The warning codes of core_cohort_add_cohort_members' reply (`{"warnings":[{"warningcode":"3",...}]}`),
// at most `most` of them (one per member sent); or why the reply is not that.
[[nodiscard]] Result<std::vector<std::string>> readCohortWarnings(std::string_view reply, std::size_t most);

// The cohort warning code that means the account was a member already: done.
inline constexpr std::string_view kAlreadyMember = "3";

// Why the site refused an entry of `kind`, in the program's words, by the error code of its exception
// (empty: the exception had none); the site's message is never shown.
std::string membershipRefusalText(MembershipKind kind, std::string_view errorcode);

// Why a cohort member was not added, in the program's words, by the warning's code.
std::string cohortWarningText(std::string_view warningcode);

// Makes memberships on one site, over the transport it is given (see BatchClient).
class MembershipClient {
 public:
  MembershipClient(SiteSettings settings, Transport& transport, std::shared_ptr<const SecretMasks> runSecrets = nullptr,
                   std::shared_ptr<RunEndpoint> endpoint = nullptr);

  // Sends `entries` of `kind` in one call. Enrolments, group members and roles are all or nothing
  // per call (measured: one refused entry writes none of its call), so a call the site refuses for a
  // value is halved down to the refused entries, each refused with the site's reason in the
  // program's words. Cohort members are written one by one, each bad one getting a warning that does
  // not say which member it is: a call whose warnings all mean "already a member" is done whole, one
  // with any other warning is halved down to the members it concerns. A call whose reply is lost
  // leaves its entries unknown. `part`: the entries are a half of such a call, not sent once the run
  // stops.
  [[nodiscard]] MembershipsOutcome send(MembershipKind kind, std::span<const Membership> entries,
                                        const MembershipHooks& hooks = {}, bool part = false) const;

 private:
  struct Part;
  void sendPart(const Part& part) const;
  void settleReply(const Part& part, const FetchResult& reply) const;
  void settleCohort(const Part& part, const FetchResult& reply) const;
  void halve(const Part& part, const Failure& alone) const;

  std::string token_;
  std::shared_ptr<const SecretMasks> runSecrets_;
  std::shared_ptr<RunEndpoint> runEndpoint_;
  InputNames names_;
  Transport* transport_;
  ServiceTarget target_;  // read from the settings after the token and the names
};
