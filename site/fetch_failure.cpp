/*
 * Turns the fault recorded by a failed fetch into one line saying what went wrong, plus hints on
 * the likely cause. A single switch over the fault drives it: some cases return a finished
 * failure, others fill in text and hints and break, and the rest fall to a default that takes its
 * hint from a second switch. For calls that create accounts, a wrapper runs the same translation
 * and then appends what the failure means for those accounts. No state is kept between calls;
 * everything comes from the error and the arguments.
 */
#include "site/fetch_failure.h"

#include "site/hints.h"
#include "site/http/decoding.h"
#include "util/duration_text.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <string_view>

namespace {

using std::chrono::milliseconds;

// Whole multiples of a MiB are shown in MiB and anything else in exact bytes, so the figure is
// never rounded: 67108864 gives "64 MiB", 1500000 gives "1500000 bytes".
std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// The site's own words, cut to a length that fits the line.
std::string shortened(std::string_view text) {
  // Counted in bytes, without the dots: a text of 60 bytes passes unchanged, while one of 100
  // becomes its first 60 plus "...", 63 in all.
  constexpr std::size_t kLongest = 60;
  if (text.size() <= kLongest) return std::string(text);
  return std::string(text.substr(0, kLongest)) + "...";
}

std::string signalName(int signal) {
  if (signal == SIGINT) return "SIGINT";
  if (signal == SIGTERM) return "SIGTERM";
  if (signal == SIGHUP) return "SIGHUP";
  // Any other signal is given by its number, so the text always says which one it was.
  return "signal " + std::to_string(signal);
}

// The likely cause of a failure the HTTP client reported; empty when there is nothing to add.
std::string causeHint(const FetchError& error, const InputNames& names) {
  // Reached only from the default branch of fetchFailure. A fault that has its own case there
  // never gets here, so a hint added here for such a fault would not be shown.
  switch (error.fault) {
    case FetchFault::certificateExpired:
      return std::string(hint::kCertificateExpired);
    case FetchFault::certificateNotYetValid:
      return std::string(hint::kCertificateNotYetValid);
    case FetchFault::certificateOtherHost:
      return std::string(hint::kCertificateOtherHost);
    case FetchFault::certificateUntrusted:
      return hint::certificateUntrusted(names);
    case FetchFault::badTrustStore:
      return hint::badTrustStore(names);
    case FetchFault::handshakeFailed:
      return std::string(hint::kHandshakeFailed);
    case FetchFault::refused:
      return std::string(hint::kRefused);
    case FetchFault::unresolved:
      return std::string(hint::kUnresolved);
    case FetchFault::redirectLoop:
      return std::string(hint::kRedirectLoop);
    case FetchFault::unsupportedProtocol:
      return std::string(hint::kOnlyHttp);
    case FetchFault::malformedUrl:
      // With at least one redirect followed, the bad address came from the site and not from the
      // operator, so the hint must not blame the URL that was given.
      return std::string(error.redirects > 0 ? hint::kMalformedRedirect : hint::kMalformedUrl);
    case FetchFault::totalLimit:
      return "The site did not finish its answer within " + limitText(error.limit) + ".";
    case FetchFault::connectionBroke:
      return std::string(hint::kConnectionBroke);
    case FetchFault::malformedReply:
      return std::string(hint::kNotHttp);
    default:
      // An empty string tells fetchFailure to add no hint, which leaves the client's own text to
      // stand alone.
      return {};
  }
}

}  // namespace

std::string_view outcomeHint(Reach reach) {
  switch (reach) {
    case Reach::mayHaveReached:
      return hint::kReplyLost;
    case Reach::onlyRedirects:
      return hint::kOnlyRedirects;
    case Reach::neverSent:
      // Leaves the switch for the return below it, which also gives a value outside the
      // enumerators a defined result.
      break;
  }
  return hint::kNeverSent;
}

namespace {

// Failure texts of the three time limits; `limit` is the limit that ran out.
std::string connectTimeoutText(milliseconds limit) {
  return "Connect time-out: no connection to the site within " + limitText(limit);
}

std::string tlsTimeoutText(milliseconds limit) {
  return "TLS handshake time-out: the site did not complete the TLS handshake within " + limitText(limit);
}

std::string totalTimeoutText(milliseconds limit, std::string_view clientText) {
  // The client's own words go in brackets after the limit, so the detail it reported is kept
  // beside the plain statement.
  return "Overall time-out: the exchange did not finish within " + limitText(limit) + " (" + std::string(clientText) +
         ")";
}

// A reply whose content coding could not be undone: the body is no text, and the site may have acted.
Failure codingFailure(const FetchError& error) {
  // fetchFailure sends four coding faults here; the three named cases leave codingNotOffered for
  // the default. A further fault routed here without its own case would be reported as a coding
  // that was not offered.
  switch (error.fault) {
    case FetchFault::codingCut:
      return Failure{"The reply was cut: its " + error.coding + " stream stops short of its end",
                     {std::string(hint::kCodingCut)}};
    case FetchFault::codingPastEnd:
      return Failure{"The reply goes on after the end of its " + error.coding + " stream",
                     {std::string(hint::kCodingPastEnd)}};
    case FetchFault::codingCorrupt:
      return Failure{"The reply's body is not valid " + error.coding, {std::string(hint::kCodingCorrupt)}};
    default:
      // The coding's name is cut to length here because it can be any text the reply carried.
      return Failure{"The reply is compressed as \"" + shortened(error.coding) +
                         "\", which the request did not offer (Accept-Encoding: " + kOfferedCodings + ")",
                     {std::string(hint::kCodingNotOffered)}};
  }
}

}  // namespace

Failure fetchFailure(const FetchError& error, const InputNames& names, bool plainBase) {
  Failure failure;
  // Cases that return build the whole failure themselves; those that break share the return at the
  // end. A fault without a case here lands in the default.
  switch (error.fault) {
    case FetchFault::setup:
      return Failure{"HTTP client set-up failed: " + error.clientText, {}};
    case FetchFault::gated:
      // The gate reads the reply's headers: the site received the call and answered it.
      return Failure{std::string(kIgnoredNonText) + error.contentType,
                     {std::string(hint::kNonText), std::string(hint::kAnsweredNotRead)}};
    case FetchFault::connectLimit:
      failure.text = connectTimeoutText(error.limit);
      failure.hints.emplace_back(hint::kNothingAnswered);
      break;
    case FetchFault::tlsLimit:
      failure.text = tlsTimeoutText(error.limit);
      failure.hints.emplace_back(hint::kHandshakeNeverDone);
      break;
    case FetchFault::tooLarge:
      failure.text = "The reply is larger than " + sizeText(error.byteLimit) + ": the fetch stopped there";
      failure.hints.emplace_back(hint::kTooLarge);
      break;
    case FetchFault::otherHost:
      // The refused target appears in both the text and the hint, since the hint proposes that
      // address as the new base URL.
      failure.text = "Refused a redirect to another host (" + error.refusedTarget +
                     "): the request is sent to the site's own address only";
      failure.hints.push_back("The site sends its requests on to " + error.refusedTarget +
                              ": that is its own address (for Moodle, its wwwroot). Give it as the base URL.");
      break;
    case FetchFault::downgrade:
      failure.text = "Refused a redirect from https to plain http (" + error.refusedTarget +
                     "): it would have sent the request in the clear";
      // With a plain http base the first request already went in the clear, as in http to https
      // and back to http, so that case needs a different hint from a base that was https.
      failure.hints.emplace_back(plainBase ? hint::kDowngradeAfterPlain : hint::kDowngrade);
      break;
    case FetchFault::headersTooLarge:
      failure.text =
          error.byteLimit == 0
              ? std::string(
                    "The reply holds a header line longer than the HTTP client accepts: the fetch "
                    "stopped there")
              : "The reply's headers are larger than " + sizeText(error.byteLimit) + ": the fetch stopped there";
      failure.hints.emplace_back(hint::kHeadersTooLarge);
      break;
    case FetchFault::unreadableRedirect:
      failure.text =
          "Refused a redirect whose target cannot be read: the request is sent to the site's own address only";
      failure.hints.emplace_back(hint::kMalformedRedirect);
      break;
    case FetchFault::interrupted:
      // No hint is added for an interruption or for running out of memory; createFailure still
      // appends the outcome for the accounts.
      failure.text = "Interrupted by " + signalName(error.signal);
      break;
    case FetchFault::outOfMemory:
      failure.text = "Out of memory while reading the reply";
      break;
    case FetchFault::codingCut:
    case FetchFault::codingPastEnd:
    case FetchFault::codingCorrupt:
    case FetchFault::codingNotOffered:
      return codingFailure(error);
    case FetchFault::outOfDescriptors:
      // ENFILE means the table of the whole machine is full; any other error number is reported as
      // this process's own limit.
      failure.text = std::string(error.systemError == ENFILE ? kSystemDescriptorsOut : kProcessDescriptorsOut);
      failure.hints.emplace_back(hint::kDescriptorsOut);
      break;
    default: {
      // Only the overall time limit gets a composed text here; the other faults show the client's
      // text as it is. The cause is then looked up separately, and pushed only when there is one.
      failure.text =
          error.fault == FetchFault::totalLimit ? totalTimeoutText(error.limit, error.clientText) : error.clientText;
      std::string cause = causeHint(error, names);
      if (!cause.empty()) failure.hints.push_back(std::move(cause));
      break;
    }
  }
  return failure;
}

Failure createFailure(const FetchError& error, const InputNames& names, bool plainBase) {
  Failure failure = fetchFailure(error, names, plainBase);
  // A client that could not be set up sent nothing, and a gated reply already says the site answered.
  if (error.fault != FetchFault::setup && error.fault != FetchFault::gated) {
    // Appended after the hints on the cause, so the fate of the accounts is read last. A connect
    // time-out with neverSent, for example, gives kNothingAnswered and then kNeverSent.
    failure.hints.emplace_back(outcomeHint(error.reach));
  }
  return failure;
}
