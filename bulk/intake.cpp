/*
 * Turns the membership cells of an accounts file into site ids and the ordered steps that grant
 * them. The check from membershipCheck goes over the rows first and gathers the distinct names in
 * IntakeNames; resolveNames looks them up through an IntakeSite and makes the missing groups and
 * cohorts the rules allow; then reportUnresolved reads the file again to tell by row what failed,
 * or makeStepSource reads it to give each row's steps. The order matters: the later functions
 * dereference a group's course cell without testing it, because the check refuses a row that lacks
 * one.
 */
#include "bulk/intake.h"

#include "site/http/text.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

namespace {

constexpr std::int64_t kDay = 86400;
// No enrolment of a term's intake is longer than a century; a longer period is a typing slip.
constexpr std::int64_t kLongestPeriodDays = 36500;

// A whole number of digits only, as the importer's numbers are written; none for anything else.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  // Eighteen digits fit in 64 bits whatever they are, so the conversion below cannot overflow and
  // its result needs no test. Signs, blanks and an empty text are refused here; leading zeros
  // pass, so "007" is 7.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Ids start at 1: "0" gives none, as does a text that is no number. Callers use this to tell a
// cell that gives an id from one that gives a name.
std::optional<std::int64_t> positiveId(std::string_view text) {
  const std::optional<std::int64_t> value = wholeNumber(text);
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

// Days since 1970-01-01 of a date of the Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // The year is counted from March, so that a leap day falls at its very end and the month lengths
  // before it are the same every year: January and February belong to the year before.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // Days since 1 March: the month becomes 0 for March up to 11 for February, and (153 * m + 2) / 5
  // gives the days of the months before it. April is m = 1, (153 + 2) / 5 = 31, the length of
  // March.
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 146097 is the days of 400 years, 719468 the days from 1 March of year 0 to 1970-01-01. For
  // 2024-03-01 the era is 5, the year of the era 24, the day of the year 0 and the day of the era
  // 24 * 365 + 6 = 8766: 730485 + 8766 - 719468 = 19783.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// 2024 and 2000 are leap years; 2100 is not, since it divides by 100 but not by 400.
bool leapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The legacy typeN of the site's importer: the role of the enrolment by number.
std::optional<std::string_view> legacyRole(std::string_view type) {
  if (type == "1") return "student";
  if (type == "2") return "teacher";
  if (type == "3") return "editingteacher";
  return std::nullopt;
}

std::string columnText(const MembershipCell& cell) { return "column " + cellColumn(cell.field, cell.number); }

// Null when the row leaves the cell empty or the file has no such column: the two look the same
// here, since only cells that are not empty are carried. The pointer is into `cells` and lasts no
// longer than they do.
const std::string* cellValue(const MembershipCells& cells, MembershipField field, std::size_t number) {
  const MembershipCell* cell = findCell(cells, field, number);
  return cell == nullptr ? nullptr : &cell->value;
}

// The role an enrolment of course `number` takes: its roleN, else its typeN read as the importer
// reads it, else the default; as its words and id. The fault when none stands.
std::expected<std::pair<std::string, std::int64_t>, std::string> enrolmentRole(const MembershipCells& cells,
                                                                               std::size_t number,
                                                                               const IntakeRules& rules) {
  const std::string column = cellColumn(MembershipField::role, number);
  // A roleN that is given decides alone: one that cannot be read is a fault, and does not fall
  // through to typeN or the default. With role1 "tutor" unmapped and type1 "1", the row is refused
  // rather than enrolled as a student.
  if (const std::string* role = cellValue(cells, MembershipField::role, number)) {
    if (const std::optional<std::int64_t> id = roleId(*role, rules.roles)) return std::pair{*role, *id};
    return std::unexpected("column " + column + ": the role " + *role +
                           " is no role id and no role name of the mapping given; the site lists no roles, so each "
                           "name needs its id from the operator");
  }
  if (const std::string* type = cellValue(cells, MembershipField::type, number)) {
    const std::optional<std::string_view> legacy = legacyRole(*type);
    if (!legacy) {
      return std::unexpected("column " + cellColumn(MembershipField::type, number) +
                             " takes 1 (student), 2 (teacher) or 3 (editingteacher)");
    }
    // A type gives only a role's name, so the mapping must still hold its id: type1 "2" stands
    // only when "teacher" is mapped.
    if (const std::optional<std::int64_t> id = roleId(*legacy, rules.roles)) {
      return std::pair{std::string(*legacy), *id};
    }
    return std::unexpected("column " + cellColumn(MembershipField::type, number) + ": " + *type + " is the role " +
                           std::string(*legacy) + ", which the mapping given does not name with its id");
  }
  if (rules.defaultRole) return *rules.defaultRole;
  // The course's cell is dereferenced for the message, so callers ask for a role only for a number
  // whose course cell is in the row.
  return std::unexpected("column " + cellColumn(MembershipField::course, number) + ": the enrolment in " +
                         *cellValue(cells, MembershipField::course, number) + " has no role (" + column + " and " +
                         cellColumn(MembershipField::type, number) +
                         " are empty or absent) and no default role is given: a role is never guessed");
}

// Why a cell that goes with the course of its N cannot stand.
void checkEnrolmentCells(std::size_t row, const MembershipCells& cells, const IntakeRules& rules,
                         std::vector<RowFault>& faults) {
  const auto fault = [&](std::string text) { faults.push_back({row, std::move(text)}); };
  for (const MembershipCell& cell : cells) {
    const bool ofCourse = cell.field == MembershipField::role || cell.field == MembershipField::type ||
                          cell.field == MembershipField::enrolperiod || cell.field == MembershipField::enrolstatus ||
                          cell.field == MembershipField::enroltimestart || cell.field == MembershipField::group;
    // One fault is enough for a cell without its course: role2 beside an empty course2 is told
    // once, and its value is not looked at. A group cell that gets past this has a course, which
    // collectNames, unresolvedReason and rowSteps count on.
    if (ofCourse && findCell(cells, MembershipField::course, cell.number) == nullptr) {
      fault(columnText(cell) + " needs " + cellColumn(MembershipField::course, cell.number) +
            ", which this row leaves empty");
      continue;
    }
    switch (cell.field) {
      case MembershipField::course: {
        // Role and type are judged from the course's cell, since an enrolment needs a role even
        // when the row has neither. Their own cells fall to the default case below, so that a bad
        // one is told once.
        if (const auto role = enrolmentRole(cells, cell.number, rules); !role) fault(role.error());
        break;
      }
      case MembershipField::enrolperiod: {
        const std::optional<std::int64_t> days = wholeNumber(cell.value);
        // Zero is accepted: enrolStep then sets no end. The upper limit also keeps the product of
        // days and seconds small, 36500 * 86400 = 3153600000.
        if (!days || *days > kLongestPeriodDays) {
          fault(columnText(cell) + " takes the enrolment's length in whole days, at most " +
                std::to_string(kLongestPeriodDays));
        }
        break;
      }
      case MembershipField::enrolstatus:
        if (cell.value != "0" && cell.value != "1") fault(columnText(cell) + " takes 0 (active) or 1 (suspended)");
        break;
      case MembershipField::enroltimestart:
        if (!readTimeStart(cell.value)) {
          fault(columnText(cell) + " takes a date as YYYY-MM-DD or as seconds since 1970, not " + cell.value);
        }
        break;
      default:
        break;
    }
  }
}

// Checks the roles given outside courses. A category and its role need each other, so either one
// alone is a fault, told at the cell that is there.
void checkRoleCells(std::size_t row, const MembershipCells& cells, const IntakeRules& rules,
                    std::vector<RowFault>& faults) {
  for (const MembershipCell& cell : cells) {
    if (cell.field == MembershipField::categoryrole &&
        findCell(cells, MembershipField::category, cell.number) == nullptr) {
      faults.push_back({row, columnText(cell) + " needs " + cellColumn(MembershipField::category, cell.number) +
                                 ", which this row leaves empty"});
    } else if (cell.field == MembershipField::category &&
               findCell(cells, MembershipField::categoryrole, cell.number) == nullptr) {
      faults.push_back({row, columnText(cell) + " needs " + cellColumn(MembershipField::categoryrole, cell.number) +
                                 ", the role given in the category, which this row leaves empty"});
    }
    // Asked apart from the pairing above, so a categoryrole without its category whose role is
    // unknown too gets two faults.
    if ((cell.field == MembershipField::sysrole || cell.field == MembershipField::categoryrole) &&
        !roleId(cell.value, rules.roles)) {
      faults.push_back({row, columnText(cell) + ": the role " + cell.value +
                                 " is no role id and no role name of the mapping given; the site lists no roles, so "
                                 "each name needs its id from the operator"});
    }
  }
}

// Adds `key` to `set` unless it holds `most` already; false then.
template <typename Set, typename Key>
bool addName(Set& set, Key&& key, std::size_t most) {
  // A name already held passes even when the set is full: only a new name beyond the most is
  // refused, however many rows repeat the old ones.
  if (set.contains(key)) return true;
  if (set.size() >= most) return false;
  set.emplace(std::forward<Key>(key));
  return true;
}

// Adds the row's names to `names`; the faults of a name too long, or one past the most of its kind.
void collectNames(std::size_t row, const MembershipCells& cells, IntakeNames& names, std::vector<RowFault>& faults) {
  for (const MembershipCell& cell : cells) {
    const bool named = cell.field == MembershipField::course || cell.field == MembershipField::group ||
                       cell.field == MembershipField::cohort || cell.field == MembershipField::category;
    if (!named) continue;
    // A name too long is left out of the set, so it takes no memory and is not looked up.
    if (cell.value.size() > kLongestName) {
      faults.push_back({row, columnText(cell) + " is longer than any name the site stores (" +
                                 std::to_string(kLongestName) + " bytes)"});
      continue;
    }
    // Only the branch of the cell's own kind is evaluated, so one set is touched. Groups are kept
    // as pairs of course and group, since the same group name in two courses is two groups to look
    // up. The course is dereferenced untested: membershipCheck comes here only when
    // checkEnrolmentCells found no fault in the row.
    const auto [added, kind, most] =
        cell.field == MembershipField::course
            ? std::tuple{addName(names.courses, cell.value, kMostCourses), "courses", kMostCourses}
        : cell.field == MembershipField::group
            ? std::tuple{addName(names.groups,
                                 std::pair{*cellValue(cells, MembershipField::course, cell.number), cell.value},
                                 kMostGroups),
                         "groups", kMostGroups}
        : cell.field == MembershipField::cohort
            ? std::tuple{addName(names.cohorts, cell.value, kMostCohorts), "cohorts", kMostCohorts}
            : std::tuple{addName(names.categories, cell.value, kMostCategories), "categories", kMostCategories};
    if (!added) {
      faults.push_back({row, columnText(cell) + ": the file names more than " + std::to_string(most) + " " + kind +
                                 ", each looked up on its own before anything is sent: is this column the one "
                                 "meant?"});
    }
  }
}

// Runs `call` on each of `items`, `jobs` at a time, each thread with a client of its own.
template <typename Item, typename Call>
std::vector<LookupResult<std::vector<SiteRecord>>> inFlight(std::span<const Item> items, std::size_t jobs,
                                                            const std::function<std::unique_ptr<Transport>()>& open,
                                                            const std::function<LookupClient(Transport&)>& client,
                                                            const std::function<bool()>& stopping, const Call& call) {
  // One slot per item, filled by whichever thread took its index: the results come out in the
  // order of `items`, whatever order the answers arrive in. No two threads write the same slot, so
  // the slots need no lock.
  std::vector<std::optional<LookupResult<std::vector<SiteRecord>>>> results(items.size());
  std::atomic<std::size_t> next{0};
  std::mutex asking;  // `stopping` is the caller's, asked by one thread at a time
  const auto stopped = [&] {
    const std::lock_guard lock(asking);
    return stopping();
  };
  const auto work = [&] {
    // The client is built on this transport and refers to it, so the transport is declared first
    // and destroyed last.
    const std::unique_ptr<Transport> transport = open();
    const LookupClient lookups = client(*transport);
    for (std::size_t at = next++; at < items.size(); at = next++) {
      // A stop does not leave the loop: the items left are still taken and marked as not sent, so
      // that every slot holds a result when the threads are joined. Calls already under way run to
      // their end.
      results[at] = stopped() ? LookupResult<std::vector<SiteRecord>>(std::unexpected(
                                    LookupFailure{LookupFault::notSent, Failure{std::string(kStoppedLookups), {}}, {}}))
                              : call(lookups, items[at]);
    }
  };
  std::vector<std::thread> threads;
  // No more threads than items, and one at least when `jobs` is 0. The calling thread is one of
  // them: 4 jobs on 10 items start 3 threads, and no items start none and open no transport.
  const std::size_t count = std::min(std::max<std::size_t>(jobs, 1), items.size());
  for (std::size_t i = 1; i < count; ++i) threads.emplace_back(work);
  if (count > 0) work();
  // The threads use this function's locals by reference, so they must all have ended before it
  // returns; after the join their slots can be read without a lock.
  for (std::thread& thread : threads) thread.join();
  std::vector<LookupResult<std::vector<SiteRecord>>> out;
  out.reserve(results.size());
  for (auto& result : results) out.push_back(std::move(*result));
  return out;
}

// The IntakeSite that asks the real site. Lookups with many keys (courses, groups) go through
// inFlight, with a transport for each thread; the others use the one client kept here, from the
// calling thread. Each call asks `stopping_` before it sends, so nothing more is looked up or made
// once a stop is seen. The SiteCalls given is held by reference and must outlive this object.
class SiteIntake final : public IntakeSite {
 public:
  SiteIntake(SiteSettings site, SiteCalls& calls, std::size_t jobs, std::shared_ptr<const SecretMasks> masks,
             std::shared_ptr<RunEndpoint> endpoint, std::function<bool()> stopping)
      : site_(std::move(site)),
        calls_(calls),
        jobs_(jobs),
        masks_(std::move(masks)),
        endpoint_(std::move(endpoint)),
        stopping_(std::move(stopping)),
        transport_(calls.transport()),
        lookups_(site_, *transport_, masks_, endpoint_) {}

  std::vector<LookupResult<std::vector<SiteRecord>>> courses(std::span<const std::string> shortnames) override {
    return inFlight(
        shortnames, jobs_, opener(), maker(), stopping_,
        [](const LookupClient& lookups, const std::string& name) { return lookups.coursesByShortname(name); });
  }
  std::vector<LookupResult<std::vector<SiteRecord>>> groups(std::span<const std::int64_t> courseIds) override {
    return inFlight(courseIds, jobs_, opener(), maker(), stopping_,
                    [](const LookupClient& lookups, std::int64_t id) { return lookups.courseGroups(id); });
  }
  LookupResult<std::vector<SiteRecord>> cohorts() override {
    if (stopping_()) return stoppedHere();
    return lookups_.cohorts();
  }
  LookupResult<std::vector<SiteRecord>> categories(CategoryKey key, std::string_view value) override {
    if (stopping_()) return stoppedHere();
    return lookups_.categories(key, value);
  }
  LookupResult<std::vector<SiteRecord>> createGroups(std::int64_t courseId,
                                                     std::span<const std::string> names) override {
    if (stopping_()) return stoppedHere();
    return lookups_.createGroups(courseId, names);
  }
  LookupResult<std::vector<SiteRecord>> createCohorts(std::span<const std::string> idnumbers) override {
    if (stopping_()) return stoppedHere();
    return lookups_.createCohorts(idnumbers);
  }

 private:
  // Shaped as a lookup that was not sent, so that callers handle a stop as they handle any other
  // failure. It is not `unanswered`, so a creation stopped here is not looked up again.
  static LookupResult<std::vector<SiteRecord>> stoppedHere() {
    return std::unexpected(LookupFailure{LookupFault::notSent, Failure{std::string(kStoppedLookups), {}}, {}});
  }
  std::function<std::unique_ptr<Transport>()> opener() {
    return [this] { return calls_.transport(); };
  }
  std::function<LookupClient(Transport&)> maker() {
    return [this](Transport& transport) { return LookupClient(site_, transport, masks_, endpoint_); };
  }

  // Members are initialised in the order they are declared: `lookups_` is built from the site, the
  // transport, the masks and the endpoint, so it must stay last. It is then also destroyed before
  // the transport it uses.
  SiteSettings site_;
  SiteCalls& calls_;
  std::size_t jobs_;
  std::shared_ptr<const SecretMasks> masks_;
  std::shared_ptr<RunEndpoint> endpoint_;
  std::function<bool()> stopping_;
  std::unique_ptr<Transport> transport_;
  LookupClient lookups_;
};

// The one record of `records` whose name (or idnumber) is `name`, letter case and all; how many there
// are otherwise.
std::vector<const SiteRecord*> named(const std::vector<SiteRecord>& records, std::string_view name, bool byIdnumber) {
  // Gives every match, not just the first, because callers treat none, one and several
  // differently. The pointers are into `records`, which must stay in place while they are used.
  std::vector<const SiteRecord*> found;
  for (const SiteRecord& record : records) {
    if ((byIdnumber ? record.idnumber : record.name) == name) found.push_back(&record);
  }
  return found;
}

std::string twoOf(std::size_t count, std::string_view what) {
  return "the site lists " + std::to_string(count) + " " + std::string(what) +
         " of this name: which one is meant cannot be told";
}

// Keeps only the words for the operator; whoever needs the kind of fault or the site's error code
// looks at it before calling this.
Failure lookupFailed(const LookupFailure& failure) { return failure.why; }

// Fills `courses` or `missingCourses` for each name asked. A name the site does not list, or lists
// twice, is recorded and the rest go on; a lookup that failed ends the whole resolution, since it
// tells nothing of whether the course exists.
Result<void> resolveCourses(const IntakeNames& names, IntakeSite& site, Resolution& resolution) {
  const std::vector<std::string> asked(names.courses.begin(), names.courses.end());
  std::vector<LookupResult<std::vector<SiteRecord>>> found = site.courses(asked);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    // The answers come in the order of the names asked, so index i pairs them.
    if (!found[i]) return std::unexpected(lookupFailed(found[i].error()));
    const std::vector<const SiteRecord*> courses = named(*found[i], asked[i], false);
    if (courses.empty()) {
      resolution.missingCourses.emplace(asked[i], kCourseNotSeen);
    } else if (courses.size() > 1) {
      resolution.missingCourses.emplace(asked[i], twoOf(courses.size(), "courses"));
    } else {
      resolution.courses.emplace(asked[i], courses.front()->id);
    }
  }
  return {};
}

// The groups asked of each course resolved, by the course's short name.
std::map<std::string, std::vector<std::string>> groupsByCourse(const IntakeNames& names, const Resolution& resolution) {
  std::map<std::string, std::vector<std::string>> asked;
  for (const auto& [course, group] : names.groups) {
    // The groups of a course that did not resolve are passed over: there is no id to ask by, and
    // the course's own cell already tells the reason.
    if (resolution.courses.contains(course)) asked[course].push_back(group);
  }
  return asked;
}

// Makes the missing groups of one course, and takes them, or why not; a lost answer is looked up once.
void makeGroups(IntakeSite& site, const std::string& course, std::int64_t courseId,
                const std::vector<std::string>& missing, Resolution& resolution) {
  // All the course's missing groups go in one call, but each is judged by itself below, from the
  // records that come back.
  LookupResult<std::vector<SiteRecord>> made = site.createGroups(courseId, missing);
  bool lost = false;
  // No answer does not mean not made: the site may have done the work before the answer was lost.
  // Listing the course's groups settles it without a second creation, which could make them twice.
  if (!made && made.error().fault == LookupFault::unanswered) {
    lost = true;
    made = std::move(site.groups(std::span<const std::int64_t>(&courseId, 1)).front());
  }
  for (const std::string& group : missing) {
    // After a lost answer, `made` is the listing of the course, so a group found in it counts as
    // made. When the listing failed too, or does not hold the group, the reason stays that the
    // making went unanswered.
    const std::vector<const SiteRecord*> found = made ? named(*made, group, false) : std::vector<const SiteRecord*>{};
    if (found.size() == 1) {
      resolution.groups.emplace(std::pair{course, group}, found.front()->id);
      std::string what = "group ";
      what.append(group).append(" of course ").append(course);
      what.append(" (id ").append(std::to_string(found.front()->id)).append(")");
      resolution.made.push_back(std::move(what));
    } else {
      const std::string why = lost    ? std::string(kMadeUnanswered)
                              : !made ? "the site did not make it: " + made.error().why.text
                                      : "the site's answer to making it does not list it";
      resolution.missingGroups.emplace(std::pair{course, group}, why);
    }
  }
}

// What the resolution makes once every other name is resolved: a file that names anything the site
// lacks and cannot be made sends nothing, and makes nothing either.
struct ToMake {
  std::map<std::string, std::vector<std::string>> groups;  // by course short name
  std::vector<std::string> cohorts;
};

// Sorts the groups asked into resolved, missing, and to be made later. Nothing is created here,
// since the cohorts and categories are yet to be looked up. Needs resolveCourses to have run.
Result<void> resolveGroups(const IntakeNames& names, const IntakeRules& rules, IntakeSite& site, Resolution& resolution,
                           ToMake& toMake) {
  const std::map<std::string, std::vector<std::string>> asked = groupsByCourse(names, resolution);
  std::vector<std::int64_t> ids;
  ids.reserve(asked.size());
  // The ids are listed in the map's order, and the loop below walks the same map, so the answer at
  // `i` is that of its course. `i` moves on before any `continue`, or later courses would take a
  // wrong list.
  for (const auto& entry : asked) ids.push_back(resolution.courses.at(entry.first));
  std::vector<LookupResult<std::vector<SiteRecord>>> found = site.groups(ids);
  std::size_t i = 0;
  for (const auto& [course, groups] : asked) {
    LookupResult<std::vector<SiteRecord>>& list = found[i];
    ++i;
    if (!list && list.error().fault == LookupFault::courseClosed) {
      // A course the token's user may not enter says something about that course only, so its
      // groups are marked and the others go on. Any other failure ends the resolution.
      for (const std::string& group : groups) {
        resolution.missingGroups.emplace(
            std::pair{course, group}, "the token's user may not enter the course to read its groups (" +
                                          list.error().errorcode +
                                          "): it needs moodle/course:view there, and moodle/course:viewhiddencourses "
                                          "for a hidden course");
      }
      continue;
    }
    if (!list) return std::unexpected(lookupFailed(list.error()));
    for (const std::string& group : groups) {
      const std::vector<const SiteRecord*> matches = named(*list, group, false);
      if (matches.size() == 1) {
        resolution.groups.emplace(std::pair{course, group}, matches.front()->id);
      } else if (matches.size() > 1) {
        resolution.missingGroups.emplace(std::pair{course, group}, twoOf(matches.size(), "groups"));
      } else if (rules.createGroups) {
        // More than one match is not made anew: creation is only for a group the course has none
        // of.
        toMake.groups[course].push_back(group);
      } else {
        resolution.missingGroups.emplace(std::pair{course, group}, kGroupMissing);
      }
    }
  }
  return {};
}

// The cohort a cell names: by its idnumber, or by its id when the cell is a number; a number that is
// one cohort's idnumber and another's id names two.
std::expected<std::int64_t, std::string> cohortOf(const std::vector<SiteRecord>& cohorts, std::string_view cell) {
  const std::vector<const SiteRecord*> byIdnumber = named(cohorts, cell, true);
  if (byIdnumber.size() > 1) return std::unexpected(twoOf(byIdnumber.size(), "cohorts"));
  const std::optional<std::int64_t> id = positiveId(cell);
  // The idnumber is sought first, but the id is looked at as well, so that a clash can be told.
  // For the cell "12", a cohort of idnumber "12" with id 40 beside another cohort of id 12 is
  // refused; one cohort that has both is accepted.
  const auto byId = id ? std::find_if(cohorts.begin(), cohorts.end(), [&](const SiteRecord& c) { return c.id == *id; })
                       : cohorts.end();
  if (!byIdnumber.empty() && byId != cohorts.end() && byId->id != byIdnumber.front()->id) {
    return std::unexpected("the site holds a cohort of idnumber " + std::string(cell) + " (id " +
                           std::to_string(byIdnumber.front()->id) + ") and another of id " + std::string(cell) +
                           ": which one is meant cannot be told");
  }
  if (!byIdnumber.empty()) return byIdnumber.front()->id;
  if (byId != cohorts.end()) return byId->id;
  // An empty reason means that no cohort matches, which resolveCohorts may answer by making one; a
  // reason with words is a clash that making another would not solve.
  return std::unexpected(std::string());
}

Result<void> resolveCohorts(const IntakeNames& names, const IntakeRules& rules, IntakeSite& site,
                            Resolution& resolution, ToMake& toMake) {
  // A file that names no cohort asks for no list, so it needs no right to read them.
  if (names.cohorts.empty()) return {};
  LookupResult<std::vector<SiteRecord>> listed = site.cohorts();
  if (!listed) return std::unexpected(lookupFailed(listed.error()));
  for (const std::string& cell : names.cohorts) {
    const std::expected<std::int64_t, std::string> cohort = cohortOf(*listed, cell);
    if (cohort) {
      resolution.cohorts.emplace(cell, *cohort);
    } else if (!cohort.error().empty()) {
      resolution.missingCohorts.emplace(cell, cohort.error());
    } else if (rules.createCohorts && !positiveId(cell)) {
      // Only a cell that is no number gets here: the cell becomes the new cohort's idnumber, and a
      // number would be meant as the id of one that exists.
      toMake.cohorts.push_back(cell);
    } else {
      resolution.missingCohorts.emplace(
          cell, positiveId(cell) && rules.createCohorts
                    ? std::string(kCohortMissing) + " (a number names a cohort by its id, and is not made)"
                    : std::string(kCohortMissing));
    }
  }
  return {};
}

// Makes the missing cohorts, and takes them, or why not; a lost answer is looked up once.
void makeCohorts(IntakeSite& site, const std::vector<std::string>& missing, Resolution& resolution) {
  LookupResult<std::vector<SiteRecord>> made = site.createCohorts(missing);
  const bool lost = !made && made.error().fault == LookupFault::unanswered;
  // As for groups, a lost answer may hide cohorts that were made, so the list is read again once
  // instead of asking for them a second time.
  if (lost) made = site.cohorts();
  for (const std::string& cell : missing) {
    const std::vector<const SiteRecord*> found = made ? named(*made, cell, true) : std::vector<const SiteRecord*>{};
    if (found.size() == 1) {
      resolution.cohorts.emplace(cell, found.front()->id);
      resolution.made.push_back("cohort " + cell + " (id " + std::to_string(found.front()->id) + ")");
    } else {
      resolution.missingCohorts.emplace(cell, lost    ? std::string(kMadeUnanswered)
                                              : !made ? "the site did not make it: " + made.error().why.text
                                                      : "the site's answer to making it does not list it");
    }
  }
}

// Looks each category up with a call of its own, since a cell may give an id or an idnumber.
// Missing categories are only recorded: unlike groups and cohorts, they are not made.
Result<void> resolveCategories(const IntakeNames& names, IntakeSite& site, Resolution& resolution) {
  for (const std::string& cell : names.categories) {
    const bool byId = positiveId(cell).has_value();
    LookupResult<std::vector<SiteRecord>> found = site.categories(byId ? CategoryKey::id : CategoryKey::idnumber, cell);
    // A refusal of the search key concerns this cell's way of naming, so it is recorded for the
    // cell and the others go on. The words of the reason tell the operator to give the id.
    if (!found && found.error().errorcode == "criteriaerror") {
      resolution.missingCategories.emplace(
          cell,
          "the site looks categories up by idnumber only for a token's user who may manage them "
          "(moodle/category:manage); give the category's id instead");
      continue;
    }
    if (!found) return std::unexpected(lookupFailed(found.error()));
    std::vector<const SiteRecord*> matches;
    for (const SiteRecord& record : *found) {
      // Only a record whose own id or idnumber equals the cell counts; whatever else the answer
      // holds is passed over.
      if (byId ? std::to_string(record.id) == cell : record.idnumber == cell) matches.push_back(&record);
    }
    if (matches.size() == 1) {
      resolution.categories.emplace(cell, matches.front()->id);
    } else {
      resolution.missingCategories.emplace(
          cell, matches.empty() ? std::string(kCategoryMissing) : twoOf(matches.size(), "categories"));
    }
  }
  return {};
}

// Why a cell names what did not resolve; none when it resolved, or names nothing.
std::optional<std::string> unresolvedReason(const MembershipCell& cell, const MembershipCells& cells,
                                            const Resolution& resolution) {
  const auto reason = [](const auto& missing, const auto& key) -> std::optional<std::string> {
    const auto at = missing.find(key);
    if (at == missing.end()) return std::nullopt;
    return at->second;
  };
  switch (cell.field) {
    case MembershipField::course:
      return reason(resolution.missingCourses, cell.value);
    case MembershipField::group:
      // The key is the pair collectNames stored, so the same group name under another course does
      // not answer for this one. A group whose course is unresolved has no entry, and gives no
      // reason of its own.
      return reason(resolution.missingGroups,
                    std::pair{*cellValue(cells, MembershipField::course, cell.number), cell.value});
    case MembershipField::cohort:
      return reason(resolution.missingCohorts, cell.value);
    case MembershipField::category:
      return reason(resolution.missingCategories, cell.value);
    default:
      return std::nullopt;
  }
}

std::string cellWords(const MembershipCell& cell) {
  switch (cell.field) {
    case MembershipField::course:
      return "course " + cell.value;
    case MembershipField::group:
      return "group " + cell.value;
    case MembershipField::cohort:
      return "cohort " + cell.value;
    default:
      return "category " + cell.value;
  }
}

// A step already among `steps`: the same kind naming the same ids (a row that names a cohort twice).
bool repeated(const Steps& steps, const Step& step) {
  // Times, status and column are not compared: when two steps name the same ids, the earlier one
  // stands and the later is dropped with its settings. A row with course1 and course3 both BIO, in
  // the same role, gives one enrolment with the times of the one that comes first.
  return std::any_of(steps.begin(), steps.end(), [&](const Step& s) {
    return s.kind == step.kind && s.courseId == step.courseId && s.groupId == step.groupId &&
           s.cohortId == step.cohortId && s.roleId == step.roleId && s.categoryId == step.categoryId;
  });
}

Step stepOf(StepKind kind, std::size_t column) {
  Step step;
  step.kind = kind;
  step.column = column;
  return step;
}

// The enrolment step of course `cell`.
Result<Step> enrolStep(const MembershipCell& cell, const MembershipCells& cells, const IntakeRules& rules,
                       std::int64_t courseId) {
  // The check has asked for this role already; it is worked out again here because only the cells
  // are carried between the two readings.
  const auto role = enrolmentRole(cells, cell.number, rules);
  if (!role) return fail(role.error());
  Step step = stepOf(StepKind::enrol, cell.number);
  step.course = cell.value;
  step.role = role->first;
  step.courseId = courseId;
  step.roleId = role->second;
  const std::string* start = cellValue(cells, MembershipField::enroltimestart, cell.number);
  if (start) step.timeStart = readTimeStart(*start).value_or(0);
  if (const std::string* period = cellValue(cells, MembershipField::enrolperiod, cell.number)) {
    // With a start of 2024-03-01 (1709251200) and 30 days, the end is 1709251200 + 2592000 =
    // 1711843200. A period of 0 leaves the end as the step has it by default.
    const std::int64_t days = wholeNumber(*period).value_or(0);
    // The site takes an end, not a length: one counted from the start, or from now when none is given.
    if (days > 0) step.timeEnd = (start ? step.timeStart : rules.now) + days * kDay;
  }
  if (const std::string* status = cellValue(cells, MembershipField::enrolstatus, cell.number)) {
    step.suspended = *status == "1";
  }
  return step;
}

}  // namespace

std::optional<std::string> addRoleMapping(std::string_view entry, RoleMapping& mapping) {
  // Only the first equals sign parts the entry; a second one falls into the id, which is then
  // refused as no number.
  const std::size_t equals = entry.find('=');
  if (equals == std::string_view::npos) return "NAME=ID is the role's short name and its id on the site";
  const std::string name(trimSpace(entry.substr(0, equals)));
  const std::string_view idText = trimSpace(entry.substr(equals + 1));
  if (name.empty()) return "the role's short name is empty";
  // roleId reads a number as an id before it looks in the mapping, so a name of digits could be
  // mapped and yet not be found.
  if (wholeNumber(name)) return "the role's short name " + name + " is a number, which a role cell gives as an id";
  const std::optional<std::int64_t> id = positiveId(idText);
  if (!id) return "the id of " + name + " is " + std::string(idText) + ", not a whole number above zero";
  // The same name with the same id again is accepted; with another id the first mapping stays and
  // the entry is a fault, so the outcome does not depend on which came last.
  const auto [at, added] = mapping.ids.emplace(name, *id);
  if (!added && at->second != *id) {
    return "the role " + name + " is mapped to " + std::to_string(at->second) + " and to " + std::to_string(*id);
  }
  return std::nullopt;
}

// Goes on after a faulty line, so that one reading tells every fault. The good lines are in the
// mapping even when faults are returned, so a caller must look at the faults before using it.
std::vector<MappingFault> readRoleMapping(std::string_view text, RoleMapping& mapping) {
  std::vector<MappingFault> faults;
  std::size_t number = 0;
  while (!text.empty()) {
    // The last line may lack its line feed: `find` then gives npos, which is cut to the length
    // here, and the step past the line feed below is held within the text as well.
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = trimSpace(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    // Blank lines and comments are counted too, so that a fault's number is the one an editor
    // shows.
    ++number;
    if (line.empty() || line.starts_with('#')) continue;
    if (std::optional<std::string> fault = addRoleMapping(line, mapping)) faults.push_back({number, std::move(*fault)});
  }
  return faults;
}

std::optional<std::int64_t> roleId(std::string_view words, const RoleMapping& mapping) {
  // A number above zero is the id itself, whether or not the mapping holds it. "0" goes on to the
  // mapping, where addRoleMapping lets no name of digits in.
  if (const std::optional<std::int64_t> id = positiveId(words)) return id;
  const auto at = mapping.ids.find(words);
  if (at == mapping.ids.end()) return std::nullopt;
  return at->second;
}

std::optional<std::int64_t> readTimeStart(std::string_view cell) {
  // Digits alone are always seconds, so a date needs its dashes: "20240301" is a moment in 1970,
  // not the first of March 2024.
  if (const std::optional<std::int64_t> seconds = wholeNumber(cell)) return seconds;
  // YYYY-MM-DD, a day of the calendar.
  if (cell.size() != 10 || cell[4] != '-' || cell[7] != '-') return std::nullopt;
  // Each part goes through wholeNumber, so a sign or a blank inside the ten characters is refused:
  // "2024-+3-01" is no date.
  const std::optional<std::int64_t> year = wholeNumber(cell.substr(0, 4));
  const std::optional<std::int64_t> month = wholeNumber(cell.substr(5, 2));
  const std::optional<std::int64_t> day = wholeNumber(cell.substr(8, 2));
  if (!year || !month || !day || *year < 1970 || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is known to be 1 to 12 by now, as the index needs. 2024-02-29 passes with 28 + 1
  // days, and 2023-02-29 is refused.
  const std::int64_t longest = kDays[*month - 1] + (*month == 2 && leapYear(*year) ? 1 : 0);
  if (*day > longest) return std::nullopt;
  // The start of the day in UTC: 2024-03-01 is day 19783, so 19783 * 86400 = 1709251200.
  return daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * kDay;
}

// The function returned holds both arguments by reference: `rules` and `names` must outlive it,
// and `names` is filled while the file is checked, so it is whole only after the last row.
MembershipCheck membershipCheck(const IntakeRules& rules, IntakeNames& names) {
  return [&rules, &names](std::size_t row, const MembershipCells& cells, std::vector<RowFault>& faults) {
    // `faults` may already hold other faults of the row, so a growth in its size, not its being
    // empty, tells whether the membership cells passed.
    const std::size_t before = faults.size();
    checkEnrolmentCells(row, cells, rules, faults);
    checkRoleCells(row, cells, rules, faults);
    if (faults.size() == before) collectNames(row, cells, names, faults);
  };
}

std::unique_ptr<IntakeSite> siteIntake(const SiteSettings& site, SiteCalls& calls, std::size_t jobs,
                                       std::shared_ptr<const SecretMasks> masks, std::shared_ptr<RunEndpoint> endpoint,
                                       std::function<bool()> stopping) {
  return std::make_unique<SiteIntake>(site, calls, jobs, std::move(masks), std::move(endpoint), std::move(stopping));
}

// Looks everything up before it makes anything. Courses come first because the groups are asked by
// course id. An error means the lookups themselves failed; names the site lacks are inside the
// resolution returned, so the caller must ask it whether it is complete.
Result<Resolution> resolveNames(const IntakeNames& names, const IntakeRules& rules, IntakeSite& site) {
  Resolution resolution;
  ToMake toMake;
  if (Result<void> done = resolveCourses(names, site, resolution); !done) return std::unexpected(done.error());
  if (Result<void> done = resolveGroups(names, rules, site, resolution, toMake); !done) {
    return std::unexpected(done.error());
  }
  if (Result<void> done = resolveCohorts(names, rules, site, resolution, toMake); !done) {
    return std::unexpected(done.error());
  }
  if (Result<void> done = resolveCategories(names, site, resolution); !done) return std::unexpected(done.error());
  // A name that can be neither found nor made ends the work here, before the first creation, so
  // that a file that cannot be sent leaves no new groups or cohorts on the site.
  if (!resolution.complete()) return resolution;
  // From here on a failure to make something is recorded as missing, and the rest is still tried:
  // the resolution can be incomplete even after this point, with some things made.
  for (const auto& [course, groups] : toMake.groups) {
    makeGroups(site, course, resolution.courses.at(course), groups, resolution);
  }
  if (!toMake.cohorts.empty()) makeCohorts(site, toMake.cohorts, resolution);
  return resolution;
}

// Reads the file once more, because the resolution knows names but not rows. Every cell that names
// something unresolved is told, so a course missing from 300 rows gives 300 faults; the result is
// the number of cells told, 0 when all resolved.
Result<std::size_t> reportUnresolved(const AccountsInput& input, const CheckReport& checked,
                                     const Resolution& resolution, const std::function<void(const RowFault&)>& fault) {
  std::size_t told = 0;
  Result<void> read = readAccounts(input, checked, [&](std::size_t row, AccountDetails&, MembershipCells& cells) {
    for (const MembershipCell& cell : cells) {
      if (std::optional<std::string> why = unresolvedReason(cell, cells, resolution)) {
        fault(RowFault{row, columnText(cell) + ": " + cellWords(cell) + ": " + *why});
        ++told;
      }
    }
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return told;
}

// Works a row's steps out from its cells alone, without asking the site. The first cell that
// cannot be turned into a step fails the whole row, so it is not granted in part; the reason has
// no row number, which makeStepSource adds.
Result<Steps> rowSteps(const MembershipCells& cells, const IntakeRules& rules, const Resolution& resolution) {
  Steps steps;
  const auto add = [&](Step step) {
    // A row may name the same thing in two columns, course1 and course2 for example; the site is
    // asked for it once.
    if (!repeated(steps, step)) steps.push_back(std::move(step));
  };
  const auto unresolved = [&](const MembershipCell& cell) {
    return fail(columnText(cell) + ": " + cellWords(cell) + " was not resolved to the site's id");
  };
  // Enrolments first: the site takes into a group only users enrolled in its course.
  for (const MembershipField field : {MembershipField::course, MembershipField::group, MembershipField::cohort,
                                      MembershipField::sysrole, MembershipField::category}) {
    for (const MembershipCell& cell : cells) {
      if (cell.field != field) continue;
      if (field == MembershipField::course) {
        const auto course = resolution.courses.find(cell.value);
        if (course == resolution.courses.end()) return unresolved(cell);
        Result<Step> step = enrolStep(cell, cells, rules, course->second);
        if (!step) return std::unexpected(step.error());
        add(std::move(*step));
      } else if (field == MembershipField::group) {
        // The check refused any group cell without its course, so the pointer is not null here.
        const std::string& course = *cellValue(cells, MembershipField::course, cell.number);
        const auto group = resolution.groups.find(std::pair{course, cell.value});
        if (group == resolution.groups.end()) return unresolved(cell);
        Step step = stepOf(StepKind::group, cell.number);
        step.course = course;
        step.group = cell.value;
        // This lookup cannot miss when the group was found: resolveGroups records groups only for
        // courses that resolved.
        step.courseId = resolution.courses.at(course);
        step.groupId = group->second;
        add(std::move(step));
      } else if (field == MembershipField::cohort) {
        const auto cohort = resolution.cohorts.find(cell.value);
        if (cohort == resolution.cohorts.end()) return unresolved(cell);
        Step step = stepOf(StepKind::cohort, cell.number);
        step.cohort = cell.value;
        step.cohortId = cohort->second;
        add(std::move(step));
      } else if (field == MembershipField::sysrole) {
        const std::optional<std::int64_t> id = roleId(cell.value, rules.roles);
        if (!id) return fail(columnText(cell) + ": the role " + cell.value + " is not mapped to an id");
        Step step = stepOf(StepKind::role, cell.number);
        step.role = cell.value;
        step.roleId = *id;
        add(std::move(step));
      } else {
        const auto category = resolution.categories.find(cell.value);
        if (category == resolution.categories.end()) return unresolved(cell);
        // The step is built from the category's cell and takes its role from the categoryrole of
        // the same number, which is why the outer loop does not visit categoryrole.
        const std::string* role = cellValue(cells, MembershipField::categoryrole, cell.number);
        const std::optional<std::int64_t> id = role ? roleId(*role, rules.roles) : std::nullopt;
        if (!id) return fail(columnText(cell) + ": its role is not mapped to an id");
        Step step = stepOf(StepKind::role, cell.number);
        step.role = *role;
        step.roleId = *id;
        step.categoryId = category->second;
        add(std::move(step));
      }
    }
  }
  return steps;
}

// Gives a function that reads the checked file and hands each row's steps to its sink. `input` and
// `checked` are held by reference and must outlive it; the rules and the resolution are moved in
// and kept.
StepSource makeStepSource(const AccountsInput& input, const CheckReport& checked, IntakeRules rules,
                          Resolution resolution) {
  // Shared, so that copies of the returned function use one resolution instead of each copying all
  // its names.
  const auto held = std::make_shared<const std::pair<IntakeRules, Resolution>>(std::move(rules), std::move(resolution));
  return [&input, &checked, held](const StepSink& sink) -> Result<void> {
    // Stopping the reading is no error to readAccounts, whether a row failed or the sink had
    // enough. This keeps the row's failure apart, so that it is returned while a sink that stops
    // gives success.
    std::optional<Failure> fault;
    Result<void> read =
        readAccounts(input, checked, [&](std::size_t row, AccountDetails& account, MembershipCells& cells) {
          if (cells.empty()) return true;
          Result<Steps> steps = rowSteps(cells, held->first, held->second);
          if (!steps) {
            fault = Failure{"row " + std::to_string(row) + ": " + steps.error().text, {}};
            return false;
          }
          // A row without steps is passed over without calling the sink; otherwise the sink's
          // answer decides whether the reading goes on.
          return steps->empty() || sink(row, account.username, *steps);
        });
    if (!read) return read;
    if (fault) return std::unexpected(*fault);
    return {};
  };
}
