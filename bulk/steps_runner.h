#pragma once
// The second phase of a run of an intake file: the steps of each row whose account the site holds
// (its enrolments, group and cohort memberships, roles), many accounts' entries per call, a few calls
// in flight, each call journalled before it leaves and each step's outcome after, so that a run
// stopped at any moment leaves the next one sending only the steps not journalled done.

#include "bulk/ledger.h"
#include "bulk/runner.h"
#include "bulk/steps.h"

#include <cstddef>
#include <string>

// Entries per call of each kind. Measured on 4.5 and 5.0 (fresh connections): a call costs some 40 to
// 60 ms of its own, then about 14 ms an enrolment, 10 to 14 a group member, 6 a role and 3 a cohort
// member. At 50 entries (100 cohort members) the call's own cost is under a tenth of an enrolment
// call's time and about a sixth of a cohort call's, while a refused entry, found by halving, costs
// its call's entries sent about twice over; calls stay far below the form fields a site takes.
inline constexpr std::size_t kEnrolmentsPerCall = 50;
inline constexpr std::size_t kGroupMembersPerCall = 50;
inline constexpr std::size_t kCohortMembersPerCall = 100;
inline constexpr std::size_t kRolesPerCall = 50;

struct StepsOptions {
  std::size_t jobs = 4;  // calls in flight
  // Entries per call, the same for every kind; 0: each kind's own size (above).
  std::size_t perCall = 0;
};

// The step's key in the journal: what it names by the site's ids ("enrol:COURSE:ROLE",
// "group:GROUP", "cohort:COHORT", "role:ROLE:CATEGORY", the category 0 for the system), so that the
// same step of the same account has the same key in every run.
std::string stepKey(const Step& step);

// Sends the steps `source` gives of the rows whose account the journal holds with an id (created,
// found, updated or skipped in the run's first phase), and shows each such account's steps once they
// are settled; the steps of other rows are counted not sent. Steps journalled done by an earlier run
// are not sent again; those journalled sending, unknown or refused are. A fault that stops the run is
// left in `parts.stop`; a run already stopping sends nothing.
void runSteps(const RunnerParts& parts, const StepsOptions& options, const StepSource& source);
