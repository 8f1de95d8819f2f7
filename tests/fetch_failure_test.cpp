/*
 * Checks how a failed fetch is worded for the operator, with no network involved: each test builds
 * a FetchError by hand, turns it into a Failure and compares the result with the exact wording
 * expected. The table test and the signal test go through createFailure. The downgrade test calls
 * fetchFailure, whose extra flag changes the advice given. Fault, reach and the few fields that
 * belong to a fault are the whole input, so a row shows which of them its wording depends on.
 */
#include "site/fetch_failure.h"

#include "cli/input_names.h"
#include "site/hints.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using Hints = std::vector<std::string>;

// Sets only what every case needs. The other fields keep FetchError's defaults, so a test fills in
// just those its fault's wording uses.
FetchError error(FetchFault fault, Reach reach) {
  FetchError e;
  e.fault = fault;
  e.reach = reach;
  return e;
}

// Each way a fetch fails is worded for the operator with its likely cause and what it means for the
// account, from what the fetch reported and never from the client's text.
TEST(FetchFailure, WordsEachFaultWithItsCauseAndItsOutcome) {
  // `hints` is compared as a whole vector, so number and order count: the likely cause comes
  // first, then what the reach means for the account. `name` serves only to label a failing row.
  struct Case {
    std::string name;
    FetchError error;
    std::string text;
    Hints hints;
  };
  FetchError connect = error(FetchFault::connectLimit, Reach::neverSent);
  // Whole seconds are worded as seconds, so 8000 ms must read "8 s", while the 250 ms below stays
  // "250 ms".
  connect.limit = milliseconds(8000);
  FetchError tls = error(FetchFault::tlsLimit, Reach::neverSent);
  tls.limit = milliseconds(250);
  FetchError total = error(FetchFault::totalLimit, Reach::mayHaveReached);
  total.limit = milliseconds(16000);
  // The client's text is quoted in brackets after the message; the hint's "16 s" comes from
  // `limit`.
  total.clientText = "Operation timed out after 16000 milliseconds with 3 out of 10 bytes received";
  // Has the same reach as the overall time-out but expects kAnsweredNotRead in place of
  // kReplyLost, so the second hint does not follow from reach alone.
  FetchError gated = error(FetchFault::gated, Reach::mayHaveReached);
  gated.contentType = "image/png";
  FetchError large = error(FetchFault::tooLarge, Reach::mayHaveReached);
  // 64 << 20 is 67108864 bytes, which the message must give as 64 MiB.
  large.byteLimit = std::size_t{64} << 20;
  FetchError other = error(FetchFault::otherHost, Reach::onlyRedirects);
  other.refusedTarget = "https://127.0.0.1:9443/";
  FetchError refused = error(FetchFault::refused, Reach::neverSent);
  refused.clientText = "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server";
  FetchError processOut = error(FetchFault::outOfDescriptors, Reach::neverSent);
  processOut.systemError = EMFILE;
  // The same client text as `refused`, on purpose: only the fault and errno differ, so wording
  // taken from the text would blame the site.
  processOut.clientText = refused.clientText;
  FetchError systemOut = processOut;
  // EMFILE is the process's own limit and ENFILE the whole system's. The errno picks the message;
  // both share one hint.
  systemOut.systemError = ENFILE;
  FetchError badRedirect = error(FetchFault::malformedUrl, Reach::onlyRedirects);
  // One redirect was already followed, so the unreadable URL is the site's and not the operator's
  // base URL. With no client text set, the expected message is empty.
  badRedirect.redirects = 1;
  // Coding faults show up only once a reply has arrived, hence the fixed reach. The name is quoted
  // in the message, and a long one is shortened: 100 characters become the first 60 and "...".
  const auto coded = [](FetchFault fault, std::string coding) {
    FetchError e = error(fault, Reach::mayHaveReached);
    e.coding = std::move(coding);
    return e;
  };
  const Case cases[] = {
      {"connect", connect, "Connect time-out: no connection to the site within 8 s",
       Hints{std::string(hint::kNothingAnswered), std::string(hint::kNeverSent)}},
      {"tls", tls, "TLS handshake time-out: the site did not complete the TLS handshake within 250 ms",
       Hints{std::string(hint::kHandshakeNeverDone), std::string(hint::kNeverSent)}},
      {"total", total, "Overall time-out: the exchange did not finish within 16 s (" + total.clientText + ")",
       Hints{"The site did not finish its answer within 16 s.", std::string(hint::kReplyLost)}},
      {"gated", gated, std::string(kIgnoredNonText) + "image/png",
       Hints{std::string(hint::kNonText), std::string(hint::kAnsweredNotRead)}},
      {"too large", large, "The reply is larger than 64 MiB: the fetch stopped there",
       Hints{std::string(hint::kTooLarge), std::string(hint::kReplyLost)}},
      {"other host", other,
       "Refused a redirect to another host (https://127.0.0.1:9443/): the request is sent to the site's own address "
       "only",
       Hints{"The site sends its requests on to https://127.0.0.1:9443/: that is its own address (for Moodle, its "
             "wwwroot). Give it as the base URL.",
             std::string(hint::kOnlyRedirects)}},
      {"refused", refused, refused.clientText, Hints{std::string(hint::kRefused), std::string(hint::kNeverSent)}},
      // libcurl says "Couldn't connect to server" when socket() fails: the site is not to blame.
      {"process out of descriptors", processOut, std::string(kProcessDescriptorsOut),
       Hints{std::string(hint::kDescriptorsOut), std::string(hint::kNeverSent)}},
      {"machine out of descriptors", systemOut, std::string(kSystemDescriptorsOut),
       Hints{std::string(hint::kDescriptorsOut), std::string(hint::kNeverSent)}},
      {"bad redirect", badRedirect, "",
       Hints{std::string(hint::kMalformedRedirect), std::string(hint::kOnlyRedirects)}},
      {"coding cut", coded(FetchFault::codingCut, "gzip"), "The reply was cut: its gzip stream stops short of its end",
       Hints{std::string(hint::kCodingCut), std::string(hint::kReplyLost)}},
      {"past the coding's end", coded(FetchFault::codingPastEnd, "deflate"),
       "The reply goes on after the end of its deflate stream",
       Hints{std::string(hint::kCodingPastEnd), std::string(hint::kReplyLost)}},
      {"not its coding", coded(FetchFault::codingCorrupt, "gzip"), "The reply's body is not valid gzip",
       Hints{std::string(hint::kCodingCorrupt), std::string(hint::kReplyLost)}},
      {"coding not offered", coded(FetchFault::codingNotOffered, "br"),
       "The reply is compressed as \"br\", which the request did not offer (Accept-Encoding: gzip, deflate)",
       Hints{std::string(hint::kCodingNotOffered), std::string(hint::kReplyLost)}},
      {"a long coding not offered", coded(FetchFault::codingNotOffered, std::string(100, 'x')),
       "The reply is compressed as \"" + std::string(60, 'x') +
           "...\", which the request did not offer (Accept-Encoding: gzip, deflate)",
       Hints{std::string(hint::kCodingNotOffered), std::string(hint::kReplyLost)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Failure failure = createFailure(c.error, kCommandLineNames);
    EXPECT_EQ(failure.text, c.text);
    EXPECT_EQ(failure.hints, c.hints);
  }
}

// A refused downgrade sent nothing in the clear, unless the base URL was plain http to begin with.
TEST(FetchFailure, SaysWhatWentInTheClearBeforeARefusedDowngrade) {
  FetchError downgrade = error(FetchFault::downgrade, Reach::onlyRedirects);
  downgrade.refusedTarget = "http://127.0.0.1:8080/";
  // Only the flag differs between the two calls. `at(0)` throws on an empty list, so a missing
  // hint fails the test instead of reading out of bounds.
  EXPECT_EQ(fetchFailure(downgrade, kCommandLineNames, false).hints.at(0), hint::kDowngrade);
  EXPECT_EQ(fetchFailure(downgrade, kCommandLineNames, true).hints.at(0), hint::kDowngradeAfterPlain);
}

TEST(FetchFailure, NamesTheSignalThatStoppedTheRun) {
  FetchError interrupted = error(FetchFault::interrupted, Reach::mayHaveReached);
  interrupted.signal = SIGTERM;
  const Failure failure = createFailure(interrupted, kCommandLineNames);
  EXPECT_EQ(failure.text, "Interrupted by SIGTERM");
  // Unlike the table's rows, an interruption has no cause to explain, so the hint about the lost
  // reply stands alone.
  EXPECT_EQ(failure.hints, Hints{std::string(hint::kReplyLost)});
}

}  // namespace
