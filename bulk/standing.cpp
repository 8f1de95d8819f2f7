/*
 * Turns outcomes into standings and standings into their fixed words, by pure switches that hold
 * no state and can be called from any thread.
 */
#include "bulk/standing.h"

std::string_view standingName(Standing standing) {
  switch (standing) {
    case Standing::created:
      return "created";
    case Standing::skipped:
      return "skipped";
    case Standing::exists:
      return "exists";
    case Standing::updated:
      return "updated";
    case Standing::refused:
      return "refused";
    case Standing::unknown:
      break;
  }
  // Reached by unknown and by a value outside the enumerators, so a bad cast still reads as the
  // cautious word.
  return "unknown";
}

// No outcome gives skipped: that standing has to come from the caller. For example, found becomes
// exists, which standingName writes as "exists".
Standing standingOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::created:
      return Standing::created;
    case Outcome::refused:
      return Standing::refused;
    case Outcome::found:
      return Standing::exists;
    case Outcome::updated:
      return Standing::updated;
    case Outcome::unknown:
      break;
  }
  return Standing::unknown;
}

std::string_view stepStandingName(StepStanding standing) {
  switch (standing) {
    case StepStanding::done:
      return "done";
    case StepStanding::refused:
      return "refused";
    // The one word here with a space in it.
    case StepStanding::notSent:
      return "not sent";
    case StepStanding::unknown:
      break;
  }
  return "unknown";
}
