/*
 * Checks LinkStateQueue, the buffer through which link state changes pass between threads. Push
 * adds an event, Take removes every queued event in order, and a full queue drops the oldest.
 * WaitFor blocks until a predicate holds, a timeout passes or Close is called. It rechecks the
 * predicate when events are pushed, so the I/O thread must change its state before it pushes the
 * event that tells of it.
 */
#include "zentha_schema/transport/link_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zentha_schema::transport {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Keeps only each event's reason, so a test can compare order with plain strings.
std::vector<std::string> Reasons(const std::vector<LinkStateEvent>& events) {
  std::vector<std::string> reasons;
  for (const LinkStateEvent& event : events) reasons.push_back(event.reason);
  return reasons;
}

TEST(LinkStateQueue, TakesEveryEventInOrderThenNothing) {
  LinkStateQueue queue;
  queue.Push({LinkState::kWaiting, "does not exist yet", 1});
  queue.Push({LinkState::kUp, "opened", 2});
  queue.Push({LinkState::kDown, "unplugged", 3});
  // Take returns the events in push order and empties the queue.
  const std::vector<LinkStateEvent> events = queue.Take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].state, LinkState::kWaiting);
  EXPECT_EQ(events[1].state, LinkState::kUp);
  EXPECT_EQ(events[2].state, LinkState::kDown);
  EXPECT_EQ(events[2].at_ns, 3);
  // A second Take finds nothing, because the first one took every event.
  EXPECT_TRUE(queue.Take().empty());
}

TEST(LinkStateQueue, AFullQueueKeepsTheNewestEvents) {
  LinkStateQueue queue;
  // Pushes 10 more events than fit. The oldest 10, reasons "0" to "9", must be the ones dropped.
  const std::size_t pushed = LinkStateQueue::kCapacity + 10;
  for (std::size_t i = 0; i < pushed; ++i) {
    queue.Push({LinkState::kUp, std::to_string(i), static_cast<int64_t>(i)});
  }
  const std::vector<std::string> reasons = Reasons(queue.Take());
  ASSERT_EQ(reasons.size(), LinkStateQueue::kCapacity);
  // The newest kCapacity events survive in push order, so the first kept reason is "10".
  EXPECT_EQ(reasons.front(), "10");
  EXPECT_EQ(reasons.back(), std::to_string(pushed - 1));
}

TEST(LinkStateName, NamesEachState) {
  EXPECT_STREQ(LinkStateName(LinkState::kUp), "up");
  EXPECT_STREQ(LinkStateName(LinkState::kDown), "down");
  EXPECT_STREQ(LinkStateName(LinkState::kBusy), "busy");
  EXPECT_STREQ(LinkStateName(LinkState::kWaiting), "waiting");
}

// A wait for the link to come up: the I/O thread makes it so, then tells.
TEST(LinkStateQueue, AWaitEndsWithThePushThatFollowsTheChange) {
  const struct {
    const char* what;
    bool comes_up;
    bool closes;
    bool expected;
    int timeout_ms;
  } kCases[] = {
      {"the link comes up", true, false, true, 10'000},
      {"the link stops instead", false, true, false, 10'000},
      {"the link comes up, waited for without a limit", true, false, true, -1},
      {"the link stops instead, waited for without a limit", false, true, false, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    LinkStateQueue queue;
    std::atomic<bool> up{false};
    // The thread sleeps first so that WaitFor is already blocked when the change comes.
    std::thread io([&] {
      std::this_thread::sleep_for(milliseconds(100));
      if (c.comes_up) {
        // The state changes before the push, so a waiter woken by the push finds the predicate
        // true.
        up = true;
        queue.Push({LinkState::kUp, "opened", 0});
      }
      // Close without a change must end the wait with false.
      if (c.closes) queue.Close();
    });
    const auto start = Clock::now();
    // The timeouts of 10 s, and no limit at all for -1, are far longer than the 5 s bound below. A
    // pass therefore shows the wait ended on the push or the close, not on the clock.
    EXPECT_EQ(queue.WaitFor([&] { return up.load(); }, c.timeout_ms), c.expected);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "slept through the change";
    io.join();
  }
}

TEST(LinkStateQueue, AWaitGivesUpAtItsTimeoutAndNeverWaitsOnceClosed) {
  LinkStateQueue queue;
  const auto start = Clock::now();
  // Nothing ever changes here, so only the 150 ms timeout can end the wait, and it cannot end
  // sooner.
  EXPECT_FALSE(queue.WaitFor([] { return false; }, 150));
  EXPECT_GE(Clock::now() - start, milliseconds(150));
  // A predicate that already holds returns true at once, even with no limit.
  EXPECT_TRUE(queue.WaitFor([] { return true; }, -1)) << "already so: no wait";
  queue.Close();
  const auto closed = Clock::now();
  // After Close a wait with no limit returns false instead of blocking.
  EXPECT_FALSE(queue.WaitFor([] { return false; }, -1));
  EXPECT_LT(Clock::now() - closed, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zentha_schema::transport
