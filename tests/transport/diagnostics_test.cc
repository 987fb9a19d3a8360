/*
 * Tests the diagnostic rate limiter and the process-wide reporting path built on it.
 * DiagnosticLimiter is driven with explicit nanosecond times. For each kind it emits kBurst lines
 * per window and counts the rest, then hands that count back with the next window's first line or
 * through TakeSuppressed. Diagnose writes one line with the "zentha-schema: " prefix and the name
 * from the innermost DiagnosticSourceScope, if any. The line goes to the installed sink, or to
 * standard error when there is none. Limits persist across tests in the process, so SinkCapture
 * resets them first.
 */
#include "zentha_schema/transport/diagnostics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/endpoint_harness.h"
#include "support/forked_child.h"

namespace zentha_schema::transport {
namespace {

constexpr int64_t kWindow = DiagnosticLimiter::kWindowNs;
constexpr int kBurst = DiagnosticLimiter::kBurstLines;

TEST(DiagnosticLimiter, BurstThenSuppressedCountReportedWithTheNextWindowsFirstLine) {
  DiagnosticLimiter limiter;
  // t0 + kWindow - 1 is the last instant of the window opened at t0, and t0 + kWindow is the first
  // of the next; t0 + i keeps every burst line inside the first.
  const int64_t t0 = 5 * kWindow;
  for (int i = 0; i < kBurst; ++i) {
    const auto d = limiter.Admit(DiagnosticKind::kCobsDecodeFailed, t0 + i);
    EXPECT_TRUE(d.emit) << i;
    EXPECT_EQ(d.suppressed_before, 0u);
  }
  for (int i = 0; i < 1000; ++i) {
    // All 1000 land on the window's last nanosecond and are counted, not emitted.
    EXPECT_FALSE(limiter.Admit(DiagnosticKind::kCobsDecodeFailed, t0 + kWindow - 1).emit);
  }
  // Kinds are limited independently.
  EXPECT_TRUE(limiter.Admit(DiagnosticKind::kFrameDecodeDropped, t0 + 10).emit);

  // The new window's first line carries the 1000 held in suppressed_before, and reporting them
  // clears the count, so suppressed() reads 0.
  const auto next = limiter.Admit(DiagnosticKind::kCobsDecodeFailed, t0 + kWindow);
  EXPECT_TRUE(next.emit);
  EXPECT_EQ(next.suppressed_before, 1000u);
  EXPECT_EQ(limiter.suppressed(DiagnosticKind::kCobsDecodeFailed), 0u);
}

TEST(DiagnosticLimiter, SuppressedCountIsTakenOnceItsWindowHasEndedOrWhenForced) {
  DiagnosticLimiter limiter;
  const int64_t t0 = 7 * kWindow;
  for (int i = 0; i < kBurst + 3; ++i) limiter.Admit(DiagnosticKind::kLinkStalled, t0);
  // Without force a count stays held until its window ends: one nanosecond early gives 0, at t0 +
  // kWindow the 3 extra admits come back, and a second take finds nothing.
  EXPECT_EQ(limiter.TakeSuppressed(DiagnosticKind::kLinkStalled, t0 + kWindow - 1, false), 0u);
  EXPECT_EQ(limiter.TakeSuppressed(DiagnosticKind::kLinkStalled, t0 + kWindow, false), 3u);
  EXPECT_EQ(limiter.TakeSuppressed(DiagnosticKind::kLinkStalled, t0 + kWindow, false), 0u);

  for (int i = 0; i < kBurst + 2; ++i) limiter.Admit(DiagnosticKind::kLinkStalled, 9 * kWindow);
  // Forcing takes the 2 extra admits while their window at 9 * kWindow is still open.
  EXPECT_EQ(limiter.TakeSuppressed(DiagnosticKind::kLinkStalled, 9 * kWindow, true), 2u);
}

// A flood through the process-wide path: every event is either printed or
// counted in a summary, never both and never lost.
TEST(Diagnose, FloodPrintsABurstAndSummarisesTheRestExactly) {
  testing::StderrCapture err;
  constexpr int kEvents = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads of 5000 events make 20000 of one kind, and the printed lines plus the summary's
    // count must add up to exactly that.
    threads.emplace_back([] {
      for (int i = 0; i < kEvents / 4; ++i) {
        Diagnose(DiagnosticKind::kCobsDecodeFailed,
                 [](std::ostream& line) { line << "COBS decode failed (3 bytes)"; });
      }
    });
  }
  for (auto& t : threads) t.join();
  // Sleeping a whole window lets the flood's window end, so the flush finds its count ready to
  // summarise.
  std::this_thread::sleep_for(std::chrono::nanoseconds(kWindow));
  FlushSuppressedDiagnostics();

  const std::string text = err.text();
  const std::size_t printed = err.Count("zentha-schema: COBS decode failed (3 bytes)\n");
  EXPECT_EQ(printed, static_cast<std::size_t>(kBurst)) << text;
  const std::string summary = "zentha-schema: suppressed " + std::to_string(kEvents - kBurst) +
                              " more \"COBS decode failed\" lines\n";
  EXPECT_EQ(err.Count(summary), 1u) << text;
  // Only the burst and the one summary may carry the prefix, so any extra line fails the test.
  EXPECT_EQ(err.Count("zentha-schema: "), printed + 1) << text;
}

TEST(Diagnose, SinkReceivesWholeLinesInsteadOfStandardError) {
  testing::StderrCapture err;
  std::vector<std::string> lines;
  // The sink gets the whole formatted line, prefix and newline included, and standard error gets
  // nothing while it is set.
  SetDiagnosticSink([&](DiagnosticLevel, std::string_view line) { lines.emplace_back(line); });
  Diagnose(DiagnosticKind::kLinkRecovered,
           [](std::ostream& line) { line << "link recovered (0 frames door-dropped while stalled)"; });
  // A null sink sends later lines back to standard error.
  SetDiagnosticSink(nullptr);
  Diagnose(DiagnosticKind::kLinkRecovered, [](std::ostream& line) { line << "after"; });

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "zentha-schema: link recovered (0 frames door-dropped while stalled)\n");
  EXPECT_EQ(err.text(), "zentha-schema: after\n");
}

TEST(DiagnosticLimiter, IsIdleOnceEveryWindowHasEndedWithNothingHeld) {
  DiagnosticLimiter limiter;
  const int64_t t0 = 3 * kWindow;
  // A limiter is idle only when no window is open and no suppressed count is held.
  EXPECT_TRUE(limiter.Idle(t0)) << "a new limiter";
  limiter.Admit(DiagnosticKind::kLinkUp, t0);
  EXPECT_FALSE(limiter.Idle(t0 + kWindow - 1)) << "a window still open";
  EXPECT_TRUE(limiter.Idle(t0 + kWindow));
  for (int i = 0; i <= kBurst; ++i) limiter.Admit(DiagnosticKind::kLinkDown, t0 + kWindow);
  // The one extra kLinkDown admit is still held four windows later, so idleness waits until
  // TakeSuppressed removes it.
  EXPECT_FALSE(limiter.Idle(t0 + 5 * kWindow)) << "a count not yet summarised";
  limiter.TakeSuppressed(DiagnosticKind::kLinkDown, t0 + 5 * kWindow, false);
  EXPECT_TRUE(limiter.Idle(t0 + 5 * kWindow));
}

struct SunkLine {
  DiagnosticLevel level;
  std::string line;
  // Defaulted equality lets whole vectors of captured lines be compared in one EXPECT_EQ.
  bool operator==(const SunkLine&) const = default;
};

// Collects what reaches the sink while it lives.
class SinkCapture {
 public:
  SinkCapture() {
    // Clears counts left by earlier tests, whose bursts of the same kinds would otherwise suppress
    // this test's lines.
    ResetDiagnosticLimitsForTesting();
    SetDiagnosticSink([this](DiagnosticLevel level, std::string_view line) {
      // The lock is needed because reporting threads call the sink while lines() reads from the
      // test thread.
      std::lock_guard lock(mu_);
      lines_.push_back({level, std::string(line)});
    });
  }
  // Restores standard error output so later reports do not reach a destroyed capture.
  ~SinkCapture() { SetDiagnosticSink(nullptr); }
  std::vector<SunkLine> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<SunkLine> lines_;  // guarded by mu_
};

TEST(Diagnose, ALineReportedForANamedLinkBeginsWithItsNameAndCarriesItsLevel) {
  SinkCapture sink;
  const std::string name = "/dev/ttyGS0";
  const std::string other = "host end of /dev/pts/3";
  const std::string empty;
  const auto report = [](DiagnosticKind kind) {
    Diagnose(kind, [](std::ostream& line) {
      // As the expected lines show, the wording is "plain" only under a non-empty name, and
      // "terse" outside any scope or under the empty one.
      line << (PlainDiagnosticWording() ? "plain" : "terse");
    });
  };
  report(DiagnosticKind::kLinkStalled);
  {
    const DiagnosticSourceScope scope(&name);
    report(DiagnosticKind::kLinkUp);
    {
      // The inner name replaces the outer one, and the outer is back once the inner scope ends.
      const DiagnosticSourceScope inner(&other);
      report(DiagnosticKind::kLinkStalled);
    }
    report(DiagnosticKind::kLinkDown);
    // The empty name stays in effect to the block's end and adds no prefix, so kLinkBusy prints
    // like an unscoped line.
    const DiagnosticSourceScope unnamed(&empty);
    report(DiagnosticKind::kLinkBusy);
  }
  report(DiagnosticKind::kLinkWaiting);

  using L = DiagnosticLevel;
  // Levels follow the kind, whatever the scope: kLinkStalled and kLinkWaiting are warnings, and
  // kLinkUp, kLinkDown and kLinkBusy are info.
  EXPECT_EQ(sink.lines(), (std::vector<SunkLine>{
                              {L::kWarning, "zentha-schema: terse\n"},
                              {L::kInfo, "zentha-schema: /dev/ttyGS0: plain\n"},
                              {L::kWarning, "zentha-schema: host end of /dev/pts/3: plain\n"},
                              {L::kInfo, "zentha-schema: /dev/ttyGS0: plain\n"},
                              {L::kInfo, "zentha-schema: terse\n"},
                              {L::kWarning, "zentha-schema: terse\n"},
                          }));
}

TEST(Diagnose, EachLinkIsLimitedApartAndItsSummaryNamesIt) {
  SinkCapture sink;
  const std::string flooding = "/dev/ttyUSB0";
  const std::string quiet = "/dev/ttyUSB1";
  constexpr int kFlood = 100;
  {
    const DiagnosticSourceScope scope(&flooding);
    for (int i = 0; i < kFlood; ++i) {
      Diagnose(DiagnosticKind::kCobsDecodeFailed, [](std::ostream& line) { line << "bad"; });
    }
  }
  {
    const DiagnosticSourceScope scope(&quiet);
    Diagnose(DiagnosticKind::kCobsDecodeFailed, [](std::ostream& line) { line << "bad"; });
  }
  // The same kind on another link and with no link still prints, since each source is limited
  // apart from the flooded one.
  Diagnose(DiagnosticKind::kCobsDecodeFailed, [](std::ostream& line) { line << "bad"; });
  // No sleep comes before this flush, yet the flooded link's summary must appear here, named with
  // its link like its lines.
  FlushAllSuppressedDiagnostics();

  std::map<std::string, int> counts;
  for (const SunkLine& sunk : sink.lines()) ++counts[sunk.line];
  EXPECT_EQ(counts, (std::map<std::string, int>{
                        {"zentha-schema: /dev/ttyUSB0: bad\n", kBurst},
                        {"zentha-schema: /dev/ttyUSB0: suppressed " +
                             std::to_string(kFlood - kBurst) + " more \"COBS decode failed\" lines\n",
                         1},
                        {"zentha-schema: /dev/ttyUSB1: bad\n", 1},
                        {"zentha-schema: bad\n", 1},
                    }));
}

// A child forked while another thread is in the middle of writing a line (its
// lock held) must still be able to report: the fork waits for the write.
TEST(Diagnose, ChildForkedDuringAnotherThreadsWriteCanReport) {
  std::atomic<bool> writing{false};
  // The sink sleeps on each line so the writer thread is still inside a write when the child is
  // forked.
  SetDiagnosticSink([&](DiagnosticLevel, std::string_view) {
    writing = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  std::thread writer([] {
    Diagnose(DiagnosticKind::kCongestionCleared, [](std::ostream& line) { line << "parent"; });
  });
  while (!writing) std::this_thread::yield();

  // If the fork did not wait, the child would inherit a held write lock with no thread left to
  // release it, and its report would hang.
  const testing::ChildOutcome outcome = testing::RunInForkedChild([] {
    std::vector<std::string> lines;
    SetDiagnosticSink([&](DiagnosticLevel, std::string_view line) { lines.emplace_back(line); });
    Diagnose(DiagnosticKind::kRefusedPath, [](std::ostream& line) { line << "child"; });
    return lines == std::vector<std::string>{"zentha-schema: child\n"};
  });
  // The writer may still be inside the sink, so it is joined before the sink is cleared.
  writer.join();
  SetDiagnosticSink(nullptr);
  EXPECT_EQ(outcome, testing::ChildOutcome::kPassed);
}

}  // namespace
}  // namespace zentha_schema::transport
