#pragma once
// The memberships an intake file asks for beside its accounts: the check of its membership cells
// (offline, with the file's), the resolution of the names they give to the site's ids (at the start
// of a run, before anything of the file is sent: a name that does not resolve stops the whole file),
// and the steps of each row, made from the file read again and the resolution.

#include "bulk/accounts.h"
#include "bulk/runner.h"
#include "bulk/steps.h"
#include "site/failure.h"
#include "site/lookups.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Role short names and the ids the operator says they have on the site. The site has no function
// that lists its roles, and the ids of a site's roles are its own: none is ever guessed.
struct RoleMapping {
  std::map<std::string, std::int64_t, std::less<>> ids;
};

// A fault of a mapping's text, by its line (from 1).
struct MappingFault {
  std::size_t line = 0;
  std::string text;
};

// Adds one NAME=ID to `mapping`; why it cannot be added (no "=", an empty or numeric name, an id that
// is no whole number above zero, a name mapped to another id before).
std::optional<std::string> addRoleMapping(std::string_view entry, RoleMapping& mapping);
// Adds each line of `text` (NAME=ID; blank lines and lines starting with # are passed over).
std::vector<MappingFault> readRoleMapping(std::string_view text, RoleMapping& mapping);

// A role cell's id: a whole number above zero is an id; a name is looked up in the mapping.
std::optional<std::int64_t> roleId(std::string_view words, const RoleMapping& mapping);

// What the operator decided for the memberships of every row.
struct IntakeRules {
  RoleMapping roles;
  // The role of an enrolment whose roleN (and typeN) is empty, as its words and its id; none: such a
  // row is refused.
  std::optional<std::pair<std::string, std::int64_t>> defaultRole;
  bool createGroups = false;
  bool createCohorts = false;
  // Seconds since 1970: when an enrolment with a period and no start of its own starts.
  std::int64_t now = 0;
};

// The names the rows give, each once, collected by the check: what the resolution asks the site.
struct IntakeNames {
  std::set<std::string, std::less<>> courses;
  std::set<std::pair<std::string, std::string>> groups;  // (course short name, group name)
  std::set<std::string, std::less<>> cohorts;
  std::set<std::string, std::less<>> categories;
};

// The check of each row's membership cells, by row and column: a cell that needs the course of its N
// and the row gives none, a number or a date that is none, a role that is neither an id nor mapped, an
// empty role without a default. The names of the rows that pass are added to `names`, which must
// outlive the check.
MembershipCheck membershipCheck(const IntakeRules& rules, IntakeNames& names);

// A date of enroltimestartN as seconds since 1970: Unix seconds, or YYYY-MM-DD (its midnight, UTC).
std::optional<std::int64_t> readTimeStart(std::string_view cell);

// What the resolution asks the site, behind which the site's calls are made (a fake in tests).
class IntakeSite {
 public:
  virtual ~IntakeSite() = default;
  // The courses of each short name, in the order asked; one call per name, several in flight.
  virtual std::vector<LookupResult<std::vector<SiteRecord>>> courses(std::span<const std::string> shortnames) = 0;
  // The groups of each course, in the order asked; one call per course, several in flight.
  virtual std::vector<LookupResult<std::vector<SiteRecord>>> groups(std::span<const std::int64_t> courseIds) = 0;
  virtual LookupResult<std::vector<SiteRecord>> cohorts() = 0;
  virtual LookupResult<std::vector<SiteRecord>> categories(CategoryKey key, std::string_view value) = 0;
  virtual LookupResult<std::vector<SiteRecord>> createGroups(std::int64_t courseId,
                                                             std::span<const std::string> names) = 0;
  virtual LookupResult<std::vector<SiteRecord>> createCohorts(std::span<const std::string> idnumbers) = 0;
};

// The site's own calls, `jobs` in flight, each thread over a transport of its own from `calls`.
// `stopping` is asked before each call: once it answers true, no more calls leave, and each one not
// made fails as not sent.
std::unique_ptr<IntakeSite> siteIntake(const SiteSettings& site, SiteCalls& calls, std::size_t jobs,
                                       std::shared_ptr<const SecretMasks> masks, std::shared_ptr<RunEndpoint> endpoint,
                                       std::function<bool()> stopping);

// The most distinct names of each kind a file may give: each course is a call of its own, and a
// file that names more is no term's intake (a column shifted by one, say). Past them the check
// refuses the row, so that what it holds stays bounded whatever the file.
inline constexpr std::size_t kMostCourses = 10000;
inline constexpr std::size_t kMostGroups = 100000;
inline constexpr std::size_t kMostCohorts = 100000;
inline constexpr std::size_t kMostCategories = 1000;
// The most bytes a name may have: more than any name the site stores.
inline constexpr std::size_t kLongestName = kLongestRecordName;

// The names of the file as the site's ids, and why each name that did not resolve did not.
struct Resolution {
  std::map<std::string, std::int64_t, std::less<>> courses;
  std::map<std::pair<std::string, std::string>, std::int64_t> groups;  // by (course short name, group name)
  std::map<std::string, std::int64_t, std::less<>> cohorts;
  std::map<std::string, std::int64_t, std::less<>> categories;
  std::map<std::string, std::string, std::less<>> missingCourses, missingCohorts, missingCategories;  // the reasons
  std::map<std::pair<std::string, std::string>, std::string> missingGroups;
  std::vector<std::string> made;  // the groups and cohorts made by this run, as the operator reads them
  bool complete() const {
    return missingCourses.empty() && missingCohorts.empty() && missingCategories.empty() && missingGroups.empty();
  }
};

// The reasons of names the site does not hold, shared by the faults and the tests.
inline constexpr std::string_view kCourseNotSeen =
    "the site lists no course of this short name to the token's user: there is none (the short name is "
    "matched whole, letter case and all), or the course is hidden and the token's user may not see hidden "
    "courses (moodle/course:viewhiddencourses)";
inline constexpr std::string_view kGroupMissing =
    "the course has no group of this name (matched whole, letter case and all); to make missing groups, ask for it";
inline constexpr std::string_view kCohortMissing =
    "the site lists no cohort of this idnumber or id to the token's user (moodle/cohort:view); to make missing "
    "cohorts by their idnumber, ask for it";
inline constexpr std::string_view kCategoryMissing =
    "the site lists no category of this idnumber or id to the token's user: there is none, or it is hidden "
    "from the token's user";
inline constexpr std::string_view kStoppedLookups = "the look-ups were stopped by a signal before this one";
inline constexpr std::string_view kMadeUnanswered =
    "the site's answer to making it was lost, and a look-up does not find it: the next run looks it up before "
    "it makes it again";

// Resolves every name of `names` with the site's look-ups, and makes missing groups and cohorts when
// the rules allow it (each looked up first: making one is no call to send twice). Fails when the site
// could not be asked (the token, the service, the way to the site): nothing of the file may be sent.
[[nodiscard]] Result<Resolution> resolveNames(const IntakeNames& names, const IntakeRules& rules, IntakeSite& site);

// Reads the checked file again and tells, by row and column, each cell naming what `resolution` did
// not resolve; gives how many cells it told of.
[[nodiscard]] Result<std::size_t> reportUnresolved(const AccountsInput& input, const CheckReport& checked,
                                                   const Resolution& resolution,
                                                   const std::function<void(const RowFault&)>& fault);

// The steps of a row's membership cells, resolved; why not, when a cell names what did not resolve.
[[nodiscard]] Result<Steps> rowSteps(const MembershipCells& cells, const IntakeRules& rules,
                                     const Resolution& resolution);

// The steps of each row of the checked file, read again from `input` (which must outlive the source)
// at each call, one row at a time: no row's steps are held beyond its own.
StepSource makeStepSource(const AccountsInput& input, const CheckReport& checked, IntakeRules rules,
                          Resolution resolution);
