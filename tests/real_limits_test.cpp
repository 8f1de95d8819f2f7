// The program's time limits at their real length, through the built program.
#include "site/hints.h"
#include "tests/harness.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Env kEnv{{"MOODLE_TOKEN", StandinSite::kToken}};
const std::string kNeverSent = "hint: " + std::string(hint::kNeverSent);

void expectEndedWithin(const ProcessResult& run, milliseconds from, milliseconds to) {
  EXPECT_GE(run.elapsed, from);
  EXPECT_LT(run.elapsed, to);
  EXPECT_EQ(run.err.find(StandinSite::kToken), std::string::npos) << run.err;
}

TEST(RealLimits, ConnectingEndsAfterEightSeconds) {
  SilentListener listener(SilentListener::Backlog::full);
  const ProcessResult run =
      runMoodle({"--site", "https://127.0.0.1:" + std::to_string(listener.port()), "--email", "d@example.com"}, kEnv);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "\n");
  EXPECT_EQ(firstLine(run.err), "panic: Connect time-out: no connection to the site within 8 s");
  EXPECT_EQ(laterLines(run.err).back(), kNeverSent);
  expectEndedWithin(run, seconds(8), milliseconds(9500));
}

TEST(RealLimits, TheTlsHandshakeEndsEightSecondsAfterTheConnection) {
  SilentListener listener;
  const ProcessResult run =
      runMoodle({"--site", "https://127.0.0.1:" + std::to_string(listener.port()), "--email", "d@example.com"}, kEnv);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "\n");
  EXPECT_EQ(firstLine(run.err),
            "panic: TLS handshake time-out: the site did not complete the TLS handshake within 8 s");
  EXPECT_EQ(laterLines(run.err).back(), kNeverSent);
  expectEndedWithin(run, seconds(8), milliseconds(9500));
}

TEST(RealLimits, ABodyThatTricklesEndsAfterSixteenSeconds) {
  StandinSite site;
  const ProcessResult run = runMoodle({"--site", site.baseUrl() + "trickle/200/", "--email", "d@example.com"}, kEnv);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "\n");
  EXPECT_TRUE(withoutTimings(run.err).starts_with(
      "panic: Overall time-out: the exchange did not finish within 16 s (Operation timed out after N milliseconds"))
      << run.err;
  EXPECT_EQ(laterLines(run.err).back(), "hint: " + std::string(hint::kReplyLost));
  expectEndedWithin(run, seconds(16), milliseconds(17500));
}

}  // namespace
