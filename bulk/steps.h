#pragma once
// What an intake file asks for an account beyond the account itself: enrolments in courses, group and
// cohort memberships, and roles, each named by the site's own ids once the file's names are resolved
// (before anything of the file is sent). The steps of an account are sent after the account is on the
// site, and each is journalled before it leaves and after its outcome, as the account is.

#include "site/failure.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

enum class StepKind {
  enrol,   // enrol_manual_enrol_users: the course, the role, the dates and status
  group,   // core_group_add_group_members: the group (of a course the account is enrolled in)
  cohort,  // core_cohort_add_cohort_members: the cohort
  role,    // core_role_assign_roles: a role in the system, or in a category
};

struct Step {
  StepKind kind = StepKind::enrol;
  std::size_t column = 0;  // the N of the file's columns (course1: 1), for faults and the account's line
  // The file's words for what the step names, as the account's line shows them: the course's short
  // name (enrol, group), the group's name, the cohort's idnumber (or id), the role's name (or id).
  std::string course, group, cohort, role;
  std::int64_t courseId = 0;    // enrol, group
  std::int64_t groupId = 0;     // group
  std::int64_t cohortId = 0;    // cohort
  std::int64_t roleId = 0;      // enrol, role
  std::int64_t categoryId = 0;  // role: 0 for the system, else the category it is assigned in
  // enrol: when the enrolment starts and ends (seconds since 1970; 0: not set), and whether it is suspended
  std::int64_t timeStart = 0, timeEnd = 0;
  bool suspended = false;
};

// The steps of one row, in the order they must go: its enrolments before its groups (the site takes
// only users enrolled in the group's course into a group), then its cohorts and roles.
using Steps = std::vector<Step>;

// Gives each row of the checked file that has steps, with its user name and its resolved steps, in
// order, until `row` answers false.
using StepSink = std::function<bool(std::size_t row, std::string_view username, const Steps& steps)>;
using StepSource = std::function<Result<void>(const StepSink& row)>;
