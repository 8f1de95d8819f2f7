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
