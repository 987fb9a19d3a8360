#include "zentha_schema/transport/diagnostic_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/forked_child.h"

namespace zentha_schema::transport {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

constexpr DiagnosticLevel kWarning = DiagnosticLevel::kWarning;

Lines LinesOf(const DiagnosticQueue::Batch& batch) {
  Lines lines;
  for (const DiagnosticQueue::Entry& entry : batch.entries) lines.push_back(entry.line);
  return lines;
}

TEST(DiagnosticQueue, FullQueueKeepsTheOlderLinesAndCountsTheRest) {
  DiagnosticQueue queue(3);
  for (const char* line : {"first", "second", "third", "fourth", "fifth"}) {
    queue.Push(kWarning, line);
  }

  DiagnosticQueue::Batch batch = queue.Take(0);
  EXPECT_EQ(LinesOf(batch), (Lines{"first", "second", "third"}));
  EXPECT_EQ(batch.lost, 2u);

  // Take emptied the queue and reset the count: room again, nothing lost.
  batch = queue.Take(0);
  EXPECT_TRUE(batch.entries.empty());
  EXPECT_EQ(batch.lost, 0u);
  for (const char* line : {"sixth", "seventh", "eighth", "ninth"}) queue.Push(kWarning, line);
  batch = queue.Take(0);
  EXPECT_EQ(LinesOf(batch), (Lines{"sixth", "seventh", "eighth"}));
  EXPECT_EQ(batch.lost, 1u);
  // Every line reported, queued or lost, so a consumer can tell it is level.
  EXPECT_EQ(queue.Reported(), 9u);
}

TEST(DiagnosticQueue, LinesAreCopiedOutOfTheCallersBuffer) {
  DiagnosticQueue queue(4);
  std::string line = "link stalled";
  queue.Push(kWarning, line);
  line.assign("overwritten");
  EXPECT_EQ(LinesOf(queue.Take(0)), (Lines{"link stalled"}));
}

TEST(DiagnosticQueue, EachLineKeepsItsLevel) {
  DiagnosticQueue queue(4);
  queue.Push(DiagnosticLevel::kInfo, "link up: opened");
  queue.Push(kWarning, "outbound frames dropped (3 so far)");
  queue.Push(DiagnosticLevel::kInfo, "link down: unplugged (the device node is gone)");
  EXPECT_EQ(queue.Take(0).entries,
            (std::vector<DiagnosticQueue::Entry>{
                {DiagnosticLevel::kInfo, "link up: opened"},
                {kWarning, "outbound frames dropped (3 so far)"},
                {DiagnosticLevel::kInfo, "link down: unplugged (the device node is gone)"}}));
}

TEST(DiagnosticQueue, TakeOnAnEmptyQueueWaitsForItsTimeout) {
  DiagnosticQueue queue(4);
  const auto start = Clock::now();
  const DiagnosticQueue::Batch batch = queue.Take(200);
  const auto waited = Clock::now() - start;
  EXPECT_TRUE(batch.entries.empty());
  EXPECT_EQ(batch.lost, 0u);
  EXPECT_GE(waited, milliseconds(200));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

// Take(10 s) on the test thread; another thread reports after 100 ms. The
// wait must end with that report, long before the timeout.
TEST(DiagnosticQueue, TakeReturnsWhenAnotherThreadReports) {
  const struct {
    const char* what;
    std::size_t capacity;
    Lines lines;
    uint64_t lost;
  } kCases[] = {
      {"a queued line wakes the taker", 4, {"from another thread"}, 0},
      {"a lost line wakes the taker too", 0, {}, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    DiagnosticQueue queue(c.capacity);
    std::thread reporter([&] {
      std::this_thread::sleep_for(milliseconds(100));
      queue.Push(kWarning, "from another thread");
    });
    const auto start = Clock::now();
    const DiagnosticQueue::Batch batch = queue.Take(10'000);
    const auto waited = Clock::now() - start;
    reporter.join();
    EXPECT_LT(waited, std::chrono::seconds(5)) << "Take slept through the report";
    EXPECT_EQ(LinesOf(batch), c.lines);
    EXPECT_EQ(batch.lost, c.lost);
  }
}

// A forked child's queue is its own: the parent's lines, lost count and
// closing stay the parent's, and the child's lines flow (its logging thread
// is a new one; the parent's does not exist there).
TEST(DiagnosticQueue, ForkedChildStartsAfresh) {
  DiagnosticQueue queue(2);
  for (int i = 0; i < 3; ++i) queue.Push(kWarning, "the parent's");  // full, one lost
  queue.Close();
  ASSERT_EQ(queue.Reported(), 3u);

  const testing::ChildOutcome outcome = testing::RunInForkedChild([&queue] {
    queue.ResetInForkedChild();
    queue.Push(kWarning, "the child's");
    const DiagnosticQueue::Batch batch = queue.Take(1000);
    const auto start = Clock::now();
    const bool waits_again =
        queue.Take(100).entries.empty() && Clock::now() - start >= milliseconds(100);
    return LinesOf(batch) == Lines{"the child's"} && batch.lost == 0 && waits_again &&
           queue.Reported() == 1;
  });
  EXPECT_EQ(outcome, testing::ChildOutcome::kPassed);
  EXPECT_EQ(LinesOf(queue.Take(0)), Lines(2, "the parent's"));
}

// Producers filling the queue exactly to capacity while a consumer keeps
// taking: every line arrives once, each producer's in its order, none lost.
TEST(DiagnosticQueue, ManyProducersBelowCapacityLoseNothing) {
  constexpr int kProducers = 8;
  constexpr int kLinesEach = 500;
  for (const bool concurrent_consumer : {false, true}) {
    SCOPED_TRACE(concurrent_consumer ? "consumer taking meanwhile" : "consumer taking afterwards");
    DiagnosticQueue queue(kProducers * kLinesEach);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&queue, p] {
        for (int i = 0; i < kLinesEach; ++i) {
          queue.Push(kWarning, std::to_string(p) + ":" + std::to_string(i));
        }
      });
    }

    std::vector<int> next(kProducers, 0);
    int received = 0;
    uint64_t lost = 0;
    const auto take = [&](int timeout_ms) {
      DiagnosticQueue::Batch batch = queue.Take(timeout_ms);
      lost += batch.lost;
      for (const std::string& line : LinesOf(batch)) {
        const std::size_t colon = line.find(':');
        ASSERT_NE(colon, std::string::npos) << line;
        const int p = std::stoi(line.substr(0, colon));
        ASSERT_TRUE(p >= 0 && p < kProducers) << line;
        EXPECT_EQ(std::stoi(line.substr(colon + 1)), next[p]) << "producer " << p << " out of order";
        next[p] = std::stoi(line.substr(colon + 1)) + 1;
        ++received;
      }
    };
    if (concurrent_consumer) {
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      while (received < kProducers * kLinesEach && Clock::now() < deadline) take(10);
    }
    for (auto& t : producers) t.join();
    take(0);

    EXPECT_EQ(received, kProducers * kLinesEach);
    EXPECT_EQ(lost, 0u);
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kLinesEach) << "producer " << p;

    // The queue was sized to hold all of them at once; one more past a full
    // queue is lost.
    if (!concurrent_consumer) {
      for (int i = 0; i < kProducers * kLinesEach; ++i) queue.Push(kWarning, "again");
      queue.Push(kWarning, "one too many");
      const DiagnosticQueue::Batch batch = queue.Take(0);
      EXPECT_EQ(batch.entries.size(), static_cast<std::size_t>(kProducers * kLinesEach));
      EXPECT_EQ(batch.lost, 1u);
    }
  }
}

}  // namespace
}  // namespace zentha_schema::transport
