/*
 * Drives a SerialWatchdog through scripted observations and checks the action each tick returns.
 * Each observation is a USB state string, pending output bytes, the reader's accepted byte total,
 * whether the device is open and a time in ms. Scenario tables go through Replay, which answers
 * every non-None action with on_reopen_result so the watchdog's reopen bookkeeping moves as an
 * endpoint would move it. The cases pin down the CONFIGURED edge and its 10 s interval, the stall
 * count, the retry backoff for a closed device, and which action wins when reasons coincide. The
 * other tests call tick directly so they can check consec_retry_failures between ticks.
 */
#include "zentha_schema/transport/serial_watchdog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zentha_schema::transport {
namespace {

using Action = SerialWatchdog::Action;

// Accepted bytes counted from the total at the last reopen must reach this before a stall can
// fire. That is why kProof - 1 never stalls and why the tests use 2 * kProof after a reopen.
constexpr uint64_t kProof = SerialWatchdog::kReaderProofBytes;

// One observation and the action it must produce.
struct Step {
  // State as read from the UDC; an empty string is an unknown reading, which neither makes nor
  // breaks CONFIGURED.
  std::string usb;
  // Output still waiting; a tick with 0 pending restarts the stall count.
  size_t pending;
  // A rise from the previous tick is progress and restarts the stall count.
  uint64_t accepted;
  // A closed device draws ReopenRetry once its interval allows and clears the stall count.
  bool open;
  int64_t now_ms;
  Action want;
};

// name only labels failure messages.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// Feeds the steps to a fresh watchdog. A reopen is reported as succeeded
// exactly when the device is open on the following step, as the endpoint
// would observe it.
void Replay(const Scenario& scenario) {
  SerialWatchdog wd;
  const auto& steps = scenario.steps;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const Action got = wd.tick(s.usb, s.pending, s.accepted, s.open, s.now_ms);
    // Both sides are cast to int so that a mismatch prints as a number.
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(s.want))
        << scenario.name << ", step " << i;
    // The reopen result is taken from the next step's open flag. An action on the last step counts
    // as succeeded, because no later step can show the device closed.
    if (got != Action::None) wd.on_reopen_result(i + 1 == steps.size() || steps[i + 1].open);
  }
}

// Compared case-sensitively: "configured" counts as a different state, so returning to kCfg after
// it is an edge.
const char* const kCfg = "CONFIGURED";

// An edge needs a known state other than CONFIGURED followed by CONFIGURED, and an empty reading
// in between is skipped. Edges closer than 10 s to the last reopen are dropped, not queued. With a
// reopen at 1 000, an edge at 11 000 fires and one at 10 999 does not.
TEST(SerialWatchdog, UsbStateEdges) {
  const Scenario kScenarios[] = {
      {"no known state before CONFIGURED", {{"", 0, 0, true, 0, Action::None},
                                            {kCfg, 0, 0, true, 1, Action::None}}},
      {"other state then CONFIGURED", {{"NOT_ATTACHED", 0, 0, true, 0, Action::None},
                                       {kCfg, 0, 0, true, 1, Action::ReopenEdge}}},
      {"empty reading is skipped", {{"SUSPENDED", 0, 0, true, 0, Action::None},
                                    {"", 0, 0, true, 1, Action::None},
                                    {kCfg, 0, 0, true, 2, Action::ReopenEdge}}},
      {"empty reading does not break CONFIGURED", {{kCfg, 0, 0, true, 0, Action::None},
                                                   {"", 0, 0, true, 1, Action::None},
                                                   {kCfg, 0, 0, true, 2, Action::None}}},
      {"CONFIGURED twice", {{kCfg, 0, 0, true, 0, Action::None},
                            {kCfg, 0, 0, true, 1, Action::None}}},
      {"comparison is case-sensitive", {{kCfg, 0, 0, true, 0, Action::None},
                                        {"configured", 0, 0, true, 1, Action::None},
                                        {kCfg, 0, 0, true, 2, Action::ReopenEdge}}},
      {"edge inside the interval is lost, not deferred",
       {{"NOT_ATTACHED", 0, 0, true, 0, Action::None},
        {kCfg, 0, 0, true, 1'000, Action::ReopenEdge},
        {"SUSPENDED", 0, 0, true, 3'000, Action::None},
        {kCfg, 0, 0, true, 6'000, Action::None},
        {kCfg, 0, 0, true, 20'000, Action::None},
        {kCfg, 0, 0, true, 60'000, Action::None}}},
      {"edge exactly at the interval", {{"NOT_ATTACHED", 0, 0, true, 0, Action::None},
                                        {kCfg, 0, 0, true, 1'000, Action::ReopenEdge},
                                        {"SUSPENDED", 0, 0, true, 5'000, Action::None},
                                        {kCfg, 0, 0, true, 11'000, Action::ReopenEdge}}},
      {"edge one ms short of the interval", {{"NOT_ATTACHED", 0, 0, true, 0, Action::None},
                                             {kCfg, 0, 0, true, 1'000, Action::ReopenEdge},
                                             {"SUSPENDED", 0, 0, true, 5'000, Action::None},
                                             {kCfg, 0, 0, true, 10'999, Action::None}}},
  };
  // Replay builds a fresh watchdog for each scenario, so nothing carries over between them.
  for (const auto& s : kScenarios) Replay(s);
}

// Stall ticks count at most once per kStallTickMs, so steps below that need
// to count are kT apart.
constexpr int64_t kT = SerialWatchdog::kStallTickMs;

// A stall needs the reader proven, output pending, and CONFIGURED on the tick that fires. Ticks
// without progress count only when at least kT has passed since the last counted or progress tick,
// and three counted ticks fire. In the pause scenario the counted ticks are kT, 2 * kT + 1 and 3 *
// kT + 1, so 3 * kT is still too early. A count reached outside CONFIGURED fires on the next
// configured tick. The stall also waits for the 10 s interval after an edge, as at 11 000.
TEST(SerialWatchdog, StallNeedsProvenReaderPendingOutputAndConfiguredHost) {
  const Scenario kScenarios[] = {
      {"third counted tick without progress is a stall",
       {{kCfg, 0, kProof, true, 0, Action::None},
        {kCfg, 100, kProof, true, kT, Action::None},
        {kCfg, 100, kProof, true, 2 * kT, Action::None},
        {kCfg, 100, kProof, true, 3 * kT, Action::ReopenStalled}}},
      {"ticks closer than kStallTickMs count once: a brief pause is no stall",
       {{kCfg, 0, kProof, true, 0, Action::None},
        {kCfg, 100, kProof, true, 1, Action::None},
        {kCfg, 100, kProof, true, 2, Action::None},
        {kCfg, 100, kProof, true, 3, Action::None},
        {kCfg, 100, kProof, true, kT - 1, Action::None},
        {kCfg, 100, kProof, true, kT, Action::None},
        {kCfg, 100, kProof, true, kT + 50, Action::None},
        {kCfg, 100, kProof, true, 2 * kT + 1, Action::None},
        {kCfg, 100, kProof, true, 3 * kT, Action::None},
        {kCfg, 100, kProof, true, 3 * kT + 1, Action::ReopenStalled}}},
      {"one byte short of proof: never a stall",
       {{kCfg, 0, kProof - 1, true, 0, Action::None},
        {kCfg, 100, kProof - 1, true, kT, Action::None},
        {kCfg, 100, kProof - 1, true, 2 * kT, Action::None},
        {kCfg, 100, kProof - 1, true, 3 * kT, Action::None},
        {kCfg, 100, kProof - 1, true, 60'000, Action::None},
        {kCfg, 100, kProof - 1, true, 600'000, Action::None},
        // One more byte proves the reader; that tick is progress, so the count
        // starts from there.
        {kCfg, 100, kProof, true, 600'001, Action::None},
        {kCfg, 100, kProof, true, 600'001 + kT, Action::None},
        {kCfg, 100, kProof, true, 600'001 + 2 * kT, Action::None},
        {kCfg, 100, kProof, true, 600'001 + 3 * kT, Action::ReopenStalled}}},
      {"host not configured: no stall however long",
       {{"SUSPENDED", 0, kProof, true, 0, Action::None},
        {"SUSPENDED", 100, kProof, true, kT, Action::None},
        {"SUSPENDED", 100, kProof, true, 2 * kT, Action::None},
        {"SUSPENDED", 100, kProof, true, 3 * kT, Action::None},
        {"SUSPENDED", 100, kProof, true, 60'000, Action::None}}},
      {"unknown state is not configured for a stall",
       {{"", 0, kProof, true, 0, Action::None},
        {"", 100, kProof, true, kT, Action::None},
        {"", 100, kProof, true, 2 * kT, Action::None},
        {"", 100, kProof, true, 3 * kT, Action::None}}},
      {"progress restarts the count",
       {{kCfg, 0, kProof, true, 0, Action::None},
        {kCfg, 100, kProof, true, kT, Action::None},
        {kCfg, 100, kProof, true, 2 * kT, Action::None},
        {kCfg, 100, kProof + 1, true, 3 * kT, Action::None},
        {kCfg, 100, kProof + 1, true, 4 * kT, Action::None},
        {kCfg, 100, kProof + 1, true, 5 * kT, Action::None},
        {kCfg, 100, kProof + 1, true, 6 * kT, Action::ReopenStalled}}},
      {"nothing pending restarts the count",
       {{kCfg, 0, kProof, true, 0, Action::None},
        {kCfg, 100, kProof, true, kT, Action::None},
        {kCfg, 100, kProof, true, 2 * kT, Action::None},
        {kCfg, 0, kProof, true, 3 * kT, Action::None},
        {kCfg, 100, kProof, true, 4 * kT, Action::None},
        {kCfg, 100, kProof, true, 5 * kT, Action::None},
        {kCfg, 100, kProof, true, 6 * kT, Action::ReopenStalled}}},
      {"count keeps growing outside CONFIGURED and fires on its return",
       {{kCfg, 0, kProof, true, 0, Action::None},
        {kCfg, 100, kProof, true, kT, Action::None},
        {"", 100, kProof, true, 2 * kT, Action::None},
        {"", 100, kProof, true, 3 * kT, Action::None},
        {kCfg, 100, kProof, true, 3 * kT + 1, Action::ReopenStalled}}},
      {"stall held back by the interval is reported once it has passed",
       {{"NOT_ATTACHED", 0, kProof, true, 0, Action::None},
        {kCfg, 0, kProof, true, 1'000, Action::ReopenEdge},
        {kCfg, 0, 2 * kProof, true, 2'000, Action::None},
        {kCfg, 100, 2 * kProof, true, 3'000, Action::None},
        {kCfg, 100, 2 * kProof, true, 4'000, Action::None},
        {kCfg, 100, 2 * kProof, true, 5'000, Action::None},
        {kCfg, 100, 2 * kProof, true, 10'999, Action::None},
        {kCfg, 100, 2 * kProof, true, 11'000, Action::ReopenStalled}}},
      {"a reopen forgets the reader: proof counts from the byte total at reopen",
       {{kCfg, 0, kProof, true, 0, Action::None},
        {kCfg, 100, kProof, true, kT, Action::None},
        {kCfg, 100, kProof, true, 2 * kT, Action::None},
        {kCfg, 100, kProof, true, 3 * kT, Action::ReopenStalled},
        {kCfg, 100, kProof, true, 20'000, Action::None},
        {kCfg, 100, kProof, true, 40'000, Action::None},
        {kCfg, 100, kProof, true, 60'000, Action::None},
        {kCfg, 100, 2 * kProof - 1, true, 60'001, Action::None},
        {kCfg, 100, 2 * kProof - 1, true, 60'001 + kT, Action::None},
        {kCfg, 100, 2 * kProof - 1, true, 60'001 + 2 * kT, Action::None},
        {kCfg, 100, 2 * kProof - 1, true, 60'001 + 3 * kT, Action::None},
        {kCfg, 100, 2 * kProof, true, 61'000, Action::None},
        {kCfg, 100, 2 * kProof, true, 61'000 + kT, Action::None},
        {kCfg, 100, 2 * kProof, true, 61'000 + 2 * kT, Action::None},
        {kCfg, 100, 2 * kProof, true, 61'000 + 3 * kT, Action::ReopenStalled}}},
      {"a closed device clears the count",
       {{"NOT_ATTACHED", 0, 0, true, 0, Action::None},
        {kCfg, 0, 0, true, 1, Action::ReopenEdge},
        {kCfg, 0, kProof, true, kT, Action::None},
        {kCfg, 100, kProof, true, 2 * kT, Action::None},
        {kCfg, 100, kProof, true, 3 * kT, Action::None},
        // Closed inside the interval: no reopen, so only the close can clear it.
        {kCfg, 100, kProof, false, 3 * kT + 1, Action::None},
        {kCfg, 100, kProof, true, 20'000, Action::None},
        {kCfg, 100, kProof, true, 20'000 + kT, Action::None},
        {kCfg, 100, kProof, true, 20'000 + 2 * kT, Action::ReopenStalled}}},
  };
  for (const auto& s : kScenarios) Replay(s);
}

// Intervals from the backoff rule: 10 s << min(failures - 2, 5) from three
// failures on, capped at 300 s.
TEST(SerialWatchdog, RetryBackoffGrowsWithFailuresAndResetsOnSuccess) {
  // Indexed by the failures so far. Up to 2 failures the wait is 10 s. After that it is 10 s <<
  // (failures - 2): 3 failures wait 20 s and 6 wait 160 s. At 7 failures that gives 320 s, which
  // the cap holds to 300 s.
  constexpr int64_t kIntervalMsByFailures[] = {10'000, 10'000, 10'000, 20'000, 40'000, 80'000,
                                               160'000, 300'000, 300'000, 300'000};
  SerialWatchdog wd;
  // Every interval is measured from the last reopen attempt, which this tracks.
  int64_t last_reopen_ms = 5;
  // With no earlier reopen there is nothing to wait for.
  ASSERT_EQ(wd.tick("", 0, 0, false, last_reopen_ms), Action::ReopenRetry)
      << "the first tick with the device closed must retry at once";
  wd.on_reopen_result(false);

  for (int failures = 1; failures < static_cast<int>(std::size(kIntervalMsByFailures));
       ++failures) {
    ASSERT_EQ(wd.consec_retry_failures(), failures);
    const int64_t due = last_reopen_ms + kIntervalMsByFailures[failures];
    // One ms before due gives None and due itself gives a retry, which pins each interval exactly.
    EXPECT_EQ(wd.tick("", 0, 0, false, due - 1), Action::None) << failures << " failures";
    ASSERT_EQ(wd.tick("", 0, 0, false, due), Action::ReopenRetry) << failures << " failures";
    last_reopen_ms = due;
    wd.on_reopen_result(false);
  }

  // An edge is never backed off, even now.
  EXPECT_EQ(wd.tick("NOT_ATTACHED", 0, 0, false, last_reopen_ms + 1), Action::None);
  // The edge here ignores the 300 s backoff in force and waits only its own 10 s after the last
  // reopen.
  EXPECT_EQ(wd.tick(kCfg, 0, 0, false, last_reopen_ms + 10'000), Action::ReopenEdge);
  last_reopen_ms += 10'000;
  // This is the eleventh consecutive failure, so the next retry waits the capped 300 s.
  wd.on_reopen_result(false);
  EXPECT_EQ(wd.tick(kCfg, 0, 0, false, last_reopen_ms + 299'999), Action::None);
  ASSERT_EQ(wd.tick(kCfg, 0, 0, false, last_reopen_ms + 300'000), Action::ReopenRetry);
  last_reopen_ms += 300'000;

  // A single success resets the count to zero.
  wd.on_reopen_result(true);
  EXPECT_EQ(wd.consec_retry_failures(), 0);
  // An open device draws no retry, whatever the interval.
  EXPECT_EQ(wd.tick(kCfg, 0, 0, true, last_reopen_ms + 1'000), Action::None);
  EXPECT_EQ(wd.tick(kCfg, 0, 0, false, last_reopen_ms + 9'999), Action::None);
  EXPECT_EQ(wd.tick(kCfg, 0, 0, false, last_reopen_ms + 10'000), Action::ReopenRetry)
      << "one success must bring the interval back to 10 s";
}

// Reopens for an edge or a stall that fail add to the same consecutive count that retries use.
TEST(SerialWatchdog, FailedEdgeOrStallReopenCountsAsFailure) {
  SerialWatchdog wd;
  ASSERT_EQ(wd.tick("NOT_ATTACHED", 0, 0, true, 0), Action::None);
  ASSERT_EQ(wd.tick(kCfg, 0, 0, true, 0), Action::ReopenEdge);
  wd.on_reopen_result(false);
  EXPECT_EQ(wd.consec_retry_failures(), 1);

  // At 10 000 the edge's interval has passed. accepted rising from 0 to kProof is progress, so the
  // stall ticks count from here.
  ASSERT_EQ(wd.tick(kCfg, 0, kProof, true, 10'000), Action::None);
  ASSERT_EQ(wd.tick(kCfg, 1, kProof, true, 10'000 + kT), Action::None);
  ASSERT_EQ(wd.tick(kCfg, 1, kProof, true, 10'000 + 2 * kT), Action::None);
  ASSERT_EQ(wd.tick(kCfg, 1, kProof, true, 10'000 + 3 * kT), Action::ReopenStalled);
  wd.on_reopen_result(false);
  EXPECT_EQ(wd.consec_retry_failures(), 2);
}

// Which reason wins when two coincide is this implementation's choice: the
// edge, since it carries the most information about why the link broke. The
// closed device still uses the edge's 10 s, not the retry backoff.
TEST(SerialWatchdog, EdgeWinsOverCoincidingRetryOrStall) {
  // In the first scenario the closed device retries at 0, and at 10 000 a retry and the edge are
  // both due; ReopenEdge is reported. In the second, three counted ticks already make a stall due
  // at 4 * kT, but the SUSPENDED tick makes that CONFIGURED an edge, and the edge is what is
  // reported.
  const Scenario kScenarios[] = {
      {"edge with device closed", {{"NOT_ATTACHED", 0, 0, false, 0, Action::ReopenRetry},
                                   {kCfg, 0, 0, false, 10'000, Action::ReopenEdge}}},
      {"edge with a stall", {{kCfg, 0, kProof, true, 0, Action::None},
                             {kCfg, 100, kProof, true, kT, Action::None},
                             {kCfg, 100, kProof, true, 2 * kT, Action::None},
                             {"SUSPENDED", 100, kProof, true, 3 * kT, Action::None},
                             {kCfg, 100, kProof, true, 4 * kT, Action::ReopenEdge}}},
  };
  for (const auto& s : kScenarios) Replay(s);
}

}  // namespace
}  // namespace zentha_schema::transport
