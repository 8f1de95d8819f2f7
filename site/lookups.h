#pragma once
// The site's look-ups of what an intake file names (courses by short name, the groups of a course,
// cohorts, categories), and the making of missing groups and cohorts. Each call is one request; the
// replies are read without building a document, and kept only as far as ids and names go.

#include "site/batch.h"
#include "site/failure.h"
#include "site/http/transport.h"
#include "site/mask.h"
#include "site/site_client.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view kCoursesFunction = "core_course_get_courses_by_field";
inline constexpr std::string_view kCourseGroupsFunction = "core_group_get_course_groups";
inline constexpr std::string_view kCohortsFunction = "core_cohort_get_cohorts";
inline constexpr std::string_view kCategoriesFunction = "core_course_get_categories";
inline constexpr std::string_view kCreateGroupsFunction = "core_group_create_groups";
inline constexpr std::string_view kCreateCohortsFunction = "core_cohort_create_cohorts";

// One record a look-up lists: its id, its name (a course's short name, a group's, a cohort's or a
// category's name) and its idnumber. Of a name longer than any the site stores, one byte more than
// that is kept, so that it matches none.
struct SiteRecord {
  std::int64_t id = 0;
  std::string name;
  std::string idnumber;
};
inline constexpr std::size_t kLongestRecordName = 1333;  // the site's longest name field, in bytes

// Why a look-up gave no list, by what it means for the names asked.
enum class LookupFault {
  notSent,       // nothing reached the site: the call may be made again
  unanswered,    // the call left and its answer never came whole: a call that makes something may have made it
  refused,       // the site refused the call (the token, the service, a capability, a value)
  courseClosed,  // the token's user may not enter the course the call is about
  unreadable,    // the answer is not the list asked for
};
struct LookupFailure {
  LookupFault fault = LookupFault::refused;
  Failure why;            // secrets masked; the site's own words only as the masks left them
  std::string errorcode;  // refused, courseClosed: the site's code, at most kLongestMember bytes
};
template <typename T>
using LookupResult = std::expected<T, LookupFailure>;

// How a category is named: by its id, or by its idnumber (the site answers that only to a token's
// user who may manage categories).
enum class CategoryKey { id, idnumber };

class LookupClient {
 public:
  // `transport` carries every call and must outlive the client; `masks` hold the run's secrets;
  // `endpoint`, when given, is where the calls go, shared with the run's other clients.
  LookupClient(SiteSettings settings, Transport& transport, std::shared_ptr<const SecretMasks> masks,
               std::shared_ptr<RunEndpoint> endpoint = nullptr);

  // The courses of short name `shortname` (the site matches it whole, letter case and all; one name
  // per call, as a comma is part of a name). A course the token's user cannot see is not listed.
  [[nodiscard]] LookupResult<std::vector<SiteRecord>> coursesByShortname(std::string_view shortname) const;
  [[nodiscard]] LookupResult<std::vector<SiteRecord>> courseGroups(std::int64_t courseId) const;
  // Every cohort the token's user may see, with its idnumber.
  [[nodiscard]] LookupResult<std::vector<SiteRecord>> cohorts() const;
  [[nodiscard]] LookupResult<std::vector<SiteRecord>> categories(CategoryKey key, std::string_view value) const;
  // Makes groups of `names` in the course, in one call (the site makes all or none), and gives them.
  [[nodiscard]] LookupResult<std::vector<SiteRecord>> createGroups(std::int64_t courseId,
                                                                   std::span<const std::string> names) const;
  // Makes system cohorts, each named by its idnumber, in one call (all or none), and gives them.
  [[nodiscard]] LookupResult<std::vector<SiteRecord>> createCohorts(std::span<const std::string> idnumbers) const;

 private:
  // `wrapped`: the list is the member of that name of an object, not the whole reply. `nameKey`:
  // the member that holds the record's name.
  LookupResult<std::vector<SiteRecord>> call(const std::string& function, const std::string& parameters,
                                             std::string_view wrapped, std::string_view nameKey,
                                             std::size_t most) const;

  std::string token_;
  std::shared_ptr<const SecretMasks> masks_;
  std::shared_ptr<RunEndpoint> runEndpoint_;
  InputNames names_;
  Transport* transport_;
  ServiceTarget target_;  // read from the settings after the token and the names
};

// The records a look-up's reply lists, at most `most` of them: the whole reply a list of objects, or
// (`wrapped` not empty) an object whose member of that name is. Of each record: "id" (a whole number
// above zero), the member `nameKey` and "idnumber" (null or absent: empty). Fails when the reply is
// not that (a record without a usable id, two records of one id, a member named twice, more records
// than `most`, nesting over a few levels, bytes that are not JSON's UTF-8).
[[nodiscard]] Result<std::vector<SiteRecord>> readSiteRecords(std::string_view reply, std::string_view wrapped,
                                                              std::string_view nameKey, std::size_t most);
