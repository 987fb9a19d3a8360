#include "zentha_schema/transport/framed_outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <random>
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

// What send(timeout=) stands on: a frame is queued only when the bound has
// room for it, so nothing queued gives way, and a waiter wakes as soon as
// frames leave the queue, whichever way they leave.
TEST(FramedOutbox, EnqueueIfRoomEvictsNothingAndWaitForRoomWakesWhenFramesLeave) {
  for (const WritePolicy policy :
       {WritePolicy::drop_oldest(2), WritePolicy::drop_on_fail(2),
        WritePolicy::stale_eviction(40, microseconds(0), DrainMode::OneAtATime, 0)}) {
    FramedOutbox outbox(policy);
    EXPECT_TRUE(outbox.EnqueueIfRoom(MakeFrame(20, 1), false));
    EXPECT_TRUE(outbox.EnqueueIfRoom(MakeFrame(20, 2), false));
    EXPECT_FALSE(outbox.EnqueueIfRoom(MakeFrame(20, 3), false));
    EXPECT_FALSE(outbox.EnqueueIfRoom(SharedFrame{}, false));
    EXPECT_EQ(outbox.QueuedFrames(), 2u);
    EXPECT_EQ(outbox.Dropped(), 0u);
    EXPECT_FALSE(outbox.WaitForRoom(20, 0));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(outbox.WaitForRoom(20, 50));
    EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(50));

    // The draining thread takes a frame up: a waiter without a limit wakes.
    std::atomic<bool> woke{false};
    std::thread waiter([&] { woke = outbox.WaitForRoom(20, -1); });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(woke);
    Sink sink;
    sink.budget = 0;  // takes the frame up, writes none of it
    ASSERT_TRUE(outbox.Drain(sink.Writer()));
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(outbox.EnqueueIfRoom(MakeFrame(20, 3), false));
    EXPECT_FALSE(outbox.EnqueueIfRoom(MakeFrame(20, 4), false));

    // And when the queue is cleared (the device went away, the link stopped).
    woke = false;
    std::thread cleared([&] { woke = outbox.WaitForRoom(20, 10'000); });
    std::this_thread::sleep_for(milliseconds(50));
    outbox.Clear();
    cleared.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(outbox.Dropped(), 0u);
  }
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

// Frames copied in (EnqueueCopy) and frames shared in, mixed as a link's
// senders mix them, short and long, leave as the same bytes and in the order
// queued, whatever gave way and however the writer splits them. Each frame
// starts with its index, so the line parses back into the frames written.
TEST(FramedOutboxCopies, CopiedAndSharedFramesLeaveAsQueuedWhateverGaveWay) {
  WritePolicy one_at_a_time = WritePolicy::drop_oldest(8);
  WritePolicy batch = WritePolicy::drop_oldest(8);
  batch.drain = DrainMode::BatchAll;
  WritePolicy batch_evicting = WritePolicy::drop_oldest(3);
  batch_evicting.drain = DrainMode::BatchAll;
  WritePolicy batch_undrained = WritePolicy::drop_oldest(4);
  batch_undrained.drain = DrainMode::BatchAll;
  struct Case {
    const char* name;
    WritePolicy policy;
    std::size_t budget;  // bytes the writer takes per call
    int drain_every;     // enqueues between drains; 0: only at the end
    int frames;
  };
  const Case cases[] = {
      {"batch, whole writes", batch, std::numeric_limits<std::size_t>::max(), 3, 400},
      {"batch, 7 bytes a write", batch, 7, 2, 400},
      {"batch, evicting, 13 bytes a write", batch_evicting, 13, 5, 400},
      {"batch, small ones protected", WritePolicy::stale_eviction(700, microseconds{0},
                                                                  DrainMode::BatchAll, 40),
       11, 4, 400},
      {"one at a time, 5 bytes a write", one_at_a_time, 5, 2, 400},
      // Thousands given way with the queue never drained: the copy buffer is
      // compacted again and again under the four frames it holds.
      {"batch, drained only at the end", batch_undrained, 64, 0, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramedOutbox outbox(c.policy);
    Sink sink;
    sink.budget = c.budget;
    std::vector<Bytes> given;
    std::mt19937 rng(7);
    for (int i = 0; i < c.frames; ++i) {
      const bool long_one = rng() % 16 == 0;
      const std::size_t len = long_one ? FramedOutbox::kInlineFrameBytes + 1 + rng() % 900
                                       : 2 + rng() % 120;
      Bytes frame(len);
      frame[0] = static_cast<std::uint8_t>(i & 0xFF);
      frame[1] = static_cast<std::uint8_t>(i >> 8);
      for (std::size_t k = 2; k < len; ++k) frame[k] = static_cast<std::uint8_t>(i * 31 + k);
      given.push_back(frame);
      if (rng() % 2 == 0) {
        outbox.EnqueueCopy(frame, false, /*only_if_room=*/false);
      } else {
        outbox.Enqueue(std::make_shared<const Bytes>(frame), false);
      }
      if (c.drain_every > 0 && i % c.drain_every == 0) ASSERT_TRUE(outbox.Drain(sink.Writer()));
    }
    for (int step = 0; outbox.HasPending() && step < 100'000; ++step) {
      ASSERT_TRUE(outbox.Drain(sink.Writer()));
    }
    ASSERT_FALSE(outbox.HasPending());

    std::size_t at = 0;
    int last = -1;
    uint64_t parsed = 0;
    while (at + 2 <= sink.bytes.size()) {
      const int index = sink.bytes[at] | sink.bytes[at + 1] << 8;
      ASSERT_GT(index, last) << "at byte " << at;
      ASSERT_LT(index, c.frames) << "at byte " << at;
      const Bytes& frame = given[static_cast<std::size_t>(index)];
      ASSERT_LE(at + frame.size(), sink.bytes.size()) << "frame " << index << " cut short";
      ASSERT_TRUE(std::equal(frame.begin(), frame.end(),
                             sink.bytes.begin() + static_cast<std::ptrdiff_t>(at)))
          << "frame " << index << " is not the bytes given";
      at += frame.size();
      last = index;
      ++parsed;
    }
    EXPECT_EQ(at, sink.bytes.size()) << "bytes after the last whole frame";
    EXPECT_EQ(last, c.frames - 1) << "the newest frame never gives way";
    EXPECT_EQ(parsed, outbox.FramesWritten());
    EXPECT_EQ(outbox.FramesWritten() + outbox.Dropped(), static_cast<uint64_t>(c.frames));
  }
}

// A protected short frame stays queued while thousands of longer ones copied
// in after it give way, their bytes compacted away again and again: it
// still leaves as the bytes it was, before the newest.
TEST(FramedOutboxCopies, AFrameOutlivingThousandsGivenWayKeepsItsBytes) {
  const Bytes kept = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
  FramedOutbox outbox(WritePolicy::stale_eviction(kept.size() + 200, microseconds{0},
                                                  DrainMode::BatchAll, kept.size() + 1));
  // One before it gives way first, so that the kept frame's bytes move.
  ASSERT_TRUE(outbox.EnqueueCopy(Bytes(100, 0xEE), false, /*only_if_room=*/false));
  ASSERT_TRUE(outbox.EnqueueCopy(kept, false, /*only_if_room=*/false));
  Bytes newest;
  for (int i = 0; i < 3000; ++i) {
    newest.assign(100, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(outbox.EnqueueCopy(newest, false, /*only_if_room=*/false));
  }
  Sink sink;
  ASSERT_TRUE(outbox.Drain(sink.Writer()));
  Bytes want = kept;
  for (const int i : {2998, 2999}) want.insert(want.end(), 100, static_cast<std::uint8_t>(i));
  EXPECT_EQ(sink.bytes, want);
  EXPECT_EQ(outbox.Dropped(), 2999u);
}

// A batch copied in under one lock leaves the queue as the same frames
// copied in one at a time would, what gives way included, even when the
// batch is longer than the bound.
TEST(FramedOutboxCopies, ABatchCopiedAtOnceIsTheFramesCopiedOneByOne) {
  for (const std::size_t depth : {4u, 64u}) {
    SCOPED_TRACE(depth);
    WritePolicy policy = WritePolicy::drop_oldest(depth);
    policy.drain = DrainMode::BatchAll;
    FramedOutbox together(policy);
    FramedOutbox one_by_one(policy);
    ASSERT_TRUE(together.Enqueue(MakeFrame(3, 0xAA), false));
    ASSERT_TRUE(one_by_one.Enqueue(MakeFrame(3, 0xAA), false));
    Bytes lines;
    std::vector<std::size_t> ends;
    for (std::uint8_t i = 0; i < 20; ++i) {
      const Bytes frame(5 + i % 7, i);
      lines.insert(lines.end(), frame.begin(), frame.end());
      ends.push_back(lines.size());
      ASSERT_TRUE(one_by_one.EnqueueCopy(frame, false, /*only_if_room=*/false));
    }
    bool was_empty = true;
    std::size_t before = 0;
    std::size_t after = 0;
    EXPECT_EQ(together.EnqueueCopies(lines, ends, false, &was_empty, &before, &after), 20u);
    EXPECT_FALSE(was_empty);
    EXPECT_EQ(before, 3u);
    EXPECT_EQ(after, together.PendingBytes());
    Sink together_sink;
    Sink one_by_one_sink;
    ASSERT_TRUE(together.Drain(together_sink.Writer()));
    ASSERT_TRUE(one_by_one.Drain(one_by_one_sink.Writer()));
    EXPECT_EQ(together_sink.bytes, one_by_one_sink.bytes);
    EXPECT_EQ(together.Dropped(), one_by_one.Dropped());
    EXPECT_EQ(together.FramesWritten(), std::min<std::size_t>(depth, 21));
  }
}

// Short frames copied into a batch outbox and never given way are written
// from the outbox's own buffer as they are: one write of all of them.
TEST(FramedOutboxCopies, CopiedFramesQueuedTogetherGoOutInOneWrite) {
  WritePolicy policy = WritePolicy::drop_oldest(64);
  policy.drain = DrainMode::BatchAll;
  FramedOutbox outbox(policy);
  Bytes want;
  for (std::uint8_t i = 1; i <= 20; ++i) {
    const Bytes frame(10 + i, i);
    want.insert(want.end(), frame.begin(), frame.end());
    ASSERT_TRUE(outbox.EnqueueCopy(frame, false, /*only_if_room=*/false));
  }
  Sink sink;
  ASSERT_TRUE(outbox.Drain(sink.Writer()));
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.bytes, want);
  EXPECT_EQ(outbox.FramesWritten(), 20u);
  EXPECT_FALSE(outbox.HasPending());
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

// ---------------------------------------------------------------------------
// Accounting: every non-null frame given to Enqueue is counted in exactly one
// of Dropped(), Discarded(), FramesWritten() and PendingFrames().

// Frame `id` of `size` bytes: size - 1 non-zero bytes derived from the id, then
// the delimiter, so the frames whose last byte a writer took are the zero
// bytes it took. A zero-length frame has no bytes at all.
SharedFrame AccountedFrame(std::uint32_t id, std::size_t size) {
  Bytes f;
  for (std::size_t i = 0; i + 1 < size; ++i) f.push_back(static_cast<std::uint8_t>(1 + (id * 7 + i) % 255));
  if (size > 0) f.push_back(0);
  return std::make_shared<const Bytes>(std::move(f));
}

// One writer call as the outbox made it: what it was offered and what the
// writer answered.
struct WriterCall {
  Bytes offered;
  long taken;
};

// What the outbox should hold and where every frame went, restated from its
// documented behaviour. Replays the writer calls of one real Drain and checks
// that the outbox offered exactly the bytes it should have.
class OutboxModel {
 public:
  explicit OutboxModel(WritePolicy policy) : policy_(policy) {}

  bool Enqueue(std::uint32_t id, std::size_t size, int64_t now_us, bool keyframe) {
    switch (policy_.drop) {
      case WritePolicy::DropMode::DropOnFail:
        if (queue_.size() >= policy_.max_depth) {
          ++dropped_;
          return false;
        }
        break;
      case WritePolicy::DropMode::DropOldest:
        while (!queue_.empty() && queue_.size() >= policy_.max_depth) EvictOne();
        break;
      case WritePolicy::DropMode::StaleEviction:
        while (!queue_.empty() && queue_bytes_ + size > policy_.max_bytes) EvictOne();
        break;
    }
    queue_.push_back({id, size, now_us, keyframe});
    queue_bytes_ += size;
    return true;
  }

  // Mirrors Drain given the calls the real writer received; false when the
  // model expected a different call or another number of calls.
  ::testing::AssertionResult Drain(const std::vector<WriterCall>& calls, int64_t now_us,
                                   bool returned) {
    std::size_t next = 0;
    std::string why;
    const auto write = [&]() -> bool {
      if (next >= calls.size()) {
        why = "the outbox did not call the writer";
        return false;
      }
      const WriterCall& call = calls[next++];
      if (call.offered != Rest()) {
        why = "offered bytes differ from the unwritten rest of the in-flight buffer";
        return false;
      }
      if (call.taken < 0) return false;
      Advance(static_cast<std::size_t>(call.taken));
      return true;
    };
    bool ok = true;
    if (Active()) {
      ok = write();
      if (ok && !Active()) ok = SweepAndPromote(now_us) ? write() : true;
    } else {
      ok = SweepAndPromote(now_us) ? write() : true;
    }
    if (!why.empty()) return ::testing::AssertionFailure() << why;
    if (next != calls.size()) {
      return ::testing::AssertionFailure() << calls.size() << " writer calls, expected " << next;
    }
    if (ok != returned) return ::testing::AssertionFailure() << "Drain returned " << returned;
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult FinishInFlight(const std::vector<WriterCall>& calls) {
    const std::size_t expected = Active() ? 1 : 0;
    if (calls.size() != expected) {
      return ::testing::AssertionFailure() << calls.size() << " writer calls, expected " << expected;
    }
    if (expected == 0) return ::testing::AssertionSuccess();
    if (calls[0].offered != Rest()) {
      return ::testing::AssertionFailure() << "offered bytes differ from the in-flight rest";
    }
    if (calls[0].taken >= 0) Advance(static_cast<std::size_t>(calls[0].taken));
    return ::testing::AssertionSuccess();
  }

  void Clear() {
    discarded_ += queue_.size() + (in_flight_.size() - done_);
    queue_.clear();
    queue_bytes_ = 0;
    in_flight_.clear();
    in_flight_bytes_ = off_ = done_ = 0;
  }

  bool Active() const { return off_ < in_flight_bytes_; }
  uint64_t dropped() const { return dropped_; }
  uint64_t discarded() const { return discarded_; }
  // Zero-length frames counted as written; the others show in the writer's bytes.
  uint64_t empty_written() const { return empty_written_; }
  std::size_t queued() const { return queue_.size(); }
  std::size_t pending_frames() const { return queue_.size() + (in_flight_.size() - done_); }
  std::size_t pending_bytes() const { return queue_bytes_ + (in_flight_bytes_ - off_); }

 private:
  struct Entry {
    std::uint32_t id;
    std::size_t size;
    int64_t at_us;
    bool keyframe;
  };

  void EvictOne() {
    auto victim = queue_.begin();
    if (policy_.protect_below_bytes > 0) {
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->size >= policy_.protect_below_bytes) {
          victim = it;
          break;
        }
      }
    }
    queue_bytes_ -= victim->size;
    queue_.erase(victim);
    ++dropped_;
  }

  // True when a buffer was promoted and is waiting for the writer.
  bool SweepAndPromote(int64_t now_us) {
    if (policy_.drop == WritePolicy::DropMode::StaleEviction && policy_.max_age.count() > 0) {
      for (auto it = queue_.begin(); it != queue_.end();) {
        const bool protected_small =
            policy_.protect_below_bytes > 0 && it->size < policy_.protect_below_bytes;
        if (now_us - it->at_us > policy_.max_age.count() && !it->keyframe && !protected_small) {
          queue_bytes_ -= it->size;
          it = queue_.erase(it);
          ++dropped_;
        } else {
          ++it;
        }
      }
    }
    if (queue_.empty()) return false;
    in_flight_.clear();
    const std::size_t take =
        policy_.drain == WritePolicy::DrainMode::BatchAll ? queue_.size() : std::size_t{1};
    for (std::size_t i = 0; i < take; ++i) {
      in_flight_.push_back(queue_.front());
      queue_bytes_ -= queue_.front().size;
      queue_.pop_front();
    }
    in_flight_bytes_ = 0;
    for (const Entry& e : in_flight_) in_flight_bytes_ += e.size;
    off_ = done_ = 0;
    Advance(0);
    return Active();
  }

  // Moves the offset on by `taken` (clamped to the buffer) and counts the
  // frames it has now passed entirely.
  void Advance(std::size_t taken) {
    off_ = std::min(off_ + taken, in_flight_bytes_);
    std::size_t end = 0;
    for (std::size_t i = 0; i < in_flight_.size(); ++i) {
      end += in_flight_[i].size;
      if (i < done_ || end > off_) continue;
      done_ = i + 1;
      if (in_flight_[i].size == 0) ++empty_written_;
    }
    if (!Active()) {
      in_flight_.clear();
      in_flight_bytes_ = off_ = done_ = 0;
    }
  }

  Bytes Rest() const {
    Bytes all;
    for (const Entry& e : in_flight_) {
      const SharedFrame f = AccountedFrame(e.id, e.size);
      all.insert(all.end(), f->begin(), f->end());
    }
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(off_), all.end());
  }

  const WritePolicy policy_;
  std::deque<Entry> queue_;
  std::size_t queue_bytes_ = 0;
  std::vector<Entry> in_flight_;  // the frames of the in-flight buffer, in order
  std::size_t in_flight_bytes_ = 0;
  std::size_t off_ = 0;
  std::size_t done_ = 0;  // leading frames of in_flight_ counted as written
  uint64_t dropped_ = 0;
  uint64_t discarded_ = 0;
  uint64_t empty_written_ = 0;
};

// A deterministic pseudo-random run of Enqueue (sizes 0 to 40, now and then a
// null frame), Drain and FinishInFlight through a writer that takes any amount
// including nothing, claims more than offered or fails, and Clear; after every
// step the counters must account for every frame, FramesWritten must equal the
// delimiters the writer took plus the zero-length frames promoted, and the
// outbox must agree with the model.
TEST(FramedOutboxAccounting, RandomOperationsAccountForEveryFrame) {
  const struct {
    const char* name;
    WritePolicy policy;
  } kPolicies[] = {
      {"drop_oldest(3)", WritePolicy::drop_oldest(3)},
      {"drop_on_fail(3)", WritePolicy::drop_on_fail(3)},
      {"stale_eviction", WritePolicy::stale_eviction(150, milliseconds{40}, DrainMode::OneAtATime, 6)},
      {"lossless", WritePolicy::lossless()},
  };
  constexpr int kSteps = 4000;
  for (const auto& p : kPolicies) {
    for (const DrainMode drain : {DrainMode::OneAtATime, DrainMode::BatchAll}) {
      WritePolicy policy = p.policy;
      policy.drain = drain;
      SCOPED_TRACE(testing::Message() << p.name << ", drain mode " << static_cast<int>(drain));

      std::mt19937 rng(20240611u + static_cast<unsigned>(drain));
      const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
      FakeClock clock;
      FramedOutbox outbox(policy, clock.Fn());
      OutboxModel model(policy);

      std::vector<WriterCall> calls;
      uint64_t delimiters_taken = 0;
      const FramedOutbox::WriteFn writer = [&](const std::uint8_t* data, std::size_t len) -> long {
        long taken;
        const std::uint32_t roll = pick(100);
        if (roll < 5) {
          taken = -1;
        } else if (roll < 15) {
          taken = 0;
        } else if (roll < 40) {
          taken = static_cast<long>(len);
        } else if (roll < 45) {
          taken = static_cast<long>(len + 1 + pick(8));  // claims more than it was offered
        } else {
          taken = static_cast<long>(pick(static_cast<std::uint32_t>(len) + 1));
        }
        const std::size_t took = taken < 0 ? 0 : std::min(len, static_cast<std::size_t>(taken));
        delimiters_taken += static_cast<uint64_t>(std::count(data, data + took, std::uint8_t{0}));
        calls.push_back({Bytes(data, data + len), taken});
        return taken;
      };

      uint64_t given = 0;  // non-null frames handed to Enqueue
      std::uint32_t next_id = 1;
      for (int step = 0; step < kSteps; ++step) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        clock.now_us += pick(4) == 0 ? pick(30'000) : 0;
        calls.clear();
        const std::uint32_t op = pick(100);
        if (op < 45) {
          const std::size_t size = pick(8) == 0 ? 0 : pick(41);
          const bool keyframe = pick(5) == 0;
          const std::uint32_t id = next_id++;
          const SharedFrame frame = AccountedFrame(id, size);
          // An empty vector's data() may be null, which would be a null frame.
          static const std::uint8_t kNoBytes = 0;
          const std::uint8_t* bytes = size > 0 ? frame->data() : &kNoBytes;
          const bool accepted = pick(2) == 0 ? outbox.Enqueue(frame, keyframe)
                                             : outbox.Enqueue(bytes, size, keyframe);
          ++given;
          ASSERT_EQ(accepted, model.Enqueue(id, size, clock.now_us, keyframe));
        } else if (op < 48) {
          ASSERT_FALSE(outbox.Enqueue(SharedFrame{}, false));
          ASSERT_FALSE(outbox.Enqueue(nullptr, 0, false));
        } else if (op < 85) {
          const bool ok = outbox.Drain(writer);
          ASSERT_TRUE(model.Drain(calls, clock.now_us, ok));
        } else if (op < 95) {
          const bool ok = outbox.FinishInFlight(writer);
          ASSERT_EQ(ok, calls.empty() || calls[0].taken >= 0);
          ASSERT_TRUE(model.FinishInFlight(calls));
        } else {
          outbox.Clear();
          model.Clear();
        }

        ASSERT_EQ(outbox.Dropped() + outbox.Discarded() + outbox.FramesWritten() +
                      outbox.PendingFrames(),
                  given);
        ASSERT_EQ(outbox.FramesWritten(), delimiters_taken + model.empty_written());
        ASSERT_EQ(outbox.Dropped(), model.dropped());
        ASSERT_EQ(outbox.Discarded(), model.discarded());
        ASSERT_EQ(outbox.PendingFrames(), model.pending_frames());
        ASSERT_EQ(outbox.PendingBytes(), model.pending_bytes());
        ASSERT_EQ(outbox.QueuedFrames(), model.queued());
        ASSERT_EQ(outbox.InFlightActive(), model.Active());
      }
      // The run must have reached every outcome, or it proves little.
      EXPECT_GT(outbox.FramesWritten(), 100u);
      EXPECT_GT(model.empty_written(), 10u);
      EXPECT_GT(outbox.Discarded(), 10u);
      if (policy.max_depth != WritePolicy::kUnbounded || policy.max_bytes != WritePolicy::kUnbounded) {
        EXPECT_GT(outbox.Dropped(), 10u);
      }
    }
  }
}

// Direct cases: frames enqueued at once, then each step is one Drain through
// a writer taking at most `take` bytes per call (kFail: failing), or a Clear,
// followed by the counters expected.
TEST(FramedOutboxAccounting, CountsAsFrameEndsPassAndOnClear) {
  constexpr long kClear = -2;
  constexpr long kFail = -1;
  struct Step {
    long take;
    uint64_t written;
    uint64_t discarded;
    std::size_t pending;
  };
  const struct {
    const char* what;
    DrainMode drain;
    std::vector<std::size_t> sizes;
    std::vector<Step> steps;
  } kCases[] = {
      {"joined batch of 3 written in pieces counts 1, 2, 3 as each end passes",
       DrainMode::BatchAll,
       {10, 20, 30},
       {{9, 0, 0, 3}, {1, 1, 0, 2}, {19, 1, 0, 2}, {1, 2, 0, 1}, {29, 2, 0, 1}, {1, 3, 0, 0}}},
      {"one write passing two ends counts both", DrainMode::BatchAll, {10, 20, 30},
       {{35, 2, 0, 1}, {100, 3, 0, 0}}},
      {"Clear of a partly written batch discards its unfinished frames", DrainMode::BatchAll,
       {10, 20, 30}, {{15, 1, 0, 2}, {kClear, 1, 2, 0}}},
      {"Clear at a frame end inside a batch", DrainMode::BatchAll, {10, 20, 30},
       {{30, 2, 0, 1}, {kClear, 2, 1, 0}}},
      {"Clear of a part-written frame and the queue behind it", DrainMode::OneAtATime, {10, 20},
       {{5, 0, 0, 2}, {kClear, 0, 2, 0}}},
      {"a failed write counts nothing; Clear then discards all", DrainMode::BatchAll, {10, 20},
       {{kFail, 0, 0, 2}, {kClear, 0, 2, 0}}},
      {"zero-length frame counts as written when promoted", DrainMode::OneAtATime, {0, 5},
       {{0, 1, 0, 1}, {5, 2, 0, 0}, {kClear, 2, 0, 0}}},
      {"zero-length frames alone in a batch all count at promotion", DrainMode::BatchAll, {0, 0},
       {{0, 2, 0, 0}}},
      {"zero-length frames in a batch count when the offset reaches them", DrainMode::BatchAll,
       {5, 0, 5, 0}, {{4, 0, 0, 4}, {1, 2, 0, 2}, {5, 4, 0, 0}}},
      {"a batch led by a zero-length frame counts it before any byte", DrainMode::BatchAll,
       {0, 5}, {{0, 1, 0, 1}, {kClear, 1, 1, 0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    WritePolicy policy = WritePolicy::lossless();
    policy.drain = c.drain;
    FramedOutbox outbox(policy);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      ASSERT_TRUE(outbox.Enqueue(AccountedFrame(static_cast<std::uint32_t>(i + 1), c.sizes[i]), false));
    }
    ASSERT_EQ(outbox.PendingFrames(), c.sizes.size());
    for (std::size_t s = 0; s < c.steps.size(); ++s) {
      const Step& step = c.steps[s];
      if (step.take == kClear) {
        outbox.Clear();
      } else {
        Sink sink;
        sink.fail = step.take == kFail;
        sink.budget = step.take < 0 ? 0 : static_cast<std::size_t>(step.take);
        EXPECT_EQ(outbox.Drain(sink.Writer()), step.take != kFail) << "step " << s;
      }
      EXPECT_EQ(outbox.FramesWritten(), step.written) << "step " << s;
      EXPECT_EQ(outbox.Discarded(), step.discarded) << "step " << s;
      EXPECT_EQ(outbox.PendingFrames(), step.pending) << "step " << s;
      EXPECT_EQ(outbox.Dropped(), 0u) << "step " << s;
    }
  }
}

// Each finished frame is reported with the bytes the writer took after its
// end in the same call, so the bytes taken so far less that are where the
// frame ends: joined or not, however the writes split the frames.
TEST(FramedOutboxAccounting, ReportsWhereEachFrameEndedInTheWrites) {
  const std::vector<std::size_t> sizes = {10, 20, 30, 7};
  const std::vector<std::size_t> expected_ends = {10, 30, 60, 67};
  for (const DrainMode drain : {DrainMode::OneAtATime, DrainMode::BatchAll}) {
    for (const std::size_t budget : std::vector<std::size_t>{1, 5, 13, 64}) {
      SCOPED_TRACE(testing::Message() << "budget " << budget
                                      << (drain == DrainMode::BatchAll ? ", joined" : ""));
      WritePolicy policy = WritePolicy::lossless();
      policy.drain = drain;
      FramedOutbox outbox(policy);
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        ASSERT_TRUE(outbox.Enqueue(MakeFrame(sizes[i], static_cast<std::uint8_t>(i + 1)), false));
      }
      Sink sink;
      sink.budget = budget;
      std::vector<std::size_t> ends;
      const FramedOutbox::FrameEndFn record = [&](std::size_t bytes_after) {
        ends.push_back(sink.bytes.size() - bytes_after);
      };
      // Finishing alone writes only the frame begun; it must report alike.
      for (int call = 0; outbox.PendingFrames() > 0; ++call) {
        ASSERT_LT(call, 1000);
        ASSERT_TRUE(call % 2 == 0 ? outbox.Drain(sink.Writer(), record)
                                  : outbox.FinishInFlight(sink.Writer(), record));
      }
      EXPECT_EQ(ends, expected_ends);
    }
  }
}

// Frames the writer took but the device then threw away leave "written" for
// "discarded" in one step, never more than were written.
TEST(FramedOutboxAccounting, WrittenFramesThrownAwayMoveToDiscarded) {
  FramedOutbox outbox(WritePolicy::lossless());
  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(outbox.Enqueue(MakeFrame(8, i), false));
  Sink sink;
  while (outbox.PendingFrames() > 0) ASSERT_TRUE(outbox.Drain(sink.Writer()));
  ASSERT_TRUE(outbox.Enqueue(MakeFrame(8, 4), false));

  outbox.DiscardWritten(2);
  FramedOutbox::Accounting counts = outbox.Account();
  EXPECT_EQ(counts.written, 1u);
  EXPECT_EQ(counts.discarded, 2u);
  EXPECT_EQ(counts.pending, 1u);

  outbox.DiscardWritten(5);
  counts = outbox.Account();
  EXPECT_EQ(counts.written, 0u);
  EXPECT_EQ(counts.discarded, 3u);
  EXPECT_EQ(counts.pending, 1u);
  EXPECT_EQ(outbox.FramesWritten(), 0u);
  EXPECT_EQ(outbox.Discarded(), 3u);
}

// A monitoring thread's snapshot must never find a frame counted nowhere (nor
// twice) while the drainer writes, completes and clears frames.
TEST(FramedOutboxAccounting, ConcurrentSnapshotsAccountForEveryFrameGiven) {
  FramedOutbox outbox(WritePolicy::drop_oldest(4));
  std::atomic<uint64_t> given{0};
  std::atomic<bool> done{false};
  const SharedFrame frame = MakeFrame(8, 1);
  const FramedOutbox::WriteFn half = [](const std::uint8_t*, std::size_t len) {
    return static_cast<long>((len + 1) / 2);
  };
  std::thread drainer([&] {
    for (int i = 0; i < 100'000; ++i) {
      outbox.Enqueue(frame, false);
      outbox.Enqueue(frame, false);
      given.fetch_add(2);  // after Enqueue: a snapshot may count a frame just before this
      outbox.Drain(half);
      outbox.Drain(half);
      if (i % 3 == 0) outbox.Clear();
    }
    done = true;
  });
  uint64_t miscounts = 0;
  while (!done) {
    const uint64_t given_before = given.load();
    const FramedOutbox::Accounting a = outbox.Account();
    const uint64_t given_after = given.load();
    const uint64_t counted = a.dropped + a.discarded + a.written + a.pending;
    if (counted < given_before || counted > given_after + 2) ++miscounts;
  }
  drainer.join();
  EXPECT_EQ(miscounts, 0u);
  const FramedOutbox::Accounting a = outbox.Account();
  EXPECT_EQ(a.dropped + a.discarded + a.written + a.pending, given.load());
}

}  // namespace
}  // namespace zentha_schema::transport
