// The send path of the framed endpoint: per-stream rules, decimation, the
// encoded-frame cache, the keyframes-only gate, the largest frame it sends,
// and when Start is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/endpoint_harness.h"
#include "zentha_schema/transport/framed_fd.h"
#include "zentha_schema/transport/framing.h"
#include "zentha_schema/transport/link.h"

namespace zentha_schema::transport {
namespace {

using zentha_schema::testing::Clock;
using zentha_schema::testing::MakeMessage;
using zentha_schema::testing::MessageSink;
using zentha_schema::testing::PeerReader;
using zentha_schema::testing::StderrCapture;
using zentha_schema::testing::ThreadsNamed;
using zentha_schema::testing::ThreadsNamedOnceJoined;
using zentha_schema::testing::WaitUntil;

// Sixty seconds in nanoseconds, passed wherever a stall or a degrade hold must not run out while a
// case runs.
constexpr int64_t kLongNs = 60'000'000'000;
// Streams without rules that mark the end of a case, one per outbox.
constexpr uint32_t kControlSentinelStream = 99;
// No case sends on stream 98 or 99, so Drain can strip the sentinels by stream id alone; 98
// travels as bulk and 99 as control.
constexpr uint32_t kBulkSentinelStream = 98;

// A connected socket pair; the endpoint takes `endpoint_fd`, the test plays
// the peer on `peer_fd`.
struct SocketLink {
  // The first descriptor goes to the endpoint, which closes it itself on Stop, so the destructor
  // closes only the peer's.
  SocketLink() {
    const auto [a, b] = MakeFdPair();
    endpoint_fd = a;
    peer_fd = b;
  }
  ~SocketLink() { ClosePeer(); }
  // Resetting to -1 lets ClosePeer run again, from the destructor or after a test hands peer_fd to
  // a receiver, without closing a descriptor number the process may have reused.
  void ClosePeer() {
    if (peer_fd >= 0) close(peer_fd);
    peer_fd = -1;
  }
  int endpoint_fd = -1;
  int peer_fd = -1;
};

// A started endpoint over a socket pair with a peer that reads everything.
struct SendRig {
  // Members are built in declaration order, so `link` has opened both descriptors before `ep` and
  // `peer` take them; the lossless policy and the long stall keep the outboxes from shedding,
  // leaving the stream rules to decide what is dropped.
  explicit SendRig(int64_t degrade_hold_ns = kLongNs)
      : ep(link.endpoint_fd, WritePolicy::lossless(), kLongNs, degrade_hold_ns),
        peer(link.peer_fd) {}
  // The destructor body runs before any member is destroyed, so the I/O thread is stopped while
  // the peer and the socket pair still exist.
  ~SendRig() { ep.Stop(); }

  // Sends one sentinel through each outbox and waits for both: each outbox
  // is written in order, so everything sent before has arrived by then.
  // Returns what arrived before them.
  std::vector<wire::Message> Drain() {
    // A message built without the bulk flag goes to the control outbox and the bulk one below to
    // the bulk outbox, so one sentinel closes each.
    ep.Send(MakeMessage(kControlSentinelStream, 0, "end"));
    wire::Message bulk_sentinel = MakeMessage(kBulkSentinelStream, 0, "end", /*bulk=*/true);
    bulk_sentinel.no_degrade = true;  // passes a closed keyframes-only gate
    ep.Send(bulk_sentinel);
    // Takes a fresh snapshot on every call, since messages keep arriving while WaitUntil polls.
    const auto arrived = [&](uint32_t stream_id) {
      for (const wire::Message& m : peer.sink().Snapshot()) {
        if (m.stream_id == stream_id) return true;
      }
      return false;
    };
    EXPECT_TRUE(WaitUntil([&] {
      return arrived(kControlSentinelStream) && arrived(kBulkSentinelStream);
    }));
    std::vector<wire::Message> got;
    // Only the sentinels are removed; the rest stay in arrival order, which mixes the two
    // outboxes, so callers comparing across them sort first, as StreamAndSeq does.
    for (wire::Message& m : peer.sink().Snapshot()) {
      if (m.stream_id != kControlSentinelStream && m.stream_id != kBulkSentinelStream) {
        got.push_back(std::move(m));
      }
    }
    return got;
  }

  SocketLink link;
  FramedFdEndpoint ep;
  PeerReader peer;
};

// One send of a case: the stream, the sequence number, and whether it travels as bulk.
struct Sent {
  uint32_t stream_id;
  uint32_t seq;
  bool bulk;
};

// The two outboxes drain independently, so their frames may arrive in either order; sorting turns
// the result into a set. For example control (3,0) and bulk (3,1) may arrive as (3,1),(3,0) and
// still yield {(3,0),(3,1)}.
std::vector<std::pair<uint32_t, uint32_t>> StreamAndSeq(const std::vector<wire::Message>& got) {
  std::vector<std::pair<uint32_t, uint32_t>> ids;
  for (const wire::Message& m : got) ids.emplace_back(m.stream_id, m.seq);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(FramedFdEndpointSendRules, StreamRulesDecideWhatReachesThePeer) {
  // Long enough that back-to-back sends always fall inside it.
  constexpr int64_t kGapUs = 10'000'000;
  using Policy = std::shared_ptr<const StreamPolicy>;
  const auto rules = [](StreamPolicy p) {
    return std::make_shared<const StreamPolicy>(std::move(p));
  };
  // Trace of "bulk does not restart the gap": bulk (4,0) passes untouched, control (4,1) is the
  // first non-bulk message so it passes and starts the 10 s gap, bulk (4,2) passes, and control
  // (4,3) falls inside the gap and is dropped, leaving {(4,0),(4,1),(4,2)}.
  const struct {
    const char* name;
    Policy policy;
    std::vector<Sent> sent;
    std::vector<std::pair<uint32_t, uint32_t>> expected;  // sorted
  } kCases[] = {
      {"no policy", nullptr, {{3, 0, false}, {3, 1, true}}, {{3, 0}, {3, 1}}},
      {"empty policy", rules({}), {{3, 0, false}, {3, 1, true}}, {{3, 0}, {3, 1}}},
      {"drop discards its stream, bulk or not, and no other",
       rules({{3, {.drop = true}}}),
       {{3, 0, false}, {1, 0, false}, {3, 1, true}, {1, 1, true}},
       {{1, 0}, {1, 1}}},
      {"drop wins over a gap",
       rules({{3, {.drop = true, .min_gap_us = kGapUs}}}),
       {{3, 0, false}, {3, 1, true}},
       {}},
      {"a gap passes the first non-bulk message and drops the rest",
       rules({{4, {.min_gap_us = kGapUs}}}),
       {{4, 0, false}, {4, 1, false}, {4, 2, false}},
       {{4, 0}}},
      {"bulk is never decimated",
       rules({{4, {.min_gap_us = kGapUs}}}),
       {{4, 0, true}, {4, 1, true}, {4, 2, true}},
       {{4, 0}, {4, 1}, {4, 2}}},
      {"bulk does not restart the gap",
       rules({{4, {.min_gap_us = kGapUs}}}),
       {{4, 0, true}, {4, 1, false}, {4, 2, true}, {4, 3, false}},
       {{4, 0}, {4, 1}, {4, 2}}},
      {"each stream keeps its own gap",
       rules({{4, {.min_gap_us = kGapUs}}, {5, {.min_gap_us = kGapUs}}}),
       {{4, 0, false}, {5, 0, false}, {4, 1, false}, {5, 1, false}},
       {{4, 0}, {5, 0}}},
      {"a zero gap decimates nothing",
       rules({{4, {.min_gap_us = 0}}}),
       {{4, 0, false}, {4, 1, false}},
       {{4, 0}, {4, 1}}},
  };
  // Each case gets a fresh rig so no gap state or policy carries over, and the policy is set
  // before Start so even the first send meets it.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SendRig rig;
    rig.ep.SetStreamPolicy(c.policy);
    rig.ep.Start(nullptr, nullptr);
    // Back-to-back sends all land within kGapUs of each other, so any decimation shows up as a
    // drop.
    for (const Sent& s : c.sent) rig.ep.Send(MakeMessage(s.stream_id, s.seq, "x", s.bulk));
    EXPECT_EQ(StreamAndSeq(rig.Drain()), c.expected);
  }
}

// A batch of frames given as line bytes meets the stream's rules as the
// same frames sent one at a time would.
TEST(FramedFdEndpointSendRules, ABatchOfLinesMeetsTheRulesFrameByFrame) {
  using Policy = std::shared_ptr<const StreamPolicy>;
  const auto rules = [](StreamPolicy p) {
    return std::make_shared<const StreamPolicy>(std::move(p));
  };
  const struct {
    const char* name;
    Policy policy;
    std::vector<uint32_t> expected_seqs;
  } kCases[] = {
      {"no policy", nullptr, {0, 1, 2, 3}},
      {"a rule for another stream", rules({{9, {.drop = true}}}), {0, 1, 2, 3}},
      {"drop", rules({{6, {.drop = true}}}), {}},
      {"a gap passes the first", rules({{6, {.min_gap_us = 10'000'000}}}), {0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SendRig rig;
    rig.ep.SetStreamPolicy(c.policy);
    rig.ep.Start(nullptr, nullptr);
    // `lines` holds the four encoded frames back to back and `ends` the offset just past each;
    // with frames of n bytes each, ends is {n, 2n, 3n, 4n}.
    std::vector<uint8_t> lines;
    std::vector<std::size_t> ends;
    for (uint32_t seq = 0; seq < 4; ++seq) {
      const wire::Message m = MakeMessage(6, seq, std::string(30, 'p'));
      AppendFramed(lines, m.stream_id, m.seq, m.timestamp, m.payload);
      ends.push_back(lines.size());
    }
    // All four frames arrive in one call, yet the expected results show each judged alone: under a
    // gap only seq 0 passes, under drop none do, and a rule for stream 9 leaves all four.
    rig.ep.SendLines(MakeMessage(6, 0, ""), lines, ends);
    std::vector<std::pair<uint32_t, uint32_t>> expected;
    for (const uint32_t seq : c.expected_seqs) expected.emplace_back(6, seq);
    EXPECT_EQ(StreamAndSeq(rig.Drain()), expected);
  }
}

TEST(FramedFdEndpointSendRules, ANewPolicyReplacesEveryRule) {
  SendRig rig;
  rig.ep.Start(nullptr, nullptr);
  rig.ep.SetStreamPolicy(std::make_shared<const StreamPolicy>(
      StreamPolicy{{3, {.drop = true}}, {4, {.drop = true}}}));
  rig.ep.Send(MakeMessage(3, 0, "dropped"));
  rig.ep.Send(MakeMessage(4, 0, "dropped"));
  // The new policy replaces the whole earlier one rather than merging with it: stream 3 loses its
  // drop rule and passes, stream 4 keeps one.
  rig.ep.SetStreamPolicy(std::make_shared<const StreamPolicy>(StreamPolicy{{4, {.drop = true}}}));
  rig.ep.Send(MakeMessage(3, 1, "passes"));
  rig.ep.Send(MakeMessage(4, 1, "dropped"));
  // Null removes every rule, so stream 4 passes again; the expected set is (3,1) and (4,2).
  rig.ep.SetStreamPolicy(nullptr);
  rig.ep.Send(MakeMessage(4, 2, "passes"));
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{3, 1}, {4, 2}};
  EXPECT_EQ(StreamAndSeq(rig.Drain()), expected);
}

TEST(FramedFdEndpointSendRules, NonBulkPassesOnlyOnceTheGapSinceTheLastPassedHasElapsed) {
  constexpr auto kGap = std::chrono::milliseconds(100);
  constexpr uint32_t kStream = 4;
  SendRig rig;
  rig.ep.SetStreamPolicy(std::make_shared<const StreamPolicy>(
      StreamPolicy{{kStream, {.min_gap_us = kGap.count() * 1000}}}));
  rig.ep.Start(nullptr, nullptr);

  // The endpoint reads its clock inside Send, so between these two readings.
  struct Attempt {
    Clock::time_point before;
    Clock::time_point after;
  };
  std::vector<Attempt> attempts;
  const auto start = Clock::now();
  // Sends about every 3 ms for four gaps, roughly 400 ms, so up to some 130 attempts meet about
  // four chances to pass; seq doubles as the attempt index.
  for (uint32_t seq = 0; Clock::now() - start < 4 * kGap; ++seq) {
    const auto before = Clock::now();
    rig.ep.Send(MakeMessage(kStream, seq, "sample"));
    attempts.push_back({before, Clock::now()});
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  std::vector<bool> passed(attempts.size(), false);
  for (const wire::Message& m : rig.Drain()) {
    // Guards the index into `passed`: a seq at or past the attempt count would be a message this
    // loop never sent.
    ASSERT_LT(m.seq, attempts.size());
    passed[m.seq] = true;
  }

  ASSERT_TRUE(passed[0]) << "the stream's first message";
  // The clock is read in whole microseconds.
  constexpr auto kTick = std::chrono::microseconds(1);
  std::size_t last_passed = 0;
  std::size_t passes = 1;
  std::size_t drops = 0;
  for (std::size_t seq = 1; seq < attempts.size(); ++seq) {
    if (passed[seq]) {
      // For a pass, even the widest span between the readings, this send's end minus the last
      // pass's start, must reach the gap, less one tick lost to truncation to whole microseconds.
      EXPECT_GE(attempts[seq].after - attempts[last_passed].before, kGap - kTick)
          << "message " << seq << " passed too soon after message " << last_passed;
      last_passed = seq;
      ++passes;
    } else {
      // For a drop, even the narrowest span, this send's start minus the last pass's end, must
      // fall short of the gap plus one tick; otherwise the gap had already elapsed when the
      // message was dropped.
      EXPECT_LT(attempts[seq].before - attempts[last_passed].after, kGap + kTick)
          << "message " << seq << " dropped although the gap since message " << last_passed
          << " had elapsed";
      ++drops;
    }
  }
  // Over about 400 ms with a 100 ms gap about four messages pass; requiring three leaves room for
  // scheduling delays, and drops must outnumber passes.
  EXPECT_GE(passes, 3u);
  EXPECT_GT(drops, passes);
}

TEST(FramedFdEndpointSendCache, AnEncodedFrameIsSentAsItIsWhateverTheFields) {
  for (const bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk" : "control");
    SendRig rig;
    rig.ep.Start(nullptr, nullptr);

    // Send takes the message by reference and stores its encoding in `framed`, which the test
    // inspects after the call.
    wire::Message msg = MakeMessage(6, 1, "original", bulk);
    rig.ep.Send(msg);
    ASSERT_NE(msg.framed, nullptr) << "the first send caches the encoding";
    EXPECT_EQ(*msg.framed, EncodeFramed(MakeMessage(6, 1, "original")));
    const auto cached = msg.framed;
    // Changing the fields after the first send does not re-encode: the second send reuses the
    // cached bytes, so the peer sees seq 1 "original" twice.
    msg.seq = 2;
    msg.payload = wire::Payload("changed");
    rig.ep.Send(msg);
    EXPECT_EQ(msg.framed, cached);

    // Bytes set before the first send win over the fields: the peer receives seq 4 and its
    // payload, not seq 3.
    wire::Message preset = MakeMessage(6, 3, "fields", bulk);
    preset.framed = std::make_shared<const std::vector<uint8_t>>(
        EncodeFramed(MakeMessage(6, 4, "bytes set beforehand")));
    rig.ep.Send(preset);

    const std::vector<wire::Message> got = rig.Drain();
    ASSERT_EQ(got.size(), 3u);
    // All three messages share one outbox, bulk or not, and it writes in order, so arrival order
    // matches send order here.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(got[i].seq, 1u);
      EXPECT_EQ(got[i].payload.str(), "original");
    }
    EXPECT_EQ(got[2].seq, 4u);
    EXPECT_EQ(got[2].payload.str(), "bytes set beforehand");
  }
}

// Each video frame goes on stream 2 as bulk, so it meets the keyframes-only gate; its payload
// names its seq.
wire::Message Video(uint32_t seq, bool keyframe, bool no_degrade = false) {
  wire::Message msg = MakeMessage(2, seq, "video " + std::to_string(seq), /*bulk=*/true);
  msg.keyframe = keyframe;
  msg.no_degrade = no_degrade;
  return msg;
}

TEST(FramedFdEndpointDegrade, RequestedDegradeShedsBulkDeltasSilentlyWhileHeld) {
  StderrCapture err;
  SendRig rig(kLongNs);
  rig.ep.Start(nullptr, nullptr);
  EXPECT_FALSE(rig.ep.video_degraded());
  // The request closes the gate at once, before any frame has been dropped.
  rig.ep.RequestVideoDegrade();
  EXPECT_TRUE(rig.ep.video_degraded());

  // Trace: delta 1 is shed; keyframe 2 passes but, with the hold still running, leaves the gate
  // closed; delta 3 is shed; no_degrade 4 passes; non-bulk 5 passes although decimatable; the
  // repeated request keeps the gate closed and delta 6 is shed, three in all.
  rig.ep.Send(Video(1, /*keyframe=*/false));
  rig.ep.Send(Video(2, /*keyframe=*/true));  // passes, but the hold has not run out
  rig.ep.Send(Video(3, /*keyframe=*/false));
  rig.ep.Send(Video(4, /*keyframe=*/false, /*no_degrade=*/true));
  wire::Message decimatable = MakeMessage(1, 5, "not bulk");
  decimatable.decimatable = true;
  rig.ep.Send(decimatable);
  rig.ep.RequestVideoDegrade();
  rig.ep.Send(Video(6, /*keyframe=*/false));

  EXPECT_EQ(rig.ep.degrade_dropped(), 3u);
  EXPECT_TRUE(rig.ep.video_degraded());
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{1, 5}, {2, 2}, {2, 4}};
  EXPECT_EQ(StreamAndSeq(rig.Drain()), expected);
  rig.ep.Stop();
  // Shedding under a requested degrade writes nothing to stderr.
  EXPECT_EQ(err.text(), "");
}

TEST(FramedFdEndpointDegrade, AKeyframeAfterTheHoldReopensTheGateAndSaysSoOnce) {
  constexpr int64_t kHoldNs = 100'000'000;
  StderrCapture err;
  SendRig rig(kHoldNs);
  rig.ep.Start(nullptr, nullptr);
  rig.ep.RequestVideoDegrade();
  rig.ep.Send(Video(1, /*keyframe=*/false));
  rig.ep.Send(Video(2, /*keyframe=*/false));
  // Twice the hold, so the hold is surely over before delta 3.
  std::this_thread::sleep_for(std::chrono::nanoseconds(2 * kHoldNs));
  // The hold is over, yet deltas are shed until a keyframe comes.
  rig.ep.Send(Video(3, /*keyframe=*/false));
  EXPECT_TRUE(rig.ep.video_degraded());
  rig.ep.Send(Video(4, /*keyframe=*/true));
  EXPECT_FALSE(rig.ep.video_degraded());
  // Trace: deltas 1, 2 and 3 are shed, keyframe 4 reopens the gate, and 5 and 6 pass, so three are
  // counted and the single clearing line reports three.
  rig.ep.Send(Video(5, /*keyframe=*/false));
  rig.ep.Send(Video(6, /*keyframe=*/true));

  EXPECT_EQ(rig.ep.degrade_dropped(), 3u);
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{2, 4}, {2, 5}, {2, 6}};
  EXPECT_EQ(StreamAndSeq(rig.Drain()), expected);
  rig.ep.Stop();
  EXPECT_EQ(err.text(),
            "zentha-schema: link congestion cleared — resuming full-rate video (3 frames shed at "
            "the keyframes-only gate)\n");
}

// A message whose frame is exactly `stuffed` bytes before its delimiter. The
// stuffed size grows with the payload by one byte, or two where a COBS block
// ends, so some sequence number (whose encoding takes 0 to 5 bytes) hits it.
wire::Message MessageOfStuffedSize(uint32_t stream_id, std::size_t stuffed) {
  for (const uint32_t seq : {0u, 1u, 300u, 70'000u, 20'000'000u, 3'000'000'000u}) {
    const auto size_with = [&](std::size_t payload) {
      // The encoded frame ends with its delimiter, so subtracting one gives the stuffed size the
      // limit applies to.
      return EncodeFramed(MakeMessage(stream_id, seq, std::string(payload, 'x'))).size() - 1;
    };
    // The longest payload whose frame is no longer than `stuffed`.
    std::size_t lo = 0;
    std::size_t hi = stuffed;
    while (lo < hi) {
      // Rounding mid up keeps the loop moving when lo and hi differ by one: with lo 4 and hi 5,
      // mid is 5 and either lo becomes 5 or hi becomes 4, whereas mid 4 would set lo to 4 again
      // and never end.
      const std::size_t mid = (lo + hi + 1) / 2;
      if (size_with(mid) <= stuffed) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    // The size can jump past `stuffed` by two, so one seq may have no exact fit and the next seq,
    // whose encoding has another length, is tried.
    if (size_with(lo) == stuffed) return MakeMessage(stream_id, seq, std::string(lo, 'x'));
  }
  // A non-fatal failure: the caller goes on with an empty message.
  ADD_FAILURE() << "no message of " << stuffed << " stuffed bytes";
  return {};
}

// The largest frame every receiver accepts reaches a receiving endpoint
// whole; a frame one byte longer is dropped at the send: counted in
// dropped(), never queued, and reported once with its size and the limit.
TEST(FramedFdEndpointSendLimits, TheLargestFrameAReceiverAcceptsIsSentAndALongerOneDropped) {
  StderrCapture err;
  SocketLink link;
  MessageSink received;
  // The receiver sits on the other end of the same socket pair, so the sender's bytes pass through
  // a real decoder.
  FramedFdEndpoint receiver(link.peer_fd, WritePolicy::lossless());
  link.peer_fd = -1;  // the receiver owns it now
  receiver.Start([&](wire::Message msg, Endpoint*) { received.Add(std::move(msg)); }, nullptr);
  FramedFdEndpoint sender(link.endpoint_fd, WritePolicy::lossless(), kLongNs);
  sender.Start(nullptr, nullptr);

  constexpr std::size_t kLimit = FramedFdEndpoint::kMaxFrameLineBytes;
  // The two messages use different streams, so the one frame received can only be the largest.
  const wire::Message too_long = MessageOfStuffedSize(2, kLimit + 1);
  const wire::Message largest = MessageOfStuffedSize(1, kLimit);
  // The oversize frame is counted and refused inside Send itself, before anything is queued, so
  // both counters are checked with no wait.
  sender.Send(too_long);
  EXPECT_EQ(sender.dropped(), 1u);
  EXPECT_EQ(sender.pending_frames(), 0u);
  sender.Send(largest);
  ASSERT_TRUE(received.WaitForCount(1));
  // Stopping both before the snapshot leaves no thread adding to `received` while it is read.
  sender.Stop();
  receiver.Stop();

  const auto got = received.Snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].stream_id, 1u);
  EXPECT_EQ(got[0].payload.str(), largest.payload.str());
  EXPECT_EQ(receiver.corrupt_segments(), 0u);
  const FramedOutbox::Accounting counts = sender.outbound_accounting();
  EXPECT_EQ(counts.dropped, 1u);
  EXPECT_EQ(counts.written, 1u);
  // Nothing is left queued or discarded: only the one oversize drop and the one written frame.
  EXPECT_EQ(counts.pending + counts.discarded, 0u);
  EXPECT_EQ(err.text(), "zentha-schema: frame too large to send (" + std::to_string(kLimit + 1) +
                            " bytes on the line before the delimiter, more than the " +
                            std::to_string(kLimit) + " a receiver accepts) — dropped\n");
}

TEST(FramedFdEndpointLifecycle, StartIsRefusedUntilStopHasJoinedTheEarlierThread) {
  const struct {
    const char* name;
    bool thread_ends_first;
  } kCases[] = {
      {"earlier thread still running", false},
      {"earlier thread ended by itself when the peer closed the fixed link", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SocketLink link;
    MessageSink first_sink;
    MessageSink second_sink;
    std::atomic<int> first_closed{0};
    std::atomic<int> second_closed{0};
    const auto into = [](MessageSink* sink) {
      return [sink](wire::Message msg, Endpoint*) { sink->Add(std::move(msg)); };
    };
    const auto count = [](std::atomic<int>* closed) { return [closed](Endpoint*) { ++*closed; }; };
    // Counts zs_ep_io threads already present, so the checks below are relative to that baseline.
    const int threads_before = ThreadsNamedOnceJoined("zs_ep_io", 0);
    FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::lossless());
    ep.Start(into(&first_sink), count(&first_closed));
    ASSERT_TRUE(WaitUntil([&] { return ThreadsNamed("zs_ep_io") == threads_before + 1; }));
    // Closing the peer of a fixed link makes the thread report the close once and end by itself,
    // without Stop.
    if (c.thread_ends_first) {
      link.ClosePeer();
      ASSERT_TRUE(WaitUntil([&] { return ThreadsNamed("zs_ep_io") == threads_before; }));
      EXPECT_EQ(first_closed.load(), 1);
    }

    // Refused in both cases: in the first the thread still runs, in the second it has ended but
    // Stop has not yet joined it.
    ep.Start(into(&second_sink), count(&second_closed));
    // A thread started regardless would have named itself by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ThreadsNamed("zs_ep_io"), threads_before + (c.thread_ends_first ? 0 : 1));
    if (!c.thread_ends_first) {
      // The running thread keeps the callbacks it was started with.
      const auto frame = EncodeFramed(MakeMessage(1, 7, "after the refused start"));
      ASSERT_EQ(write(link.peer_fd, frame.data(), frame.size()),
                static_cast<ssize_t>(frame.size()));
      ASSERT_TRUE(first_sink.WaitForCount(1));
      link.ClosePeer();
      ASSERT_TRUE(WaitUntil([&] { return first_closed.load() == 1; }));
    }
    EXPECT_EQ(second_sink.size(), 0u);
    EXPECT_EQ(second_closed.load(), 0);

    // Once Stop has joined it, Start runs a thread again.
    ep.Stop();
    // Stop joins the thread whether it was running or had ended, bringing the count back to the
    // baseline.
    EXPECT_EQ(ThreadsNamedOnceJoined("zs_ep_io", threads_before), threads_before);
    ep.Start(into(&second_sink), count(&second_closed));
    EXPECT_TRUE(WaitUntil([&] { return ThreadsNamed("zs_ep_io") == threads_before + 1; }));
    ep.Stop();
    EXPECT_EQ(ThreadsNamedOnceJoined("zs_ep_io", threads_before), threads_before);
    // The first close report is never repeated, neither by Stop nor by the restarted thread.
    EXPECT_EQ(first_closed.load(), 1);
  }
}

}  // namespace
}  // namespace zentha_schema::transport
