#pragma once
// What a run knows of an account of its file: one vocabulary for the journal, the JSON lines and the
// summary.

#include "site/batch.h"

#include <string_view>

enum class Standing {
  created,  // the site confirmed it in this run (or a lookup found it after its reply was lost)
  skipped,  // an earlier run of this journal created it, or found it: not sent
  exists,   // the site held it before this run's call of it (last term's account, run again): not created
  updated,  // the site held it, and took this run's update of it (or the suspension of one an earlier run created)
  refused,  // the site refused it, or it never reached the site: it does not exist
  unknown,  // its call left and no outcome is known: the site may have created it; never sent again blindly
};

// The word for `standing` wherever it is written: "created", "skipped", "exists", "updated",
// "refused", "unknown".
std::string_view standingName(Standing standing);

// The standing a call's outcome gives an account.
Standing standingOf(Outcome outcome);

// What a run knows of one step of an account (an enrolment, a group or cohort membership, a role):
// one vocabulary for the journal, the JSON lines and the summary.
enum class StepStanding {
  done,     // the site holds it: made in this run, or journalled done by an earlier one
  refused,  // the site refused it: it does not hold it, and the next run sends it again
  unknown,  // its call left and no outcome is known; the next run sends it again (the site answers the same)
  notSent,  // nothing of it reached the site: its account is not on the site, or the run stopped first
};

// The word for `standing`: "done", "refused", "unknown", "not sent".
std::string_view stepStandingName(StepStanding standing);
