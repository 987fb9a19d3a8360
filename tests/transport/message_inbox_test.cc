#include "zentha_schema/transport/message_inbox.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zentha_schema::transport {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Upper bound for anything that should return promptly; loose enough for a
// loaded machine under sanitizers, far below the waits it is compared with.
constexpr auto kPrompt = std::chrono::seconds(5);
constexpr int kLongWaitMs = 60'000;

wire::Message Msg(uint32_t seq, std::string payload = "payload") {
  wire::Message msg{};
  msg.stream_id = 1;
  msg.seq = seq;
  msg.payload = wire::Payload(std::move(payload));
  return msg;
}

std::vector<uint32_t> Seqs(const std::vector<wire::Message>& batch) {
  std::vector<uint32_t> out;
  for (const auto& m : batch) out.push_back(m.seq);
  return out;
}

// Runs PopBatch on another thread and reports what it returned and how long it took.
struct Waiter {
  struct Result {
    std::vector<wire::Message> batch;
    Clock::duration waited;
  };
  std::future<Result> result;

  Waiter(MessageInbox& inbox, int timeout_ms) {
    result = std::async(std::launch::async, [&inbox, timeout_ms] {
      const auto start = Clock::now();
      auto batch = inbox.PopBatch(timeout_ms, 0);
      return Result{std::move(batch), Clock::now() - start};
    });
  }
};

TEST(MessageInbox, QueuedMessagesReturnWithoutWaiting) {
  MessageInbox inbox(WritePolicy::drop_oldest(8));
  inbox.Push(Msg(7));
  const auto start = Clock::now();
  const auto batch = inbox.PopBatch(kLongWaitMs, 0);
  EXPECT_LT(Clock::now() - start, kPrompt);
  EXPECT_EQ(Seqs(batch), std::vector<uint32_t>{7});
  EXPECT_EQ(inbox.size(), 0u);
}

TEST(MessageInbox, EmptyInboxTimesOut) {
  MessageInbox inbox(WritePolicy::drop_oldest(8));
  for (const int timeout_ms : {0, -5}) {
    const auto start = Clock::now();
    EXPECT_TRUE(inbox.PopBatch(timeout_ms, 0).empty());
    EXPECT_LT(Clock::now() - start, kPrompt) << "timeout " << timeout_ms;
  }
  const auto start = Clock::now();
  EXPECT_TRUE(inbox.PopBatch(100, 0).empty());
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(100)) << "returned before its deadline";
  EXPECT_LT(waited, kPrompt);
}

// Times this thread gave the processor up of its own accord: every sleep,
// however short, is one; being preempted on a loaded machine is not.
long VoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

TEST(MessageInbox, ZeroTimeoutNeverSleeps) {
  MessageInbox inbox(WritePolicy::drop_oldest(8));
  constexpr int kCalls = 1000;
  for (const int timeout_ms : {0, -1}) {
    const long before = VoluntarySwitches();
    for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(inbox.PopBatch(timeout_ms, 0).empty());
    // A wait with a deadline already past still sleeps once per call.
    EXPECT_LT(VoluntarySwitches() - before, kCalls / 10) << "timeout " << timeout_ms;
  }
}

TEST(MessageInbox, PushWakesAWaitingConsumer) {
  MessageInbox inbox(WritePolicy::drop_oldest(8));
  Waiter waiter(inbox, kLongWaitMs);
  std::this_thread::sleep_for(milliseconds(30));
  inbox.Push(Msg(1));
  ASSERT_EQ(waiter.result.wait_for(kPrompt), std::future_status::ready);
  const auto result = waiter.result.get();
  EXPECT_EQ(Seqs(result.batch), std::vector<uint32_t>{1});
}

TEST(MessageInbox, PushBatchWakesAWaitingConsumer) {
  MessageInbox inbox(WritePolicy::drop_oldest(8));
  Waiter waiter(inbox, kLongWaitMs);
  std::this_thread::sleep_for(milliseconds(30));
  std::vector<wire::Message> batch;
  batch.push_back(Msg(1));
  batch.push_back(Msg(2));
  inbox.PushBatch(batch);
  ASSERT_EQ(waiter.result.wait_for(kPrompt), std::future_status::ready);
  const auto result = waiter.result.get();
  // Queued under one lock: the consumer cannot wake between the two.
  EXPECT_EQ(Seqs(result.batch), (std::vector<uint32_t>{1, 2}));
}

TEST(MessageInbox, CloseWakesEveryWaiter) {
  MessageInbox inbox(WritePolicy::drop_oldest(8));
  std::vector<Waiter> waiters;
  for (int i = 0; i < 3; ++i) waiters.emplace_back(inbox, kLongWaitMs);
  std::this_thread::sleep_for(milliseconds(30));
  inbox.Close();
  for (auto& w : waiters) {
    ASSERT_EQ(w.result.wait_for(kPrompt), std::future_status::ready);
    EXPECT_TRUE(w.result.get().batch.empty());
  }
  EXPECT_TRUE(inbox.closed());
}

TEST(MessageInbox, PushAfterCloseIsQueuedAndPoppedWithoutWaiting) {
  MessageInbox inbox(WritePolicy::drop_oldest(8));
  inbox.Push(Msg(1));
  inbox.Close();
  inbox.Push(Msg(2));
  const auto start = Clock::now();
  EXPECT_EQ(Seqs(inbox.PopBatch(kLongWaitMs, 0)), (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(inbox.PopBatch(kLongWaitMs, 0).empty());
  EXPECT_LT(Clock::now() - start, kPrompt);
}

TEST(MessageInbox, BatchesTakeTheOldestFirst) {
  const struct {
    std::size_t max_frames;
    std::vector<uint32_t> taken;
    std::size_t left;
  } kCases[] = {
      {1, {0}, 4}, {2, {0, 1}, 3}, {4, {0, 1, 2, 3}, 1}, {5, {0, 1, 2, 3, 4}, 0},
      {9, {0, 1, 2, 3, 4}, 0}, {0, {0, 1, 2, 3, 4}, 0},
  };
  for (const auto& c : kCases) {
    MessageInbox inbox(WritePolicy::drop_oldest(8));
    for (uint32_t seq = 0; seq < 5; ++seq) inbox.Push(Msg(seq));
    EXPECT_EQ(Seqs(inbox.PopBatch(0, c.max_frames)), c.taken) << "max_frames " << c.max_frames;
    EXPECT_EQ(inbox.size(), c.left) << "max_frames " << c.max_frames;
  }
}

// The byte total is only observable through a byte-bounded policy: if popping
// failed to subtract, later pushes would evict messages that fit.
TEST(MessageInbox, PoppedPayloadsLeaveTheByteCount) {
  for (const std::size_t max_frames : {std::size_t{2}, std::size_t{0}}) {
    MessageInbox inbox(WritePolicy::stale_eviction(10, std::chrono::microseconds{0},
                                                   WritePolicy::DrainMode::OneAtATime, 0));
    for (uint32_t seq = 0; seq < 5; ++seq) inbox.Push(Msg(seq, "ab"));
    ASSERT_EQ(inbox.Dropped(), 0u);
    const std::size_t popped = inbox.PopBatch(0, max_frames).size();
    for (std::size_t i = 0; i < popped; ++i) inbox.Push(Msg(100, "cd"));
    EXPECT_EQ(inbox.Dropped(), 0u) << "max_frames " << max_frames;
    inbox.Push(Msg(200, "e"));
    EXPECT_EQ(inbox.Dropped(), 1u) << "max_frames " << max_frames;
  }
}

TEST(MessageInbox, PolicyDecidesWhatGivesWay) {
  const WritePolicy zero_byte_bound = WritePolicy::stale_eviction(
      0, std::chrono::microseconds{0}, WritePolicy::DrainMode::OneAtATime, 0);
  const struct {
    const char* what;
    WritePolicy policy;
    std::string payload;
    std::vector<uint32_t> left;
    uint64_t dropped;
  } kCases[] = {
      {"drop_oldest(3) keeps the last three", WritePolicy::drop_oldest(3), "x", {2, 3, 4}, 2},
      {"drop_oldest(0) keeps only the newest", WritePolicy::drop_oldest(0), "x", {4}, 4},
      {"drop_on_fail(2) refuses the rest", WritePolicy::drop_on_fail(2), "x", {0, 1}, 3},
      {"lossless keeps all", WritePolicy::lossless(), "x", {0, 1, 2, 3, 4}, 0},
      {"empty payloads weigh nothing", zero_byte_bound, "", {0, 1, 2, 3, 4}, 0},
  };
  // A batch must leave exactly what pushing its messages one by one leaves.
  for (const bool batched : {false, true}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(batched ? "PushBatch" : "Push");
      MessageInbox inbox(c.policy);
      std::vector<wire::Message> batch;
      for (uint32_t seq = 0; seq < 5; ++seq) {
        if (batched) {
          batch.push_back(Msg(seq, c.payload));
          continue;
        }
        inbox.Push(Msg(seq, c.payload));
        EXPECT_LE(inbox.size(), std::max<std::size_t>(c.left.size(), 1)) << c.what;
      }
      if (batched) inbox.PushBatch(batch);
      EXPECT_EQ(inbox.Dropped(), c.dropped) << c.what;
      EXPECT_EQ(Seqs(inbox.PopBatch(0, 0)), c.left) << c.what;
    }
  }
}

// A consumer that falls behind: batches of every size, most larger than
// what is left of the bound, arrive at an inbox that is already full, and the
// consumer takes a few now and then. After every batch the inbox holds and
// has dropped exactly what pushing the same messages one by one leaves.
TEST(MessageInbox, BatchesIntoAFullInboxLeaveWhatSinglePushesLeave) {
  constexpr std::size_t kBound = 16;
  const struct {
    const char* what;
    WritePolicy policy;
  } kCases[] = {
      {"drop_oldest", WritePolicy::drop_oldest(kBound)},
      {"drop_on_fail", WritePolicy::drop_on_fail(kBound)},
      {"byte bound", WritePolicy::stale_eviction(kBound * 40, std::chrono::microseconds{0},
                                                 WritePolicy::DrainMode::OneAtATime, 0)},
  };
  const std::size_t kBatchSizes[] = {kBound, 1, 7, 40, 2, kBound + 1, 100, 3};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    MessageInbox batched(c.policy);
    MessageInbox single(c.policy);
    uint32_t seq = 0;
    for (int round = 0; round < 3; ++round) {
      for (const std::size_t size : kBatchSizes) {
        SCOPED_TRACE(testing::Message() << "round " << round << ", batch of " << size);
        std::vector<wire::Message> batch;
        for (std::size_t i = 0; i < size; ++i, ++seq) {
          batch.push_back(Msg(seq, std::string(40, 'p')));
          single.Push(Msg(seq, std::string(40, 'p')));
        }
        batched.PushBatch(batch);
        ASSERT_LE(batched.size(), kBound);
        ASSERT_EQ(batched.size(), single.size());
        ASSERT_EQ(batched.Dropped(), single.Dropped());
        if (size % 2 == 1) {
          ASSERT_EQ(Seqs(batched.PopBatch(0, 5)), Seqs(single.PopBatch(0, 5)));
        }
      }
    }
    EXPECT_EQ(Seqs(batched.PopBatch(0, 0)), Seqs(single.PopBatch(0, 0)));
  }
}

// The oldest messages leave a full inbox from the front of its storage and
// are reclaimed now and then: order, counts and the byte bound must come out
// as from a plain queue, through many evictions, partial and whole pops.
TEST(MessageInbox, LongRunsMatchAPlainQueue) {
  const struct {
    const char* what;
    WritePolicy policy;
  } kCases[] = {
      {"drop_oldest(1)", WritePolicy::drop_oldest(1)},
      {"drop_oldest(5)", WritePolicy::drop_oldest(5)},
      {"drop_oldest(300)", WritePolicy::drop_oldest(300)},
      {"drop_on_fail(7)", WritePolicy::drop_on_fail(7)},
      {"byte bound", WritePolicy::stale_eviction(200, std::chrono::microseconds{0},
                                                 WritePolicy::DrainMode::OneAtATime, 0)},
      {"byte bound, small ones protected",
       WritePolicy::stale_eviction(200, std::chrono::microseconds{0},
                                   WritePolicy::DrainMode::OneAtATime, 10)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    MessageInbox inbox(c.policy);
    std::deque<wire::Message> model;
    std::size_t model_bytes = 0;
    uint64_t model_dropped = 0;
    uint32_t seq = 0;
    std::mt19937 random(1234);
    const auto model_push = [&](wire::Message msg) {
      const std::size_t before = model.size();
      if (!ApplyDropBound(c.policy, model, model_bytes, msg.payload.size(),
                          [](const wire::Message& m) { return m.payload.size(); })) {
        ++model_dropped;
        return;
      }
      model_dropped += before - model.size();
      model_bytes += msg.payload.size();
      model.push_back(std::move(msg));
    };
    const auto payload = [&] { return std::string(random() % 20, 'p'); };
    for (int step = 0; step < 3000; ++step) {
      SCOPED_TRACE(testing::Message() << "step " << step);
      const unsigned what = random() % 10;
      if (what < 5) {
        const std::string bytes = payload();
        model_push(Msg(seq, bytes));
        inbox.Push(Msg(seq++, bytes));
      } else if (what < 8) {
        std::vector<wire::Message> batch;
        for (unsigned i = random() % 40; i > 0; --i) {
          const std::string bytes = payload();
          model_push(Msg(seq, bytes));
          batch.push_back(Msg(seq++, bytes));
        }
        inbox.PushBatch(batch);
      } else {
        const std::size_t max_frames = what == 8 ? random() % 8 : 0;
        const std::size_t n = max_frames == 0 ? model.size() : std::min(max_frames, model.size());
        std::vector<uint32_t> expected;
        for (std::size_t i = 0; i < n; ++i) {
          expected.push_back(model.front().seq);
          model_bytes -= model.front().payload.size();
          model.pop_front();
        }
        ASSERT_EQ(Seqs(inbox.PopBatch(0, max_frames)), expected);
      }
      ASSERT_EQ(inbox.size(), model.size());
      ASSERT_EQ(inbox.Dropped(), model_dropped);
    }
    std::vector<uint32_t> rest;
    for (const auto& m : model) rest.push_back(m.seq);
    EXPECT_EQ(Seqs(inbox.PopBatch(0, 0)), rest);
  }
}

// A consumer that never comes must not keep what the bound evicted alive.
TEST(MessageInbox, EvictedPayloadsAreReleasedAtOnce) {
  constexpr std::size_t kBound = 64;
  MessageInbox inbox(WritePolicy::drop_oldest(kBound));
  std::vector<std::weak_ptr<const std::string>> pushed;
  for (uint32_t seq = 0; seq < 10 * kBound + 5; ++seq) {
    auto bytes = std::make_shared<const std::string>(100, 'x');
    pushed.push_back(bytes);
    wire::Message msg = Msg(seq);
    msg.payload = wire::Payload(std::move(bytes));
    inbox.Push(std::move(msg));
  }
  const auto alive = static_cast<std::size_t>(std::count_if(
      pushed.begin(), pushed.end(), [](const auto& weak) { return !weak.expired(); }));
  EXPECT_EQ(alive, kBound);
  for (std::size_t i = pushed.size() - kBound; i < pushed.size(); ++i) {
    EXPECT_FALSE(pushed[i].expired()) << "message " << i << " is still queued";
  }
}

TEST(MessageInbox, RefusedMessageIsLeftWithTheCaller) {
  MessageInbox inbox(WritePolicy::drop_on_fail(0));
  wire::Message msg = Msg(3, "keep me");
  inbox.Push(std::move(msg));
  EXPECT_EQ(inbox.Dropped(), 1u);
  EXPECT_EQ(msg.payload.str(), "keep me");  // NOLINT(bugprone-use-after-move): Push refused it
}

// Far longer than kPrompt, so that a consumer made to wait out the coalescing
// window shows as a wait no loaded machine explains.
constexpr std::chrono::microseconds kLongWindow = std::chrono::seconds(30);

// Messages that come one at a time, slower than they are taken, find their
// consumer waiting on an empty inbox: none may wait for a fuller batch.
TEST(MessageInboxCoalescing, PacedMessagesArriveWithoutWaitingForMore) {
  const struct {
    const char* what;
    WritePolicy policy;
    std::size_t max_frames;
  } kCases[] = {
      {"lossless, all", WritePolicy::lossless(), 0},
      {"drop_oldest(4096), all", WritePolicy::drop_oldest(4096), 0},
      {"lossless, up to 8", WritePolicy::lossless(), 8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    MessageInbox inbox(c.policy, kLongWindow);
    constexpr uint32_t kMessages = 6;
    std::thread producer([&inbox] {
      for (uint32_t seq = 0; seq < kMessages; ++seq) {
        std::this_thread::sleep_for(milliseconds(20));
        inbox.Push(Msg(seq));
      }
    });
    std::vector<uint32_t> got;
    const auto deadline = Clock::now() + kPrompt;
    while (got.size() < kMessages && Clock::now() < deadline) {
      for (const auto& m : inbox.PopBatch(kLongWaitMs, c.max_frames)) got.push_back(m.seq);
    }
    const bool in_time = Clock::now() < deadline;
    inbox.Close();
    producer.join();
    EXPECT_TRUE(in_time) << "a consumer waited for more than the paced inbox had";
    EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  }
}

// A consumer back right after a batch, with messages already queued, waits
// for a fuller one: until as many as it asked for (or half the depth bound,
// so that waiting drops nothing) are queued, then takes them in one call.
TEST(MessageInboxCoalescing, QuickReturnWaitsUntilTheBatchFills) {
  const struct {
    const char* what;
    WritePolicy policy;
    std::size_t max_frames;
    std::size_t batch;
  } kCases[] = {
      {"lossless, all", WritePolicy::lossless(), 0, MessageInbox::kCoalesceFrames},
      {"lossless, up to 5", WritePolicy::lossless(), 5, 5},
      {"drop_oldest(16)", WritePolicy::drop_oldest(16), 0, 8},
      {"drop_on_fail(10)", WritePolicy::drop_on_fail(10), 0, 5},
      {"byte bound of 400", WritePolicy::stale_eviction(400, std::chrono::microseconds{0},
                                                        WritePolicy::DrainMode::OneAtATime, 0),
       0, 5},
  };
  for (const bool batched : {false, true}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(testing::Message() << c.what << (batched ? ", PushBatch" : ", Push"));
      MessageInbox inbox(c.policy, kLongWindow);
      uint32_t seq = 0;
      const auto push = [&] {
        if (!batched) {
          inbox.Push(Msg(seq++, std::string(40, 'p')));
          return;
        }
        std::vector<wire::Message> one;
        one.push_back(Msg(seq++, std::string(40, 'p')));
        inbox.PushBatch(one);
      };
      push();
      ASSERT_EQ(inbox.PopBatch(kLongWaitMs, c.max_frames).size(), 1u)
          << "no batch before it to wait after";
      push();
      std::promise<std::size_t> taken;
      std::thread consumer(
          [&] { taken.set_value(inbox.PopBatch(kLongWaitMs, c.max_frames).size()); });
      std::this_thread::sleep_for(milliseconds(30));
      std::future<std::size_t> result = taken.get_future();
      const bool waited = result.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
      while (seq < 1 + c.batch) push();
      const bool in_time = result.wait_for(kPrompt) == std::future_status::ready;
      inbox.Close();
      consumer.join();
      EXPECT_TRUE(waited) << "took one message without waiting for more";
      ASSERT_TRUE(in_time) << "the batch filled and the consumer slept on";
      EXPECT_EQ(result.get(), c.batch);
      EXPECT_EQ(inbox.Dropped(), 0u);
    }
  }
}

// Messages that queue up while their consumer is away for longer than the
// window are taken at once: the wait is only for consumers that keep up
// with a fast stream, never a price a slow consumer of a slow stream pays.
TEST(MessageInboxCoalescing, ABatchOlderThanTheWindowIsNotWaitedAfter) {
  constexpr auto kWindow = std::chrono::seconds(1);
  MessageInbox inbox(WritePolicy::lossless(), kWindow);
  inbox.Push(Msg(1));
  ASSERT_EQ(inbox.PopBatch(kLongWaitMs, 0).size(), 1u);
  std::this_thread::sleep_for(kWindow + milliseconds(200));
  inbox.Push(Msg(2));
  // Lands while a consumer that wrongly waited would still be waiting.
  std::thread late([&inbox] {
    std::this_thread::sleep_for(milliseconds(300));
    inbox.Push(Msg(3));
  });
  const auto batch = inbox.PopBatch(kLongWaitMs, 0);
  late.join();
  EXPECT_EQ(Seqs(batch), std::vector<uint32_t>{2});
}

TEST(MessageInboxCoalescing, CloseEndsTheWaitForAFullerBatch) {
  MessageInbox inbox(WritePolicy::lossless(), kLongWindow);
  inbox.Push(Msg(1));
  ASSERT_EQ(inbox.PopBatch(kLongWaitMs, 0).size(), 1u);
  inbox.Push(Msg(2));
  Waiter waiter(inbox, kLongWaitMs);
  std::this_thread::sleep_for(milliseconds(30));
  inbox.Close();
  ASSERT_EQ(waiter.result.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(Seqs(waiter.result.get().batch), std::vector<uint32_t>{2});
}

TEST(MessageInboxConcurrency, EachMessageIsDeliveredExactlyOnce) {
  constexpr uint32_t kMessages = 20000;
  constexpr int kConsumers = 3;
  MessageInbox inbox(WritePolicy::lossless());

  std::vector<std::vector<uint32_t>> received(kConsumers);
  std::vector<std::thread> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.emplace_back([&inbox, &mine = received[static_cast<std::size_t>(i)], i] {
      // Mixed batch sizes so consumers interleave inside the stream.
      const std::size_t max_frames = static_cast<std::size_t>(i) * 3;
      for (;;) {
        const bool was_closed = inbox.closed();
        const auto batch = inbox.PopBatch(50, max_frames);
        for (const auto& m : batch) mine.push_back(m.seq);
        if (batch.empty() && was_closed) return;
      }
    });
  }
  std::thread producer([&inbox] {
    for (uint32_t seq = 0; seq < kMessages; ++seq) inbox.Push(Msg(seq));
  });
  producer.join();
  inbox.Close();
  for (auto& t : consumers) t.join();

  std::vector<uint32_t> all;
  for (const auto& mine : received) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << "a consumer saw messages out of order";
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kMessages) << "lost or duplicated messages";
  for (uint32_t seq = 0; seq < kMessages; ++seq) ASSERT_EQ(all[seq], seq);
  EXPECT_EQ(inbox.Dropped(), 0u);
  EXPECT_EQ(inbox.size(), 0u);
}

// A push onto a non-empty queue wakes nobody, so with two consumers waiting
// and two messages pushed together, the consumer woken first must pass the
// wake-up on: the other would otherwise sleep through its whole timeout with a
// message queued.
TEST(MessageInboxConcurrency, ConsumerLeavingMessagesQueuedWakesAnotherWaiter) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    MessageInbox inbox(WritePolicy::drop_oldest(16));
    std::atomic<int> served{0};
    auto consume = [&] {
      if (inbox.PopBatch(kLongWaitMs, 1).size() == 1) ++served;
    };
    std::thread first(consume);
    std::thread second(consume);
    std::this_thread::sleep_for(milliseconds(20));  // both waiting, most likely
    inbox.Push(Msg(1));
    inbox.Push(Msg(2));
    const auto deadline = Clock::now() + kPrompt;
    while (served.load() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
    const bool both_served = served.load() == 2;
    inbox.Close();  // releases a consumer left waiting, so the threads can be joined
    first.join();
    second.join();
    ASSERT_TRUE(both_served) << "a consumer slept with a message queued";
  }
}

}  // namespace
}  // namespace zentha_schema::transport
