// How the framed endpoint gathers outbound frames into fewer writes: a frame
// on a quiet link goes at once, frames behind a write wait for company up to
// a byte count or a time, and a prompt write request ends the wait.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/endpoint_harness.h"
#include "zentha_schema/transport/framed_fd.h"
#include "zentha_schema/transport/framing.h"
#include "zentha_schema/transport/link.h"

namespace zentha_schema::transport {
namespace {

using zentha_schema::testing::MakeMessage;
using zentha_schema::testing::PeerReader;
using zentha_schema::testing::WaitUntil;

constexpr int64_t kLongNs = 60'000'000'000;
constexpr uint32_t kControl = 1;
constexpr uint32_t kData = 2;

struct SocketPair {
  SocketPair() { std::tie(endpoint_fd, peer_fd) = MakeFdPair(); }
  ~SocketPair() {
    if (peer_fd >= 0) close(peer_fd);
  }
  int endpoint_fd = -1;
  int peer_fd = -1;
};

// Passes run on the test's thread, none waiting, so that what each pass
// wrote is read back before the next.
class HandDrivenEndpoint : public FramedFdEndpoint {
 public:
  HandDrivenEndpoint(int fd, std::size_t coalesce_bytes, int64_t hold_ns)
      : FramedFdEndpoint(fd, WritePolicy::lossless(), kLongNs, kLongNs) {
    SetWriteCoalescing(coalesce_bytes, hold_ns);
    PrepareToRun(InboundFn{}, ClosedFn{});
  }
  void Pass() { RunOnePass(0); }
};

wire::Message Frame(uint32_t stream_id, uint32_t seq, bool bulk = false) {
  return MakeMessage(stream_id, seq, std::string(40, static_cast<char>('a' + seq % 26)), bulk);
}

// (stream, seq) of every frame the peer can read now.
std::vector<std::pair<uint32_t, uint32_t>> ReadNow(int peer_fd) {
  std::vector<uint8_t> line;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = recv(peer_fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) break;
    line.insert(line.end(), chunk, chunk + n);
  }
  std::vector<std::pair<uint32_t, uint32_t>> got;
  for (const wire::Message& m : ExtractFrames(line)) got.emplace_back(m.stream_id, m.seq);
  EXPECT_TRUE(line.empty()) << "a frame cut short";
  return got;
}

using Ids = std::vector<std::pair<uint32_t, uint32_t>>;

TEST(FramedFdEndpointCoalescing, FramesBehindAWriteWaitUntilEnoughAreQueuedThenGoTogether) {
  SocketPair pair;
  constexpr std::size_t kBytes = 1024;
  HandDrivenEndpoint ep(pair.endpoint_fd, kBytes, kLongNs);
  ep.Send(Frame(kControl, 0));
  ep.Pass();
  EXPECT_EQ(ReadNow(pair.peer_fd), (Ids{{kControl, 0}})) << "a quiet link writes at once";

  Ids held;
  uint32_t seq = 1;
  const std::size_t frame_bytes = EncodeFramed(Frame(kControl, 0)).size();
  while (ep.pending_bytes() + frame_bytes < kBytes) {
    ep.Send(Frame(kControl, seq));
    held.emplace_back(kControl, seq++);
    ep.Pass();
    ASSERT_EQ(ReadNow(pair.peer_fd), Ids{}) << held.size() << " frames, short of " << kBytes
                                            << " bytes, are written";
  }
  ep.Send(Frame(kControl, seq));
  held.emplace_back(kControl, seq);
  ep.Pass();
  EXPECT_EQ(ReadNow(pair.peer_fd), held) << "enough bytes queued to write them all";
}

TEST(FramedFdEndpointCoalescing, APromptWriteRequestEndsTheWaitUntilNothingIsPending) {
  SocketPair pair;
  HandDrivenEndpoint ep(pair.endpoint_fd, 1 << 20, kLongNs);
  ep.Send(Frame(kControl, 0));
  ep.Pass();
  ASSERT_EQ(ReadNow(pair.peer_fd), (Ids{{kControl, 0}}));

  // Held data and control frames go together, control first.
  ep.Send(Frame(kData, 0, /*bulk=*/true));
  ep.Send(Frame(kControl, 1));
  ep.Pass();
  ASSERT_EQ(ReadNow(pair.peer_fd), Ids{}) << "held behind the write";
  ep.RequestPromptWrite();
  ep.Pass();
  EXPECT_EQ(ReadNow(pair.peer_fd), (Ids{{kControl, 1}, {kData, 0}}));

  ep.Send(Frame(kControl, 2));
  ep.Pass();
  EXPECT_EQ(ReadNow(pair.peer_fd), Ids{}) << "the request outlived the frames it was for";
}

// Started endpoints: the hold ends by itself, whether it is the default or
// long enough that the frame after the first is surely held.
TEST(FramedFdEndpointCoalescing, AHeldFrameGoesOutOnItsOwnOnceTheHoldEnds) {
  for (const int64_t hold_ns : {FramedFdEndpoint::kCoalesceHoldNs, int64_t{500'000'000}}) {
    SCOPED_TRACE(hold_ns);
    SocketPair pair;
    FramedFdEndpoint ep(pair.endpoint_fd, WritePolicy::lossless(), kLongNs, kLongNs);
    ep.SetWriteCoalescing(FramedFdEndpoint::kCoalesceBytes, hold_ns);
    PeerReader peer(pair.peer_fd);
    ep.Start(nullptr, nullptr);
    ep.Send(Frame(kControl, 0));
    ASSERT_TRUE(WaitUntil([&] { return peer.sink().Snapshot().size() == 1; }));
    ep.Send(Frame(kControl, 1));
    EXPECT_TRUE(WaitUntil([&] { return peer.sink().Snapshot().size() == 2; }))
        << "a lone frame behind a write was never written";
    ep.Stop();
  }
}

}  // namespace
}  // namespace zentha_schema::transport
