#include "zentha_schema/transport/diagnostics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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
  const int64_t t0 = 5 * kWindow;
  for (int i = 0; i < kBurst; ++i) {
    const auto d = limiter.Admit(DiagnosticKind::kCobsDecodeFailed, t0 + i);
    EXPECT_TRUE(d.emit) << i;
    EXPECT_EQ(d.suppressed_before, 0u);
  }
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(limiter.Admit(DiagnosticKind::kCobsDecodeFailed, t0 + kWindow - 1).emit);
  }
  // Kinds are limited independently.
  EXPECT_TRUE(limiter.Admit(DiagnosticKind::kFrameDecodeDropped, t0 + 10).emit);

  const auto next = limiter.Admit(DiagnosticKind::kCobsDecodeFailed, t0 + kWindow);
  EXPECT_TRUE(next.emit);
  EXPECT_EQ(next.suppressed_before, 1000u);
  EXPECT_EQ(limiter.suppressed(DiagnosticKind::kCobsDecodeFailed), 0u);
}

TEST(DiagnosticLimiter, SuppressedCountIsTakenOnceItsWindowHasEndedOrWhenForced) {
  DiagnosticLimiter limiter;
  const int64_t t0 = 7 * kWindow;
  for (int i = 0; i < kBurst + 3; ++i) limiter.Admit(DiagnosticKind::kLinkStalled, t0);
  EXPECT_EQ(limiter.TakeSuppressed(DiagnosticKind::kLinkStalled, t0 + kWindow - 1, false), 0u);
  EXPECT_EQ(limiter.TakeSuppressed(DiagnosticKind::kLinkStalled, t0 + kWindow, false), 3u);
  EXPECT_EQ(limiter.TakeSuppressed(DiagnosticKind::kLinkStalled, t0 + kWindow, false), 0u);

  for (int i = 0; i < kBurst + 2; ++i) limiter.Admit(DiagnosticKind::kLinkStalled, 9 * kWindow);
  EXPECT_EQ(limiter.TakeSuppressed(DiagnosticKind::kLinkStalled, 9 * kWindow, true), 2u);
}

// A flood through the process-wide path: every event is either printed or
// counted in a summary, never both and never lost.
TEST(Diagnose, FloodPrintsABurstAndSummarisesTheRestExactly) {
  testing::StderrCapture err;
  constexpr int kEvents = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEvents / 4; ++i) {
        Diagnose(DiagnosticKind::kCobsDecodeFailed,
                 [](std::ostream& line) { line << "COBS decode failed (3 bytes)"; });
      }
    });
  }
  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(std::chrono::nanoseconds(kWindow));
  FlushSuppressedDiagnostics();

  const std::string text = err.text();
  const std::size_t printed = err.Count("zentha-schema: COBS decode failed (3 bytes)\n");
  EXPECT_EQ(printed, static_cast<std::size_t>(kBurst)) << text;
  const std::string summary = "zentha-schema: suppressed " + std::to_string(kEvents - kBurst) +
                              " more \"COBS decode failed\" lines\n";
  EXPECT_EQ(err.Count(summary), 1u) << text;
  EXPECT_EQ(err.Count("zentha-schema: "), printed + 1) << text;
}

TEST(Diagnose, SinkReceivesWholeLinesInsteadOfStandardError) {
  testing::StderrCapture err;
  std::vector<std::string> lines;
  SetDiagnosticSink([&](std::string_view line) { lines.emplace_back(line); });
  Diagnose(DiagnosticKind::kLinkRecovered,
           [](std::ostream& line) { line << "link recovered (0 frames door-dropped while stalled)"; });
  SetDiagnosticSink(nullptr);
  Diagnose(DiagnosticKind::kLinkRecovered, [](std::ostream& line) { line << "after"; });

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "zentha-schema: link recovered (0 frames door-dropped while stalled)\n");
  EXPECT_EQ(err.text(), "zentha-schema: after\n");
}

// A child forked while another thread is in the middle of writing a line (its
// lock held) must still be able to report: the fork waits for the write.
TEST(Diagnose, ChildForkedDuringAnotherThreadsWriteCanReport) {
  std::atomic<bool> writing{false};
  SetDiagnosticSink([&](std::string_view) {
    writing = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  std::thread writer([] {
    Diagnose(DiagnosticKind::kCongestionCleared, [](std::ostream& line) { line << "parent"; });
  });
  while (!writing) std::this_thread::yield();

  const testing::ChildOutcome outcome = testing::RunInForkedChild([] {
    std::vector<std::string> lines;
    SetDiagnosticSink([&](std::string_view line) { lines.emplace_back(line); });
    Diagnose(DiagnosticKind::kRefusedPath, [](std::ostream& line) { line << "child"; });
    return lines == std::vector<std::string>{"zentha-schema: child\n"};
  });
  writer.join();
  SetDiagnosticSink(nullptr);
  EXPECT_EQ(outcome, testing::ChildOutcome::kPassed);
}

}  // namespace
}  // namespace zentha_schema::transport
