#include "zentha_schema/transport/framed_outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zentha_schema::transport {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;
using SharedFrame = FramedOutbox::SharedFrame;
using DrainMode = WritePolicy::DrainMode;

SharedFrame MakeFrame(std::size_t len, std::uint8_t fill) {
  return std::make_shared<const Bytes>(len, fill);
}

Bytes Concat(std::initializer_list<SharedFrame> frames) {
  Bytes out;
  for (const auto& f : frames) out.insert(out.end(), f->begin(), f->end());
  return out;
}

// Records every writer call and takes at most `budget` bytes per call, or
// fails when `fail` is set.
struct Sink {
  struct Call {
    const std::uint8_t* data;
    std::size_t offered;
    long taken;
    std::uint8_t first;  // data may dangle once the frame is written; this does not
  };
  std::size_t budget = std::numeric_limits<std::size_t>::max();
  bool fail = false;
  Bytes bytes;
  std::vector<Call> calls;

  FramedOutbox::WriteFn Writer() {
    return [this](const std::uint8_t* data, std::size_t len) -> long {
      const long taken = fail ? -1 : static_cast<long>(std::min(len, budget));
      if (taken > 0) bytes.insert(bytes.end(), data, data + taken);
      calls.push_back({data, len, taken, len > 0 ? data[0] : std::uint8_t{0}});
      return taken;
    };
  }
};

struct FakeClock {
  int64_t now_us = 0;
  FramedOutbox::NowFn Fn() {
    return [this] { return now_us; };
  }
};

TEST(FramedOutbox, DrainWithNothingPendingDoesNotCallTheWriter) {
  FramedOutbox outbox(WritePolicy::drop_oldest(8));
  Sink sink;
  EXPECT_TRUE(outbox.Drain(sink.Writer()));
  EXPECT_TRUE(sink.calls.empty());
  EXPECT_FALSE(outbox.HasPending());
}

TEST(FramedOutbox, FinishInFlightStopsAtTheFrameBoundary) {
  FramedOutbox outbox(WritePolicy::drop_oldest(8));
  const SharedFrame first = MakeFrame(60, 0xA1);
  ASSERT_TRUE(outbox.Enqueue(first, false));
  ASSERT_TRUE(outbox.Enqueue(MakeFrame(40, 0xB2), false));
  Sink sink;
  sink.budget = 25;
  ASSERT_TRUE(outbox.Drain(sink.Writer()));  // 25 of 60 bytes on the line

  sink.budget = 1000;
  ASSERT_TRUE(outbox.FinishInFlight(sink.Writer()));
  EXPECT_EQ(sink.bytes, *first);  // the rest of the first frame, nothing of the second
  EXPECT_FALSE(outbox.InFlightActive());
  EXPECT_EQ(outbox.PendingBytes(), 40u);
  EXPECT_EQ(outbox.QueuedFrames(), 1u);

  const std::size_t calls = sink.calls.size();
  ASSERT_TRUE(outbox.FinishInFlight(sink.Writer()));  // nothing in flight: no writer call
  EXPECT_EQ(sink.calls.size(), calls);
}

TEST(FramedOutbox, PartialWriteResumesAtItsOffsetThenPromotesInTheSameDrain) {
  FramedOutbox outbox(WritePolicy::drop_oldest(8));
  const SharedFrame first = MakeFrame(60, 0xA1);
  const SharedFrame second = MakeFrame(40, 0xB2);
  ASSERT_TRUE(outbox.Enqueue(first, false));
  ASSERT_TRUE(outbox.Enqueue(second, false));

  Sink sink;
  sink.budget = 25;
  ASSERT_TRUE(outbox.Drain(sink.Writer()));
  ASSERT_EQ(sink.calls.size(), 1u) << "a partial write must end the Drain";
  EXPECT_TRUE(outbox.InFlightActive());
  EXPECT_EQ(outbox.PendingBytes(), 35u + 40u);
  EXPECT_EQ(outbox.QueuedFrames(), 1u);

  sink.budget = std::numeric_limits<std::size_t>::max();
  ASSERT_TRUE(outbox.Drain(sink.Writer()));
  ASSERT_EQ(sink.calls.size(), 3u);
  EXPECT_EQ(sink.calls[1].data, first->data() + 25);
  EXPECT_EQ(sink.calls[1].offered, 35u);
  EXPECT_EQ(sink.calls[2].data, second->data()) << "one-at-a-time frames are written in place";
  EXPECT_EQ(sink.bytes, Concat({first, second}));
  EXPECT_FALSE(outbox.HasPending());
  EXPECT_EQ(outbox.PendingBytes(), 0u);
}

// A writer taking a few bytes per call: every frame completes before the next
// starts, each Drain calls the writer at most twice, and nothing is lost.
TEST(FramedOutbox, FewBytesAtATimeKeepsFramesWholeAndInOrder) {
  for (const DrainMode drain : {DrainMode::OneAtATime, DrainMode::BatchAll}) {
    WritePolicy policy = WritePolicy::drop_oldest(16);
    policy.drain = drain;
    FramedOutbox outbox(policy);
    std::vector<SharedFrame> frames;
    Bytes expected;
    for (std::uint8_t i = 1; i <= 6; ++i) {
      frames.push_back(MakeFrame(i * 5u, i));
      expected.insert(expected.end(), frames.back()->begin(), frames.back()->end());
      ASSERT_TRUE(outbox.Enqueue(frames.back(), false));
    }
    Sink sink;
    sink.budget = 3;
    int drains = 0;
    while (outbox.HasPending()) {
      const std::size_t calls_before = sink.calls.size();
      ASSERT_TRUE(outbox.Drain(sink.Writer()));
      EXPECT_LE(sink.calls.size() - calls_before, 2u);
      ASSERT_LT(++drains, 1000) << "Drain made no progress";
    }
    EXPECT_EQ(sink.bytes, expected) << "drain mode " << static_cast<int>(drain);
  }
}

TEST(FramedOutbox, WriterTakingNothingKeepsTheOffset) {
  FramedOutbox outbox(WritePolicy::drop_oldest(8));
  const SharedFrame frame = MakeFrame(30, 0x11);
  ASSERT_TRUE(outbox.Enqueue(frame, false));
  Sink sink;
  sink.budget = 10;
  ASSERT_TRUE(outbox.Drain(sink.Writer()));
  sink.budget = 0;
  EXPECT_TRUE(outbox.Drain(sink.Writer()));
  EXPECT_TRUE(outbox.InFlightActive());
  EXPECT_EQ(outbox.PendingBytes(), 20u);
  sink.budget = 100;
  ASSERT_TRUE(outbox.Drain(sink.Writer()));
  EXPECT_EQ(sink.calls.back().data, frame->data() + 10);
  EXPECT_EQ(sink.bytes, *frame);
}

TEST(FramedOutbox, WriterFailureKeepsTheBufferAndOffset) {
  FramedOutbox outbox(WritePolicy::drop_oldest(8));
  const SharedFrame frame = MakeFrame(60, 0x22);
  ASSERT_TRUE(outbox.Enqueue(frame, false));
  Sink sink;

  // Failure on a freshly promoted buffer: it stays in flight at offset 0.
  sink.fail = true;
  EXPECT_FALSE(outbox.Drain(sink.Writer()));
  EXPECT_TRUE(outbox.InFlightActive());
  EXPECT_EQ(outbox.PendingBytes(), 60u);

  // Failure while finishing a partly written buffer: the offset is kept.
  sink.fail = false;
  sink.budget = 25;
  ASSERT_TRUE(outbox.Drain(sink.Writer()));
  sink.fail = true;
  EXPECT_FALSE(outbox.Drain(sink.Writer()));
  EXPECT_TRUE(outbox.InFlightActive());
  EXPECT_EQ(outbox.PendingBytes(), 35u);
  EXPECT_EQ(outbox.Dropped(), 0u);

  sink.fail = false;
  sink.budget = 100;
  ASSERT_TRUE(outbox.Drain(sink.Writer()));
  EXPECT_EQ(sink.calls.back().data, frame->data() + 25);
  EXPECT_EQ(sink.bytes, *frame);
}

TEST(FramedOutbox, BatchAllJoinsEverythingQueuedIntoOneWrite) {
  FramedOutbox outbox(WritePolicy::stale_eviction(1 << 20, microseconds{0}, DrainMode::BatchAll, 0));
  const SharedFrame a = MakeFrame(10, 0x0A), b = MakeFrame(20, 0x0B), c = MakeFrame(30, 0x0C);
  for (const auto& f : {a, b, c}) ASSERT_TRUE(outbox.Enqueue(f, false));
  Sink sink;
  ASSERT_TRUE(outbox.Drain(sink.Writer()));
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0].offered, 60u);
  EXPECT_EQ(sink.bytes, Concat({a, b, c}));
  EXPECT_EQ(outbox.QueuedFrames(), 0u);
  EXPECT_EQ(outbox.PendingBytes(), 0u);
  EXPECT_FALSE(outbox.HasPending());
}

TEST(FramedOutbox, SingleFrameIsWrittenInPlace) {
  for (const DrainMode drain : {DrainMode::OneAtATime, DrainMode::BatchAll}) {
    WritePolicy policy = WritePolicy::drop_oldest(8);
    policy.drain = drain;
    FramedOutbox outbox(policy);
    const SharedFrame frame = MakeFrame(64, 0x5A);
    ASSERT_TRUE(outbox.Enqueue(frame, false));
    Sink sink;
    ASSERT_TRUE(outbox.Drain(sink.Writer()));
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0].data, frame->data())
        << "drain mode " << static_cast<int>(drain) << " copied a lone frame";
  }
}

TEST(FramedOutbox, OneAtATimeWritesEachFrameInItsOwnDrain) {
  FramedOutbox outbox(WritePolicy::drop_oldest(8));
  const std::vector<SharedFrame> frames = {MakeFrame(5, 1), MakeFrame(6, 2), MakeFrame(7, 3)};
  for (const auto& f : frames) ASSERT_TRUE(outbox.Enqueue(f, false));
  Sink sink;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(outbox.Drain(sink.Writer()));
    ASSERT_EQ(sink.calls.size(), i + 1);
    EXPECT_EQ(sink.calls[i].data, frames[i]->data());
    EXPECT_EQ(sink.calls[i].offered, frames[i]->size());
  }
  EXPECT_FALSE(outbox.HasPending());
}

// Admission through the outbox: drops are counted once each and the frames
// that survive are written in enqueue order.
TEST(FramedOutbox, AdmissionCountsDropsAndKeepsOrder) {
  const struct {
    const char* what;
    WritePolicy policy;
    std::vector<std::size_t> sizes;  // frame i is filled with i + 1
    std::vector<bool> accepted;
    uint64_t dropped;
    std::vector<std::uint8_t> written;  // fills of the frames written
  } kCases[] = {
      {"drop_oldest keeps the newest", WritePolicy::drop_oldest(2), {10, 10, 10, 10, 10},
       {true, true, true, true, true}, 3, {4, 5}},
      {"drop_oldest(0) keeps only the newest", WritePolicy::drop_oldest(0), {10, 10, 10},
       {true, true, true}, 2, {3}},
      {"drop_on_fail refuses the newcomer", WritePolicy::drop_on_fail(2), {10, 10, 10},
       {true, true, false}, 1, {1, 2}},
      {"byte bound evicts the large frame, sparing the small one",
       WritePolicy::stale_eviction(1000, microseconds{0}, DrainMode::OneAtATime, 100),
       {10, 500, 600}, {true, true, true}, 1, {1, 3}},
      {"byte bound without protection evicts the oldest",
       WritePolicy::stale_eviction(1000, microseconds{0}, DrainMode::OneAtATime, 0),
       {10, 500, 600}, {true, true, true}, 2, {3}},
      {"lossless keeps everything", WritePolicy::lossless(), {10, 10, 10, 10},
       {true, true, true, true}, 0, {1, 2, 3, 4}},
  };
  for (const auto& c : kCases) {
    FramedOutbox outbox(c.policy);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(outbox.Enqueue(MakeFrame(c.sizes[i], static_cast<std::uint8_t>(i + 1)), false),
                c.accepted[i])
          << c.what << ", frame " << i;
    }
    EXPECT_EQ(outbox.Dropped(), c.dropped) << c.what;
    std::size_t queued_bytes = 0;
    for (std::uint8_t fill : c.written) queued_bytes += c.sizes[fill - 1u];
    EXPECT_EQ(outbox.PendingBytes(), queued_bytes) << c.what;

    Sink sink;
    while (outbox.HasPending()) ASSERT_TRUE(outbox.Drain(sink.Writer()));
    std::vector<std::uint8_t> written;
    for (const auto& call : sink.calls) written.push_back(call.first);
    EXPECT_EQ(written, c.written) << c.what;
  }
}

// Frames enqueued at the given times; one Drain at drain_at_ms with a writer
// taking everything.
TEST(FramedOutbox, AgeSweep) {
  struct Queued {
    int64_t at_us;
    bool keyframe;
    std::size_t size;
  };
  const auto stale = [](std::size_t protect_below_bytes) {
    return WritePolicy::stale_eviction(1 << 20, milliseconds{100}, DrainMode::OneAtATime,
                                       protect_below_bytes);
  };
  WritePolicy oldest_with_age = WritePolicy::drop_oldest(8);
  oldest_with_age.max_age = milliseconds{1};
  const Queued kKeyframeSmallLate[] = {{0, true, 80}, {10'000, false, 50}, {150'000, false, 80}};
  const struct {
    const char* what;
    WritePolicy policy;
    std::vector<Queued> queued;
    int64_t drain_at_us;
    uint64_t dropped;
    int written;  // index of the frame the Drain wrote, -1 for none
    std::size_t left_queued;
  } kCases[] = {
      {"keyframe spared, stale frame removed, young frame kept", stale(0),
       {std::begin(kKeyframeSmallLate), std::end(kKeyframeSmallLate)}, 200'000, 1, 0, 1},
      {"protection spares the small stale frame", stale(64),
       {std::begin(kKeyframeSmallLate), std::end(kKeyframeSmallLate)}, 200'000, 0, 0, 2},
      {"age equal to max_age stays", stale(0), {{0, false, 80}}, 100'000, 0, 0, 0},
      {"age just past max_age goes", stale(0), {{0, false, 80}}, 100'001, 1, -1, 0},
      {"every entry is examined, not just the front", stale(0),
       {{150'000, false, 80}, {10'000, false, 80}}, 200'000, 1, 0, 0},
      {"max_age 0 turns the sweep off",
       WritePolicy::stale_eviction(1 << 20, microseconds{0}, DrainMode::OneAtATime, 0),
       {{0, false, 80}}, 10'000'000, 0, 0, 0},
      {"no sweep outside StaleEviction", oldest_with_age, {{0, false, 80}}, 10'000'000, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    FakeClock clock;
    FramedOutbox outbox(c.policy, clock.Fn());
    std::vector<SharedFrame> frames;
    for (const Queued& q : c.queued) {
      clock.now_us = q.at_us;
      frames.push_back(MakeFrame(q.size, static_cast<std::uint8_t>(frames.size() + 1)));
      ASSERT_TRUE(outbox.Enqueue(frames.back(), q.keyframe)) << c.what;
    }
    clock.now_us = c.drain_at_us;
    Sink sink;
    ASSERT_TRUE(outbox.Drain(sink.Writer())) << c.what;
    EXPECT_EQ(outbox.Dropped(), c.dropped) << c.what;
    EXPECT_EQ(outbox.QueuedFrames(), c.left_queued) << c.what;
    if (c.written < 0) {
      EXPECT_TRUE(sink.calls.empty()) << c.what;
      EXPECT_EQ(outbox.PendingBytes(), 0u) << c.what;
    } else {
      ASSERT_EQ(sink.calls.size(), 1u) << c.what;
      EXPECT_EQ(sink.calls[0].data, frames[static_cast<std::size_t>(c.written)]->data()) << c.what;
    }
  }
}

TEST(FramedOutbox, SweptBytesLeaveTheByteCount) {
  FakeClock clock;
  FramedOutbox outbox(
      WritePolicy::stale_eviction(1 << 20, milliseconds{100}, DrainMode::BatchAll, 0),
      clock.Fn());
  const SharedFrame old_a = MakeFrame(30, 1), old_b = MakeFrame(40, 2), young = MakeFrame(50, 3);
  ASSERT_TRUE(outbox.Enqueue(old_a, false));
  ASSERT_TRUE(outbox.Enqueue(old_b, false));
  clock.now_us = 150'000;
  ASSERT_TRUE(outbox.Enqueue(young, false));
  clock.now_us = 200'000;
  Sink sink;
  sink.budget = 0;
  ASSERT_TRUE(outbox.Drain(sink.Writer()));
  EXPECT_EQ(outbox.Dropped(), 2u);
  EXPECT_EQ(outbox.PendingBytes(), 50u);
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0].data, young->data()) << "the lone survivor must not be joined";
}

TEST(FramedOutbox, ClearEmptiesQueueAndInFlightButKeepsTheDropCount) {
  FramedOutbox outbox(WritePolicy::drop_oldest(2));
  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(outbox.Enqueue(MakeFrame(20, i), false));
  ASSERT_EQ(outbox.Dropped(), 1u);
  Sink sink;
  sink.budget = 7;
  ASSERT_TRUE(outbox.Drain(sink.Writer()));
  ASSERT_TRUE(outbox.InFlightActive());

  outbox.Clear();
  EXPECT_FALSE(outbox.HasPending());
  EXPECT_FALSE(outbox.InFlightActive());
  EXPECT_EQ(outbox.PendingBytes(), 0u);
  EXPECT_EQ(outbox.QueuedFrames(), 0u);
  EXPECT_EQ(outbox.Dropped(), 1u);

  // The next frame starts from its first byte, not the cleared frame's offset.
  const SharedFrame next = MakeFrame(10, 9);
  ASSERT_TRUE(outbox.Enqueue(next, false));
  sink.budget = 100;
  ASSERT_TRUE(outbox.Drain(sink.Writer()));
  EXPECT_EQ(sink.calls.back().data, next->data());
  EXPECT_EQ(sink.calls.back().offered, 10u);
}

TEST(FramedOutbox, NullFramesAreRefusedWithoutCounting) {
  FramedOutbox outbox(WritePolicy::drop_on_fail(4));
  EXPECT_FALSE(outbox.Enqueue(SharedFrame{}, false));
  EXPECT_FALSE(outbox.Enqueue(nullptr, 0, false));
  EXPECT_EQ(outbox.Dropped(), 0u);
  EXPECT_EQ(outbox.QueuedFrames(), 0u);
}

TEST(FramedOutbox, PointerOverloadCopiesTheBytes) {
  FramedOutbox outbox(WritePolicy::drop_oldest(4));
  std::uint8_t source[] = {1, 2, 3, 0};
  ASSERT_TRUE(outbox.Enqueue(source, sizeof source, false));
  source[0] = 0xEE;
  Sink sink;
  ASSERT_TRUE(outbox.Drain(sink.Writer()));
  EXPECT_EQ(sink.bytes, (Bytes{1, 2, 3, 0}));
}

TEST(FramedOutbox, ZeroLengthFrameIsQueuedButNeverWritten) {
  for (const DrainMode drain : {DrainMode::OneAtATime, DrainMode::BatchAll}) {
    WritePolicy policy = WritePolicy::drop_oldest(4);
    policy.drain = drain;
    FramedOutbox outbox(policy);
    ASSERT_TRUE(outbox.Enqueue(MakeFrame(0, 0), false));
    EXPECT_EQ(outbox.QueuedFrames(), 1u);
    Sink sink;
    ASSERT_TRUE(outbox.Drain(sink.Writer()));
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_FALSE(outbox.HasPending());
    EXPECT_EQ(outbox.PendingBytes(), 0u);

    const SharedFrame next = MakeFrame(8, 3);
    ASSERT_TRUE(outbox.Enqueue(next, false));
    ASSERT_TRUE(outbox.Drain(sink.Writer()));
    EXPECT_EQ(sink.bytes, *next);
  }
}

// Producer p's frame seq: [p+1, (seq >> 7) + 1, (seq & 0x7F) + 1, filler...,
// 0], with the filler's length and value derived from (p, seq). No zero byte
// but the delimiter, so a frame interleaved with another fails to parse.
constexpr int kProducers = 4;
constexpr int kFramesEach = 2000;

std::uint8_t Filler(int producer, int seq) {
  return static_cast<std::uint8_t>(1 + (producer * 31 + seq) % 255);
}

SharedFrame ProducerFrame(int producer, int seq) {
  Bytes f = {static_cast<std::uint8_t>(producer + 1), static_cast<std::uint8_t>((seq >> 7) + 1),
             static_cast<std::uint8_t>((seq & 0x7F) + 1)};
  f.insert(f.end(), static_cast<std::size_t>(seq % 13 + 1), Filler(producer, seq));
  f.push_back(0);
  return std::make_shared<const Bytes>(std::move(f));
}

TEST(FramedOutboxConcurrency, ProducersAndDrainerAccountForEveryFrame) {
  for (const DrainMode drain : {DrainMode::OneAtATime, DrainMode::BatchAll}) {
    SCOPED_TRACE(testing::Message() << "drain mode " << static_cast<int>(drain));
    WritePolicy policy = WritePolicy::drop_oldest(64);
    policy.drain = drain;
    FramedOutbox outbox(policy);

    std::atomic<int> producers_done{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int seq = 0; seq < kFramesEach; ++seq) {
          outbox.Enqueue(ProducerFrame(p, seq), false);
          // Pace the producers so the drainer runs alongside them instead of after them.
          std::this_thread::yield();
        }
        producers_done.fetch_add(1);
      });
    }

    // Takes 0 to 22 bytes per call, so frames are split at every offset.
    Bytes line;
    std::size_t call = 0;
    const FramedOutbox::WriteFn writer = [&](const std::uint8_t* data, std::size_t len) -> long {
      const std::size_t taken = std::min(len, call++ % 23);
      line.insert(line.end(), data, data + taken);
      return static_cast<long>(taken);
    };
    while (producers_done.load() < kProducers || outbox.HasPending()) {
      ASSERT_TRUE(outbox.Drain(writer));
      if (!outbox.HasPending()) std::this_thread::yield();
    }
    for (auto& t : producers) t.join();

    uint64_t written = 0;
    std::vector<int> last_seq(kProducers, -1);
    std::size_t start = 0;
    for (std::size_t end = 0; end < line.size(); ++end) {
      if (line[end] != 0) continue;
      const Bytes f(line.begin() + static_cast<std::ptrdiff_t>(start),
                    line.begin() + static_cast<std::ptrdiff_t>(end));
      start = end + 1;
      ASSERT_GE(f.size(), 4u) << "torn frame at byte " << end;
      const int producer = f[0] - 1;
      const int seq = ((f[1] - 1) << 7) | (f[2] - 1);
      ASSERT_TRUE(producer >= 0 && producer < kProducers) << "torn frame at byte " << end;
      const Bytes filler(f.begin() + 3, f.end());
      ASSERT_EQ(filler, Bytes(static_cast<std::size_t>(seq % 13 + 1), Filler(producer, seq)))
          << "torn frame at byte " << end;
      const auto idx = static_cast<std::size_t>(producer);
      EXPECT_GT(seq, last_seq[idx]) << "producer " << producer << " out of order";
      last_seq[idx] = seq;
      ++written;
    }
    EXPECT_EQ(start, line.size()) << "bytes after the last delimiter";
    EXPECT_EQ(written + outbox.Dropped(), uint64_t{kProducers} * kFramesEach);
  }
}

}  // namespace
}  // namespace zentha_schema::transport
