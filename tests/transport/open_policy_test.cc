/*
 * Tests OpenPolicy, which decides when an endpoint next tries to open its device, and
 * OutcomeOfOpenError, which sorts an open's errno into missing, busy or failed. All times are
 * int64 nanoseconds. AttemptTimes steps a clock by 10 ms, and whenever Due allows it, it records
 * an attempt and reports the outcome through OnAttempt. The tests fix the pause that follows each
 * outcome: failures back off by doubling up to a cap, busy retries every 0.5 s, and missing
 * depends on whether the node is watched. OnNodeChanged and OnClosed restart the schedule.
 */
#include "zentha_schema/transport/open_policy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace zentha_schema::transport {
namespace {

// One millisecond in nanoseconds, the unit every time in these tests uses.
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kS = 1'000 * kMs;

TEST(OutcomeOfOpenError, NamesWhatTheLinkWaitsFor) {
  const struct {
    int error;
    OpenOutcome outcome;
  } kCases[] = {
      {ENOENT, OpenOutcome::kMissing},  {ENOTDIR, OpenOutcome::kMissing},
      {EWOULDBLOCK, OpenOutcome::kBusy}, {EBUSY, OpenOutcome::kBusy},
      {EACCES, OpenOutcome::kFailed},   {ENODEV, OpenOutcome::kFailed},
      {ENXIO, OpenOutcome::kFailed},    {EIO, OpenOutcome::kFailed},
  };
  // Streaming the errno number lets a failing case be told apart.
  for (const auto& c : kCases) EXPECT_EQ(OutcomeOfOpenError(c.error), c.outcome) << c.error;
}

// Drives the policy as an endpoint does, attempting whenever it is due on a
// 10 ms tick, and returns when each attempt was made.
std::vector<int64_t> AttemptTimes(OpenPolicy& policy, OpenOutcome outcome, int64_t from_ns,
                                  int64_t until_ns, bool node_watched) {
  std::vector<int64_t> attempts;
  // Every expected time is a multiple of 10 ms, so attempts land on a tick exactly instead of up
  // to 10 ms late.
  for (int64_t now = from_ns; now < until_ns; now += 10 * kMs) {
    if (!policy.Due(now)) continue;
    // Times are recorded relative to from_ns, so the cases read the same whatever the start.
    attempts.push_back(now - from_ns);
    policy.OnAttempt(outcome, now, node_watched);
  }
  return attempts;
}

TEST(OpenPolicy, PausesGrowOnlyForANodeThatFailsToOpen) {
  // For the failing case the pauses are 0.5, 1, 2, 4, 8 and 16 s, then 30 s twice, where doubling
  // to 32 s would pass the longest pause.
  const struct {
    const char* what;
    OpenOutcome outcome;
    bool node_watched;
    std::vector<int64_t> attempts;
  } kCases[] = {
      {"failing: 0.5 s, doubling", OpenOutcome::kFailed, true,
       {0, 500 * kMs, 1'500 * kMs, 3'500 * kMs, 7'500 * kMs, 15'500 * kMs, 31'500 * kMs,
        61'500 * kMs, 91'500 * kMs}},
      {"busy: every 0.5 s", OpenOutcome::kBusy, true,
       {0, 500 * kMs, 1'000 * kMs, 1'500 * kMs, 2'000 * kMs}},
      {"missing and watched: the watch tells, a look every 5 s besides", OpenOutcome::kMissing,
       true, {0, 5 * kS, 10 * kS}},
      {"missing, nothing watched: every 0.1 s", OpenOutcome::kMissing, false,
       {0, 100 * kMs, 200 * kMs, 300 * kMs, 400 * kMs}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    OpenPolicy policy;
    // The loop stops before the tick 10 ms after the last expected attempt, so the list must match
    // exactly, with no extra attempt in between.
    const int64_t window = c.attempts.back() + 10 * kMs;
    EXPECT_EQ(AttemptTimes(policy, c.outcome, 1'000 * kS, 1'000 * kS + window, c.node_watched),
              c.attempts);
  }
}

TEST(OpenPolicy, TheLongestPauseIsKeptWhileTheNodeKeepsFailing) {
  OpenPolicy policy;
  int64_t now = 50 * kS;
  int64_t pause = 0;
  // Forty doublings go far past any cap, so the last pause must equal the cap exactly.
  for (int i = 0; i < 40; ++i) {
    policy.OnAttempt(OpenOutcome::kFailed, now, true);
    // next_attempt_ns is absolute, so subtracting now gives the pause just chosen.
    pause = policy.next_attempt_ns() - now;
    ASSERT_LE(pause, OpenPolicy::kLongestFailurePauseNs) << "failure " << i;
    now = policy.next_attempt_ns();
  }
  EXPECT_EQ(pause, OpenPolicy::kLongestFailurePauseNs);
}

TEST(OpenPolicy, AChangedNodeIsTriedAtOnceAndItsPausesStartAfresh) {
  OpenPolicy policy;
  int64_t now = 10 * kS;
  for (int i = 0; i < 6; ++i) {
    policy.OnAttempt(OpenOutcome::kFailed, now, true);
    now = policy.next_attempt_ns();
  }
  // Six failures have grown the pause to 16 s (0.5 s doubled five times). A change makes an
  // attempt due at once, even one nanosecond before the old due time.
  policy.OnNodeChanged();
  EXPECT_TRUE(policy.Due(now - 1));
  policy.OnAttempt(OpenOutcome::kFailed, now, true);
  // The failure after a change starts again from the first pause instead of the capped doubling.
  EXPECT_EQ(policy.next_attempt_ns(), now + OpenPolicy::kFirstFailurePauseNs);
}

TEST(OpenPolicy, AClosedDeviceIsTriedAtOnceUnlessItDiedAsSoonAsItOpened) {
  const struct {
    const char* what;
    int64_t open_for_ns;
    int64_t retry_after_ns;
  } kCases[] = {
      {"open for a while: at once", 5 * kS, 0},
      {"open for just the shortest healthy time: at once", OpenPolicy::kShortestHealthyOpenNs, 0},
      {"hung up as soon as it opened: after a pause", 20 * kMs, OpenPolicy::kFirstFailurePauseNs},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    OpenPolicy policy;
    const int64_t opened = 100 * kS;
    policy.OnAttempt(OpenOutcome::kOpened, opened, true);
    policy.OnClosed(opened + c.open_for_ns);
    // The retry time is measured from the close, not from the open. An open of exactly
    // kShortestHealthyOpenNs counts as healthy.
    EXPECT_EQ(policy.next_attempt_ns(), opened + c.open_for_ns + c.retry_after_ns);
  }
}

TEST(OpenPolicy, ADeviceThatKeepsDyingAtOnceIsReopenedLessAndLessOften) {
  OpenPolicy policy;
  int64_t now = 7 * kS;
  std::vector<int64_t> pauses;
  // Each open lasts 1 ms, too short to be healthy, so each close backs off like a failure: 0.5, 1,
  // 2, then 4 s.
  for (int i = 0; i < 4; ++i) {
    policy.OnAttempt(OpenOutcome::kOpened, now, true);
    policy.OnClosed(now + kMs);
    pauses.push_back(policy.next_attempt_ns() - (now + kMs));
    now = policy.next_attempt_ns();
  }
  EXPECT_EQ(pauses, (std::vector<int64_t>{500 * kMs, 1 * kS, 2 * kS, 4 * kS}));
  // Once it stays open, its close is an ordinary one, tried at once, and a
  // quick death after that starts the pauses afresh.
  policy.OnAttempt(OpenOutcome::kOpened, now, true);
  // Ten seconds open is longer than the 5 s the previous test already treats as healthy.
  now += 10 * kS;
  policy.OnClosed(now);
  EXPECT_EQ(policy.next_attempt_ns(), now);
  policy.OnAttempt(OpenOutcome::kOpened, now, true);
  policy.OnClosed(now + kMs);
  // After that healthy close, a quick death restarts at the first pause instead of 8 s.
  EXPECT_EQ(policy.next_attempt_ns(), now + kMs + OpenPolicy::kFirstFailurePauseNs);
}

}  // namespace
}  // namespace zentha_schema::transport
