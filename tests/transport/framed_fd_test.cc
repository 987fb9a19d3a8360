/*
 * Checks FramedFdEndpoint over socket pairs in which the test plays the peer. Inbound cases write
 * encoded frames from the peer end, in odd chunks or before Start, and check order, corruption
 * counts, per-read reception times and the discard of an overlong run. Outbound cases shrink the
 * socket buffers and pause a PeerReader so the link backs up, then check control overtaking data,
 * stall shedding at the door and the keyframes-only gate armed by outbox eviction. Link-death
 * cases set a fixed descriptor, which reports its close once and ends the thread, against a
 * factory link, which reopens after a fixed backoff.
 */
#include "zentha_schema/transport/framed_fd.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/endpoint_harness.h"
#include "zentha_schema/transport/diagnostics.h"
#include "zentha_schema/transport/framing.h"
#include "zentha_schema/transport/link.h"
#include "zentha_schema/wire/time.h"

namespace zentha_schema::transport {
namespace {

using zentha_schema::testing::Clock;
using zentha_schema::testing::MakeMessage;
using zentha_schema::testing::MessageSink;
using zentha_schema::testing::NiceOfThreadNamed;
using zentha_schema::testing::PeerReader;
using zentha_schema::testing::StderrCapture;
using zentha_schema::testing::ThreadsNamed;
using zentha_schema::testing::ThreadsNamedOnceJoined;
using zentha_schema::testing::WaitUntil;

// 150 ms, the stall that the message below reports as "no reader for 150 ms"; the hold after it is
// 100 ms.
constexpr int64_t kShortStallNs = 150'000'000;
constexpr int64_t kShortHoldNs = 100'000'000;
constexpr int64_t kLongNs = 60'000'000'000;

// A connected pair; the endpoint takes `endpoint_fd`, the test plays the peer.
struct Link {
  Link() {
    const auto [a, b] = MakeFdPair();
    endpoint_fd = a;
    peer_fd = b;
  }
  // Only the peer's end is closed here; the endpoint closes endpoint_fd itself, as
  // StopBeforeStartClosesTheFixedLink checks.
  ~Link() {
    if (peer_fd >= 0) close(peer_fd);
  }
  // Shrinks the buffers between the two ends so a non-reading peer backs the
  // link up after a few KiB.
  void MakeSmall() const {
    // Linux doubles the value set for socket buffers, so the backup comes after a few KiB rather
    // than at exactly 4096 bytes.
    const int size = 4096;
    setsockopt(endpoint_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(peer_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  void WriteAll(const std::vector<uint8_t>& bytes) const { WriteAll(bytes.data(), bytes.size()); }
  // A return of 0 is taken as a full buffer: wait 200 µs and retry. A fatal assertion here returns
  // only from WriteAll, not from the calling test.
  void WriteAll(const uint8_t* data, std::size_t len) const {
    while (len > 0) {
      const long n = WriteSome(peer_fd, data, len);
      ASSERT_GE(n, 0);
      if (n == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      data += n;
      len -= static_cast<std::size_t>(n);
    }
  }
  int endpoint_fd = -1;
  int peer_fd = -1;
};

// A started endpoint whose peer reads only when told to, over buffers small
// enough that a few KiB back the link up.
struct SlowPeerLink {
  // `link` is declared first so its descriptors exist when `ep` and `peer` are built; buffers are
  // shrunk and the peer paused before Start, so the endpoint's first writes already meet a peer
  // that does not read.
  SlowPeerLink(WritePolicy policy, int64_t stall_ns, int64_t degrade_hold_ns)
      : ep(link.endpoint_fd, policy, stall_ns, degrade_hold_ns), peer(link.peer_fd) {
    link.MakeSmall();
    peer.Pause();
    ep.Start(nullptr, nullptr);
  }
  Link link;
  FramedFdEndpoint ep;
  PeerReader peer;
};

// The second field of /proc/self/statm is the resident page count; pages times page size in KiB
// gives KiB, e.g. 1000 pages of 4096 bytes is 4000 KiB. A failed read leaves 0.
long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size_pages = 0, resident_pages = 0;
  statm >> size_pages >> resident_pages;
  return resident_pages * (sysconf(_SC_PAGESIZE) / 1024);
}

Endpoint::InboundFn Into(MessageSink* sink) {
  return [sink](wire::Message msg, Endpoint*) { sink->Add(std::move(msg)); };
}

TEST(FramedFdEndpointInbound, ChunkedStreamWithCorruptFramesArrivesInOrder) {
  StderrCapture err;
  Link link;
  MessageSink sink;
  FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(64));
  ep.Start(Into(&sink), nullptr);

  std::vector<uint8_t> stream;
  uint32_t good = 0;
  for (uint32_t i = 0; i < 300; ++i) {
    auto frame = EncodeFramed(MakeMessage(1, i, std::string(i % 97, static_cast<char>(i))));
    // i % 50 == 25 holds for i = 25, 75, ..., 275: six corrupt frames, so good ends at 294.
    if (i % 50 == 25) {
      frame[frame.size() / 2] ^= 0x55;  // corrupt, reported and skipped
    } else {
      ++good;
    }
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  // Chunk sizes follow step*3 % 211 + 1: 1, 4, 13, 40, 121, 154, 41, ..., always between 1 and
  // 211, so chunk edges fall at many places inside and across frames.
  for (std::size_t off = 0, step = 1; off < stream.size(); off += step, step = step * 3 % 211 + 1) {
    link.WriteAll(stream.data() + off, std::min(step, stream.size() - off));
  }

  ASSERT_TRUE(sink.WaitForCount(good));
  ep.Stop();
  const auto got = sink.Snapshot();
  ASSERT_EQ(got.size(), good);
  uint32_t expected = 0;
  for (const auto& m : got) {
    // Skips the seq of each corrupt frame so `expected` tracks the next good one.
    if (expected % 50 == 25) ++expected;
    EXPECT_EQ(m.seq, expected);
    EXPECT_EQ(m.payload.size(), expected % 97);
    ++expected;
  }
  // All six corrupt frames are counted even when fewer lines are printed.
  EXPECT_EQ(ep.corrupt_segments(), 300u - good);
  // One line each, up to the burst that the rate limit lets through at once.
  EXPECT_EQ(err.Count("zentha-schema: frame decode dropped: crc_mismatch\n"),
            std::min<std::size_t>(300u - good, DiagnosticLimiter::kBurstLines))
      << err.text();
}

// Frames already waiting when the endpoint starts come in with one read, so
// a batched start hands them over in one call, in order, each whole.
TEST(FramedFdEndpointInbound, BatchedStartDeliversAReadInOneCall) {
  Link link;
  std::vector<uint8_t> stream;
  for (uint32_t i = 0; i < 10; ++i) {
    const auto frame = EncodeFramed(MakeMessage(1, i, std::string(i * 7, static_cast<char>('a' + i))));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  // Written before Start, so the endpoint's first read finds all ten frames waiting.
  link.WriteAll(stream);

  MessageSink sink;
  std::mutex mu;
  std::vector<std::size_t> batch_sizes;  // guarded by mu
  FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(64));
  ep.StartBatched(
      [&](std::vector<wire::Message>& batch, Endpoint*) {
        {
          std::lock_guard lock(mu);
          batch_sizes.push_back(batch.size());
        }
        for (wire::Message& msg : batch) sink.Add(std::move(msg));
      },
      nullptr);
  ASSERT_TRUE(sink.WaitForCount(10));
  ep.Stop();
  // Exactly one call, holding all ten.
  EXPECT_EQ(batch_sizes, std::vector<std::size_t>{10});
  const auto got = sink.Snapshot();
  for (uint32_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].seq, i);
    EXPECT_EQ(got[i].payload.str(), std::string(i * 7, static_cast<char>('a' + i)));
  }
}

// A frame's rx_ns is the wall clock once per read: frames completed by one
// read share it, and a frame whose bytes span two reads has the second's.
TEST(FramedFdEndpointInbound, ReceptionTimeIsOneClockReadingPerRead) {
  Link link;
  std::vector<uint8_t> first_read;
  for (uint32_t i = 0; i < 3; ++i) {
    const auto frame = EncodeFramed(MakeMessage(1, i, std::string(20, 'a')));
    first_read.insert(first_read.end(), frame.begin(), frame.end());
  }
  const auto split = EncodeFramed(MakeMessage(1, 3, std::string(40, 'b')));
  const std::size_t half = split.size() / 2;
  // The first read carries three whole frames plus the first half of seq 3; the second completes
  // seq 3 and carries seq 4.
  first_read.insert(first_read.end(), split.begin(), split.begin() + static_cast<std::ptrdiff_t>(half));
  std::vector<uint8_t> second_read(split.begin() + static_cast<std::ptrdiff_t>(half), split.end());
  const auto last = EncodeFramed(MakeMessage(1, 4, "c"));
  second_read.insert(second_read.end(), last.begin(), last.end());

  // Taken before the bytes are written, so the first read's reading cannot be earlier.
  const int64_t before_first = WallClockNs();
  link.WriteAll(first_read);
  MessageSink sink;
  FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(64));
  ep.Start(Into(&sink), nullptr);
  ASSERT_TRUE(sink.WaitForCount(3));
  // The pause lets the clock advance before the second read, so the two readings differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int64_t before_second = WallClockNs();
  link.WriteAll(second_read);
  ASSERT_TRUE(sink.WaitForCount(5));
  const int64_t after = WallClockNs();
  ep.Stop();

  const auto got = sink.Snapshot();
  ASSERT_EQ(got.size(), 5u);
  // Seqs 0 to 2 were completed by one read and share its reading.
  for (std::size_t i : {1, 2}) EXPECT_EQ(got[i].rx_ns, got[0].rx_ns);
  EXPECT_GE(got[0].rx_ns, before_first);
  EXPECT_LT(got[0].rx_ns, before_second);
  EXPECT_EQ(got[3].seq, 3u);
  // Seq 3 began in the first read but was completed by the second, so it takes the second read's
  // time, shared with seq 4.
  EXPECT_EQ(got[4].rx_ns, got[3].rx_ns);
  EXPECT_GE(got[3].rx_ns, before_second);
  EXPECT_LE(got[3].rx_ns, after);
}

TEST(FramedFdEndpointInbound, EmptyCallbackStillConsumesTheLink) {
  Link link;
  FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(4));
  ep.Start(nullptr, nullptr);
  // Far more than the socket buffers hold: the writes finish only if the
  // endpoint keeps reading.
  const auto frame = EncodeFramed(MakeMessage(1, 1, std::string(1000, 'x')));
  std::vector<uint8_t> stream;
  for (int i = 0; i < 2000; ++i) stream.insert(stream.end(), frame.begin(), frame.end());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    link.WriteAll(stream);
    done = true;
  });
  // The writer finishes only if the endpoint keeps draining the socket with no callback to hand
  // frames to.
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  writer.join();
}

TEST(FramedFdEndpointInbound, OverlongUnterminatedRunIsDiscardedOnceAndDecodingResumes) {
  StderrCapture err;
  Link link;
  MessageSink sink;
  FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(64));
  ep.Start(Into(&sink), nullptr);

  link.WriteAll(EncodeFramed(MakeMessage(1, 1, "before")));
  ASSERT_TRUE(sink.WaitForCount(1));
  // Baseline resident size, taken once the endpoint runs and one frame has passed.
  const long resident_before_kib = ResidentKiB();
  // 64 MiB without a single delimiter: unbounded buffering would need well
  // over that much memory.
  const std::vector<uint8_t> garbage(1 << 20, 0xA5);
  for (int i = 0; i < 64; ++i) link.WriteAll(garbage);
  link.WriteAll(std::vector<uint8_t>{0x11, 0x22, 0x00});  // junk tail, then the delimiter
  link.WriteAll(EncodeFramed(MakeMessage(1, 2, "after")));
  ASSERT_TRUE(sink.WaitForCount(2));
  ep.Stop();

  // Growth below 32 MiB, half of what was written, shows the run was never buffered whole.
  EXPECT_LT(ResidentKiB() - resident_before_kib, 32 * 1024) << "resident KiB grew";
  const auto got = sink.Snapshot();
  EXPECT_EQ(got[1].payload.str(), "after");
  // Exactly one diagnostic line in all: the overflow report, with none for the three junk bytes
  // before the delimiter or for later parts of the run.
  EXPECT_EQ(err.Count("zentha-schema: receive overflow ("), 1u) << err.text();
  EXPECT_EQ(err.Count("zentha-schema: "), 1u) << err.text();
}

TEST(FramedFdEndpointOutbound, ControlOvertakesQueuedDataOnlyAtFrameBoundaries) {
  StderrCapture err;
  // Room for 1000 frames, so none of the 40 data frames is evicted; the stall and the hold never
  // run out.
  SlowPeerLink slow(WritePolicy::drop_oldest(1000), kLongNs, kLongNs);
  FramedFdEndpoint& ep = slow.ep;
  PeerReader& peer = slow.peer;

  // Back the link up with data frames, then interleave control frames.
  const std::string big(3000, 'D');
  // 40 frames of 3000 bytes, about 120 KB, far more than the shrunk buffers hold.
  for (uint32_t i = 0; i < 40; ++i) ep.Send(MakeMessage(2, i, big, /*bulk=*/true));
  ASSERT_TRUE(WaitUntil([&] { return ep.link_up(); }));
  // Gives the writer time to fill the socket buffer and stop partway through a data frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (uint32_t i = 0; i < 20; ++i) ep.Send(MakeMessage(1, i, "control"));

  // Read slowly in bursts so writes keep being partial.
  for (int burst = 0; burst < 400 && peer.sink().size() < 60; ++burst) {
    peer.Resume();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    peer.Pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  peer.Resume();
  ASSERT_TRUE(peer.sink().WaitForCount(60));
  ep.Stop();

  const auto got = peer.sink().Snapshot();
  ASSERT_EQ(got.size(), 60u);
  uint32_t next_data = 0, next_control = 0;
  std::size_t last_control_at = 0, data_after_last_control = 0;
  // Each stream must arrive in its own order and every data payload whole; a control frame spliced
  // into a data frame would break one of these.
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].stream_id == 1) {
      EXPECT_EQ(got[i].seq, next_control++);
      last_control_at = i;
    } else {
      EXPECT_EQ(got[i].seq, next_data++);
      EXPECT_EQ(got[i].payload.str(), big);
    }
  }
  // Counts data frames from the last control frame's position on.
  for (std::size_t i = last_control_at; i < got.size(); ++i) data_after_last_control += got[i].stream_id == 2;
  // The control frames were sent after all 40 data frames, yet most data
  // frames arrive after them.
  EXPECT_GT(data_after_last_control, 20u);
  EXPECT_EQ(err.text(), "");  // the peer saw no torn frame
}

TEST(FramedFdEndpointStall, StallShedsAtTheDoorAndRecoveryFlushesTheBacklog) {
  StderrCapture err;
  SlowPeerLink slow(WritePolicy::drop_oldest(1000), kShortStallNs, kLongNs);
  FramedFdEndpoint& ep = slow.ep;
  PeerReader& peer = slow.peer;

  // 300 frames of 2000 bytes, about 600 KB, so with the peer paused the link stays stalled past
  // 150 ms.
  for (uint32_t i = 0; i < 300; ++i) ep.Send(MakeMessage(2, i, std::string(2000, 'D'), true));
  ASSERT_TRUE(err.WaitFor("zentha-schema: link stalled (no reader for 150 ms) — shedding bulk/decimatable\n"));
  EXPECT_TRUE(ep.Stalled());

  // While stalled, bulk is turned away at the door even with no_degrade, as is non-bulk
  // decimatable; all three count in door_dropped.
  ep.Send(MakeMessage(2, 1000, "bulk", true));
  wire::Message protected_bulk = MakeMessage(2, 1001, "bulk no_degrade", true);
  protected_bulk.no_degrade = true;
  ep.Send(protected_bulk);
  wire::Message decimatable = MakeMessage(3, 1, "decimatable");
  decimatable.decimatable = true;
  ep.Send(decimatable);
  EXPECT_EQ(ep.door_dropped(), 3u);
  // Plain control still enters the queue while the link is stalled.
  ep.Send(MakeMessage(1, 7, "control survives"));

  peer.Resume();
  ASSERT_TRUE(err.WaitFor("zentha-schema: link recovered (3 frames door-dropped while stalled)\n"));
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& m : peer.sink().Snapshot()) {
      if (m.stream_id == 1) return true;
    }
    return false;
  }));
  // A pause so that any late backlog would reach the peer before the checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ep.Stop();
  EXPECT_FALSE(ep.Stalled());
  std::size_t data_frames = 0;
  for (const auto& m : peer.sink().Snapshot()) {
    if (m.stream_id == 2) ++data_frames;
    // Nothing door-dropped arrives: every seq is below 1000 and stream 3 never shows.
    EXPECT_LT(m.seq, 1000u);
    EXPECT_NE(m.stream_id, 3u);
  }
  // The backlog queued behind the stall was flushed, not delivered late.
  EXPECT_LT(data_frames, 300u);
  EXPECT_EQ(err.Count("link stalled"), 1u);
  EXPECT_EQ(err.Count("link recovered"), 1u);
}

TEST(FramedFdEndpointCongestion, DataOutboxDropsArmTheKeyframeGate) {
  StderrCapture err;
  // An outbox of two frames evicts almost at once, which arms the gate; the 100 ms hold lets it
  // reopen within the test.
  SlowPeerLink slow(WritePolicy::drop_oldest(2), kLongNs, kShortHoldNs);
  FramedFdEndpoint& ep = slow.ep;
  PeerReader& peer = slow.peer;

  for (uint32_t i = 0; i < 50; ++i) {
    wire::Message m = MakeMessage(2, i, std::string(2000, 'V'), true);
    m.keyframe = true;  // pass the gate once it is armed, so drops keep coming
    ep.Send(m);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(err.WaitFor("zentha-schema: link congested (video outbox evicting) — degrading to keyframes-only\n"));
  ASSERT_TRUE(WaitUntil([&] { return ep.video_degraded(); }));

  // Snapshot so the check below measures only the next three sends.
  const uint64_t shed_before = ep.degrade_dropped();
  ep.Send(MakeMessage(2, 200, "delta", true));
  wire::Message exempt = MakeMessage(2, 201, "exempt", true);
  exempt.no_degrade = true;
  ep.Send(exempt);
  ep.Send(MakeMessage(1, 1, "control unaffected"));
  // Only the delta is shed: no_degrade bulk and control pass the closed gate.
  EXPECT_EQ(ep.degrade_dropped(), shed_before + 1);

  peer.Resume();
  // 2 * 100000000 / 1000000 = 200 ms, twice the hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kShortHoldNs / 1'000'000));
  wire::Message key = MakeMessage(2, 300, "key", true);
  key.keyframe = true;
  // A keyframe after the hold reopens the gate at once.
  ep.Send(key);
  EXPECT_FALSE(ep.video_degraded());
  ep.Send(key);  // a second keyframe after the deadline prints nothing more
  const std::string cleared = "zentha-schema: link congestion cleared — resuming full-rate video (" +
                              std::to_string(shed_before + 1) +
                              " frames shed at the keyframes-only gate)\n";
  EXPECT_EQ(err.Count(cleared), 1u) << err.text();
  // Each transition is reported exactly once.
  EXPECT_EQ(err.Count("link congested"), 1u) << err.text();
  ep.Stop();
}

TEST(FramedFdEndpointLinkDeath, PeerCloseOnFixedLinkReportsOnceAndEndsTheThread) {
  Link link;
  std::atomic<int> closed{0};
  FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(4));
  const int threads_before = ThreadsNamedOnceJoined("zs_ep_io", 0);
  // The close callback is handed the endpoint itself.
  ep.Start(nullptr, [&](Endpoint* e) {
    EXPECT_EQ(e, &ep);
    ++closed;
  });
  ASSERT_TRUE(WaitUntil([&] { return ThreadsNamed("zs_ep_io") == threads_before + 1; }));
  ASSERT_TRUE(WaitUntil([&] { return NiceOfThreadNamed("zs_ep_io") == 5; }));  // below callers
  close(link.peer_fd);
  link.peer_fd = -1;
  // The thread ends by itself once the fixed link's peer closes.
  ASSERT_TRUE(WaitUntil([&] { return ThreadsNamed("zs_ep_io") == threads_before; }));
  EXPECT_EQ(closed.load(), 1);
  EXPECT_FALSE(ep.link_up());
  // Stop after the thread has ended, and a second Stop, report no further close.
  ep.Stop();
  ep.Stop();
  EXPECT_EQ(closed.load(), 1);
}

TEST(FramedFdEndpointLinkDeath, WriteErrorKillsTheLinkWithoutReadingTheClosedDescriptor) {
  Link link;
  std::atomic<int> closed{0};
  FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(4));
  // Queued before any thread runs, so the first pass after Start has a write to make.
  ep.Send(MakeMessage(1, 1, "pending before start"));
  close(link.peer_fd);
  link.peer_fd = -1;
  const int threads_before = ThreadsNamedOnceJoined("zs_ep_io", 0);
  // The first pump writes into a dead peer; had the same pass gone on to read
  // the (closed) descriptor, the thread would end by itself.
  ep.Start(nullptr, [&](Endpoint*) { ++closed; });
  ASSERT_TRUE(WaitUntil([&] { return closed.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The thread outlives the close report and lasts until Stop joins it.
  EXPECT_EQ(ThreadsNamed("zs_ep_io"), threads_before + 1);
  EXPECT_FALSE(ep.link_up());
  ep.Stop();
  EXPECT_EQ(ThreadsNamedOnceJoined("zs_ep_io", threads_before), threads_before);
  EXPECT_EQ(closed.load(), 1);
}

TEST(FramedFdEndpointLinkDeath, FactoryLinkReopensWithFixedBackoff) {
  constexpr int64_t kBackoffNs = 80'000'000;
  std::mutex mu;
  std::vector<Clock::time_point> calls;
  std::vector<int> peers;
  int fail_next = 0;
  // Records each call's time; returns -1 while fail_next is positive, otherwise opens a fresh pair
  // and keeps the peer end for the test.
  FdFactory factory = [&]() -> int {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(Clock::now());
    if (fail_next > 0) {
      --fail_next;
      return -1;
    }
    const auto [a, b] = MakeFdPair();
    peers.push_back(b);
    return a;
  };
  std::atomic<int> closed{0};
  MessageSink sink;
  FramedFdEndpoint ep(factory, WritePolicy::drop_oldest(16), kBackoffNs);
  ep.Start(Into(&sink), [&](Endpoint*) { ++closed; });
  int first_peer;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Start has opened the link once by the time it returns, so the first peer can be taken here.
    ASSERT_EQ(calls.size(), 1u);
    first_peer = peers.back();
    fail_next = 3;
  }
  close(first_peer);  // link dies; three reopen attempts fail, the fourth works
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return peers.size() == 2;
  }));
  int second_peer;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Five calls: the first open, three failed reopens and one that worked.
    ASSERT_EQ(calls.size(), 5u);
    // The span from the first open to the first reopen is left out, since it includes the link's
    // life before the close.
    for (std::size_t i = 2; i < calls.size(); ++i) {
      EXPECT_GE(calls[i] - calls[i - 1], std::chrono::nanoseconds(kBackoffNs)) << i;
    }
    second_peer = peers.back();
  }
  const auto frame = EncodeFramed(MakeMessage(4, 4, "after reopen"));
  ASSERT_EQ(write(second_peer, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  ASSERT_TRUE(sink.WaitForCount(1));
  EXPECT_EQ(sink.Snapshot()[0].payload.str(), "after reopen");
  ep.Stop();
  EXPECT_EQ(closed.load(), 0);  // a reopenable link never reports closing
  close(second_peer);
}

// A server that accepts and closes at once: each new link dies right after it
// is opened, and must not be reopened at loop speed.
TEST(FramedFdEndpointLinkDeath, LinkDyingAsItOpensWaitsTheBackoffBeforeTheNextOpen) {
  constexpr int64_t kBackoffNs = 100'000'000;
  std::atomic<int> opens{0};
  FramedFdEndpoint ep(
      [&] {
        ++opens;
        const auto [a, b] = MakeFdPair();
        // The peer end is closed at once, so each link is dead as soon as it opens.
        close(b);
        return a;
      },
      WritePolicy::drop_oldest(4), kBackoffNs);
  ep.Start(nullptr, nullptr);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ep.Stop();
  // About one open per backoff; without it, hundreds of thousands.
  EXPECT_LE(opens.load(), 1 + 1'000'000'000 / kBackoffNs + 2);
  // At least three opens show the link is still retried.
  EXPECT_GE(opens.load(), 3) << "the link must still be retried";
}

// Someone closes the endpoint's descriptor under it: poll reports POLLNVAL
// for ever, which is a dead link, not something to spin on.
TEST(FramedFdEndpointLinkDeath, DescriptorClosedUnderTheEndpointIsADeadLink) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "closes a descriptor under the I/O thread on purpose, which ThreadSanitizer "
                  "rightly reports as a race; the plain and ASan builds run it";
#endif
  {
    SCOPED_TRACE("fixed link");
    Link link;
    std::atomic<int> closed{0};
    FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(4));
    const int threads_before = ThreadsNamedOnceJoined("zs_ep_io", 0);
    ep.Start(nullptr, [&](Endpoint*) { ++closed; });
    ASSERT_TRUE(WaitUntil([&] { return ThreadsNamed("zs_ep_io") == threads_before + 1; }));
    // The endpoint's own descriptor is closed under it; the test expects one close report and the
    // thread ending.
    close(link.endpoint_fd);
    ASSERT_TRUE(WaitUntil([&] { return closed.load() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return ThreadsNamed("zs_ep_io") == threads_before; }));
    EXPECT_FALSE(ep.link_up());
    ep.Stop();
  }
  {
    SCOPED_TRACE("factory link");
    std::mutex mu;
    std::vector<std::pair<int, int>> links;  // guarded by mu
    // The factory appends under mu, since the test reads `links` from its own thread.
    FramedFdEndpoint ep(
        [&] {
          std::lock_guard<std::mutex> lock(mu);
          links.push_back(MakeFdPair());
          return links.back().first;
        },
        WritePolicy::drop_oldest(4), 1'000'000);
    ep.Start(nullptr, nullptr);
    {
      std::lock_guard<std::mutex> lock(mu);
      // Closes the endpoint's descriptor of the first link under it.
      close(links[0].first);
    }
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mu);
      return links.size() == 2;
    })) << "the dead link was never replaced";
    // A factory link replaces the dead one instead of reporting closed.
    EXPECT_TRUE(ep.link_up());
    ep.Stop();
    // Only peer ends are closed here: Stop closes the endpoint's current descriptor and the first
    // was closed above.
    for (const auto& [a, b] : links) close(b);
  }
}

// pending_bytes() is a monitoring snapshot: any thread may read it while the
// I/O thread writes (ThreadSanitizer checks the reading is race-free).
TEST(FramedFdEndpointOutbound, PendingBytesMayBeReadWhileTheLinkDrains) {
  SlowPeerLink s(WritePolicy::drop_oldest(64), kLongNs, kLongNs);
  for (uint32_t i = 0; i < 40; ++i) s.ep.Send(MakeMessage(1, i, std::string(3000, 'x'), true));
  s.peer.Resume();
  std::size_t seen_max = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // Busy-reads pending_bytes on the test thread while the I/O thread writes, for at most 5 s.
  while (s.peer.sink().size() < 40 && Clock::now() < deadline) {
    seen_max = std::max(seen_max, s.ep.pending_bytes());
  }
  ASSERT_EQ(s.peer.sink().size(), 40u);
  // Some reading was nonzero, so the loop watched a live queue.
  EXPECT_GT(seen_max, 0u);
  EXPECT_TRUE(WaitUntil([&] { return s.ep.pending_bytes() == 0; }));
}

TEST(FramedFdEndpointLifecycle, StopBeforeStartClosesTheFixedLink) {
  Link link;
  FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(4));
  // A valid fixed descriptor counts as up before Start.
  EXPECT_TRUE(ep.link_up());
  ep.Stop();
  EXPECT_FALSE(ep.link_up());
  // F_GETFD returns -1 for a descriptor that is not open.
  EXPECT_EQ(fcntl(link.endpoint_fd, F_GETFD), -1);  // really closed
  // A fixed link is not reopened by a later Start; it stays down.
  ep.Start(nullptr, nullptr);
  EXPECT_FALSE(ep.link_up());
  ep.Stop();
}

TEST(FramedFdEndpointLifecycle, UnusableDescriptorLeavesTheLinkDown) {
  // Descriptor 9999 is taken to be unopened in the test process, and -1 is never valid; both leave
  // the link down from construction.
  FramedFdEndpoint closed_fd(9999, WritePolicy::drop_oldest(4));
  EXPECT_FALSE(closed_fd.link_up());
  FramedFdEndpoint negative(-1, WritePolicy::drop_oldest(4));
  EXPECT_FALSE(negative.link_up());
  // Send, Start and Stop on a down link must return without failing.
  negative.Send(MakeMessage(1, 1, "queued while down"));
  negative.Start(nullptr, nullptr);
  negative.Stop();
}

TEST(FramedFdEndpointLifecycle, RestartAfterStopReopensAFactoryLink) {
  std::vector<int> peers;
  MessageSink sink;
  FramedFdEndpoint ep(
      [&] {
        const auto [a, b] = MakeFdPair();
        peers.push_back(b);
        return a;
      },
      WritePolicy::drop_oldest(4), 10'000'000);
  ep.Start(Into(&sink), nullptr);
  // Stop closes the factory link; the next Start calls the factory again for a new one.
  ep.Stop();
  EXPECT_FALSE(ep.link_up());
  ep.Start(Into(&sink), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return ep.link_up(); }));
  ep.Stop();
  // Exactly two opens, one per Start.
  ASSERT_EQ(peers.size(), 2u);
  const auto frame = EncodeFramed(MakeMessage(1, 1, "x"));
  // The first peer's partner was closed by Stop: writing to it fails.
  EXPECT_EQ(WriteSome(peers[0], frame.data(), frame.size()), -1);
  for (int fd : peers) close(fd);
}

// The callback runs on the I/O thread and calls Send on the endpoint it is given; each ping
// returns with seq raised by 1000.
TEST(FramedFdEndpointLifecycle, SendFromTheInboundCallbackEchoes) {
  Link link;
  FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(64));
  PeerReader peer(link.peer_fd);
  ep.Start(
      [](wire::Message msg, Endpoint* self) {
        msg.seq += 1000;
        self->Send(msg);
      },
      nullptr);
  for (uint32_t i = 0; i < 10; ++i) link.WriteAll(EncodeFramed(MakeMessage(5, i, "ping")));
  ASSERT_TRUE(peer.sink().WaitForCount(10));
  ep.Stop();
  const auto got = peer.sink().Snapshot();
  // Echoes come back in the order the pings were written.
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(got[i].seq, 1000 + i);
}

TEST(FramedFdEndpointLifecycle, DestroyingARunningEndpointJoinsItsThread) {
  const int threads_before = ThreadsNamedOnceJoined("zs_ep_io", 0);
  {
    Link link;
    // Destroyed at the end of this scope while still running, with a message queued.
    auto ep = std::make_unique<FramedFdEndpoint>(link.endpoint_fd, WritePolicy::drop_oldest(4));
    ep->Start(nullptr, nullptr);
    ep->Send(MakeMessage(1, 1, "in flight"));
    ASSERT_TRUE(WaitUntil([&] { return ThreadsNamed("zs_ep_io") == threads_before + 1; }));
  }
  // The destructor joined the thread: the count is back to the baseline.
  EXPECT_EQ(ThreadsNamedOnceJoined("zs_ep_io", threads_before), threads_before);
}

// Polls a pipe as its extra descriptor and records, at each tick, whether the
// pass found it readable; passes run on the test's thread.
class ExtraFdEndpoint : public FramedFdEndpoint {
 public:
  // PrepareToRun takes the place of Start, so passes run only when PassSaysReady calls RunOnePass.
  ExtraFdEndpoint(int fd, int extra_fd)
      : FramedFdEndpoint(fd, WritePolicy::drop_oldest(8)), extra_fd_(extra_fd) {
    PrepareToRun(InboundFn{}, ClosedFn{});
  }
  // Returns what Tick saw during that one pass.
  bool PassSaysReady() {
    RunOnePass(0);
    return ready_at_tick_;
  }

 protected:
  int ExtraPollFd() const override { return extra_fd_; }
  // ExtraPollFdReady reports what the pass found; Tick then drains up to 16 bytes so the next pass
  // finds the pipe empty, and calls the base Tick so its own work still runs.
  void Tick(int64_t now_ns) override {
    ready_at_tick_ = ExtraPollFdReady();
    char drained[16];
    if (ready_at_tick_) {
      EXPECT_GT(read(extra_fd_, drained, sizeof drained), 0);
    }
    FramedFdEndpoint::Tick(now_ns);
  }

 private:
  const int extra_fd_;
  // False until Tick first runs.
  bool ready_at_tick_ = false;
};

TEST(FramedFdEndpointExtraFd, TickIsToldWhetherTheExtraDescriptorIsReadable) {
  Link link;
  int pipe_fds[2];
  // Non-blocking, so a drain read on an empty pipe cannot hang the pass.
  ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
  {
    // The endpoint is destroyed at the end of this block, before the pipe's ends are closed.
    ExtraFdEndpoint ep(link.endpoint_fd, pipe_fds[0]);
    EXPECT_FALSE(ep.PassSaysReady()) << "nothing written yet";
    ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
    EXPECT_TRUE(ep.PassSaysReady()) << "a byte waits";
    // The byte was read inside Tick during the previous pass.
    EXPECT_FALSE(ep.PassSaysReady()) << "the tick took it";
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace
}  // namespace zentha_schema::transport
