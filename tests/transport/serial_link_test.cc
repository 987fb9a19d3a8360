#include "zentha_schema/transport/serial_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/endpoint_harness.h"
#include "support/pty.h"
#include "zentha_schema/transport/framing.h"
#include "zentha_schema/transport/link.h"

namespace zentha_schema::transport {
namespace {

using zentha_schema::testing::Clock;
using zentha_schema::testing::MakeMessage;
using zentha_schema::testing::StderrCapture;
using zentha_schema::testing::ThreadsNamed;
using zentha_schema::testing::ThreadsNamedOnceJoined;
using zentha_schema::testing::Pty;
using zentha_schema::testing::WaitUntil;
using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

constexpr char kDropLine[] = "zentha-schema: outbound frames dropped (";

// The host reading the pty on its own thread and keeping every byte, so a
// test can count the frame ends in what the device had written at any point.
// It reads at full speed, slowly, or not at all.
class Host {
 public:
  static constexpr std::size_t kMaxRead = 65536;

  explicit Host(int master) : fd_(master), thread_([this] { Run(); }) {}
  ~Host() {
    stop_ = true;
    thread_.join();
  }
  // Once this returns, nothing more is read until Resume.
  void Pause() {
    std::lock_guard lock(mu_);
    paused_ = true;
  }
  // Reads up to `chunk` bytes at a time, resting `rest` after each read.
  void Resume(std::size_t chunk = kMaxRead, milliseconds rest = milliseconds(0)) {
    std::lock_guard lock(mu_);
    paused_ = false;
    chunk_ = std::min(chunk, kMaxRead);
    rest_ = rest;
  }
  Bytes bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return bytes_.size();
  }

 private:
  void Run() {
    std::vector<uint8_t> buf(kMaxRead);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5) <= 0) continue;
      milliseconds rest(1);
      {
        std::lock_guard lock(mu_);
        if (!paused_) {
          const ssize_t n = read(fd_, buf.data(), chunk_);
          if (n > 0) {
            bytes_.insert(bytes_.end(), buf.begin(), buf.begin() + n);
            rest = rest_;
          }
        }
      }
      // Paused, hung up or resting: do not spin on a descriptor that stays readable.
      if (rest.count() > 0) std::this_thread::sleep_for(rest);
    }
  }

  const int fd_;
  mutable std::mutex mu_;
  bool paused_ = false;           // guarded by mu_
  std::size_t chunk_ = kMaxRead;  // guarded by mu_
  milliseconds rest_{0};          // guarded by mu_
  Bytes bytes_;                   // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts after every member it uses
};

// Frames the host can decode from its bytes, and the corrupt segments among them.
std::vector<wire::Message> Decode(Bytes bytes, uint64_t* corrupt) {
  *corrupt = 0;
  return ExtractFrames(bytes, corrupt);
}

// Frame ends among the first n bytes a device wrote after one open: every
// zero byte but the delimiter the device writes first on a new descriptor.
uint64_t FrameEndsIn(const Bytes& bytes, uint64_t n) {
  const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(n, bytes.size()));
  const auto zeros = static_cast<uint64_t>(std::count(bytes.begin(), end, uint8_t{0}));
  return zeros > 0 ? zeros - 1 : 0;
}

bool WakeReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

// A link over a pty whose path the test can point at a new pty, as udev does
// after the gadget is re-enumerated.
class SerialLinkTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kPayloadBytes = 200;

  SerialLinkTest()
      : pty_(std::make_unique<Pty>()),
        host_(std::make_unique<Host>(pty_->master)),
        path_(pty_->slave_path) {}

  void MakeLink(std::size_t max_depth = 64) {
    link_ = std::make_unique<SerialLink>(
        [this] {
          std::lock_guard lock(path_mu_);
          return OpenSerialFd(path_.c_str());
        },
        max_depth, [] { return std::string("CONFIGURED"); });
  }

  void PointAt(const std::string& path) {
    std::lock_guard lock(path_mu_);
    path_ = path;
  }

  // Control frames, each with the next sequence number.
  void Send(int count, std::size_t payload = kPayloadBytes) {
    for (int i = 0; i < count; ++i) {
      link_->Send(MakeMessage(1, sent_, std::string(payload, static_cast<char>('a' + sent_ % 26))));
      ++sent_;
    }
  }

  // Stats once nothing has moved for 300 ms: the I/O thread is idle or
  // blocked on a full pty, so every frame is where it will stay.
  SerialLink::Stats Quiesce() {
    const auto key = [](const SerialLink::Stats& s) {
      return std::vector<uint64_t>{s.frames_out, s.bytes_out, s.dropped_out, s.pending_out,
                                   s.frames_in,  s.bytes_in,  s.reopens,     s.link_up};
    };
    SerialLink::Stats last = link_->GetStats();
    auto since = Clock::now();
    const auto deadline = since + std::chrono::seconds(5);
    while (Clock::now() - since < milliseconds(300)) {
      std::this_thread::sleep_for(milliseconds(20));
      const SerialLink::Stats now = link_->GetStats();
      if (key(now) != key(last)) {
        last = now;
        since = Clock::now();
      }
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "the link never settled";
        break;
      }
    }
    return last;
  }

  // Every frame sent is written, dropped or still pending, exactly once.
  void ExpectAccounted(const SerialLink::Stats& s) const {
    EXPECT_EQ(sent_, s.frames_out + s.dropped_out + s.pending_out)
        << "frames_out " << s.frames_out << ", dropped_out " << s.dropped_out << ", pending_out "
        << s.pending_out;
  }

  // The frames the host decoded are the frames written: whole, in order, none twice.
  void ExpectHostGotWhatWasWritten(const Host& host, uint64_t frames_written,
                                   uint64_t bytes_written) {
    ASSERT_TRUE(WaitUntil([&] { return host.size() >= bytes_written; }));
    const Bytes bytes = host.bytes();
    EXPECT_EQ(bytes.size(), bytes_written);
    uint64_t corrupt = 0;
    const auto frames = Decode(bytes, &corrupt);
    EXPECT_EQ(corrupt, 0u) << "torn frames on the line";
    EXPECT_EQ(frames.size(), frames_written);
    EXPECT_EQ(FrameEndsIn(bytes, bytes.size()), frames_written);
    for (std::size_t i = 1; i < frames.size(); ++i) {
      ASSERT_GT(frames[i].seq, frames[i - 1].seq) << "frame " << i;
    }
    for (const auto& f : frames) {
      ASSERT_EQ(f.payload.str(), std::string(kPayloadBytes, static_cast<char>('a' + f.seq % 26)));
    }
  }

  std::unique_ptr<Pty> pty_;
  std::unique_ptr<Host> host_;
  std::mutex path_mu_;
  std::string path_;  // guarded by path_mu_
  uint32_t sent_ = 0;
  std::unique_ptr<SerialLink> link_;  // last: stopped before the pty and host go
};

// A burst far beyond the 512 control frames that may wait, into a host that
// reads slowly: the oldest give way, and every frame is still written,
// dropped or pending exactly once; the host gets exactly the frames counted
// as written.
TEST_F(SerialLinkTest, BurstIntoASlowHostEvictsAndAccountsForEveryFrame) {
  MakeLink();
  host_->Resume(256, milliseconds(2));
  ASSERT_TRUE(link_->Start());
  Send(4000);
  host_->Resume();
  ASSERT_TRUE(link_->WaitDrained(5000));
  const SerialLink::Stats s = Quiesce();
  EXPECT_GT(s.dropped_out, 0u);
  EXPECT_EQ(s.pending_out, 0u);
  ExpectAccounted(s);
  ExpectHostGotWhatWasWritten(*host_, s.frames_out, s.bytes_out);
  // Eviction takes the oldest: the newest frame is written.
  uint64_t corrupt = 0;
  const auto frames = Decode(host_->bytes(), &corrupt);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().seq, sent_ - 1);
}

// A host that stops reading while frames keep coming and then reads again:
// at each settled point frames_out is exactly the frames whose last byte is
// in what the device wrote (not those merely started), and after the
// pause nothing is lost.
TEST_F(SerialLinkTest, HostThatPausesAndResumesLosesNothing) {
  MakeLink();
  ASSERT_TRUE(link_->Start());
  Send(20);
  ASSERT_TRUE(link_->WaitDrained(5000));

  host_->Pause();
  Send(150);  // far more than a pty buffers
  const SerialLink::Stats paused = Quiesce();
  EXPECT_GT(paused.pending_out, 0u) << "the pty took everything; the pause proves nothing";
  ExpectAccounted(paused);
  Send(100);  // queued behind a part-written batch
  const SerialLink::Stats more = Quiesce();
  EXPECT_GT(more.pending_out, paused.pending_out);
  ExpectAccounted(more);

  host_->Resume();
  ASSERT_TRUE(link_->WaitDrained(5000));
  const SerialLink::Stats done = Quiesce();
  ExpectAccounted(done);
  EXPECT_EQ(done.dropped_out, 0u);
  EXPECT_EQ(done.frames_out, sent_);
  ExpectHostGotWhatWasWritten(*host_, done.frames_out, done.bytes_out);

  const Bytes bytes = host_->bytes();
  EXPECT_EQ(FrameEndsIn(bytes, paused.bytes_out), paused.frames_out);
  EXPECT_EQ(FrameEndsIn(bytes, more.bytes_out), more.frames_out);
  EXPECT_EQ(done.reopens, 0u);
}

// The host goes away with frames queued and part-written: the device read
// fails, those frames are discarded and counted in dropped_out, and a new
// pty behind the same factory carries the frames sent afterwards.
TEST_F(SerialLinkTest, HostThatDisappearsDiscardsPendingFramesAndANewOneIsOpened) {
  MakeLink();
  ASSERT_TRUE(link_->Start());
  Send(20);
  ASSERT_TRUE(link_->WaitDrained(5000));
  host_->Pause();
  Send(150);
  const SerialLink::Stats before = Quiesce();
  ASSERT_GT(before.pending_out, 0u);
  ExpectAccounted(before);
  EXPECT_EQ(before.reopens, 0u);
  EXPECT_TRUE(before.link_up);

  // Point the factory at the new device first, so the retry that follows
  // the failure finds it.
  auto second = std::make_unique<Pty>();
  Host second_host(second->master);
  PointAt(second->slave_path);
  host_.reset();
  pty_.reset();

  ASSERT_TRUE(WaitUntil([&] { return link_->GetStats().reopens == 1; }));
  const SerialLink::Stats after = Quiesce();
  ExpectAccounted(after);
  EXPECT_EQ(after.pending_out, 0u);
  EXPECT_EQ(after.frames_out, before.frames_out);
  EXPECT_EQ(after.dropped_out, before.dropped_out + before.pending_out);
  EXPECT_EQ(after.reopens, 1u);
  EXPECT_TRUE(after.link_up);

  Send(50);
  ASSERT_TRUE(link_->WaitDrained(5000));
  const SerialLink::Stats last = Quiesce();
  ExpectAccounted(last);
  EXPECT_EQ(last.frames_out, after.frames_out + 50);
  EXPECT_EQ(last.dropped_out, after.dropped_out);
  // The old pty took nothing after `before`: every later byte went to the new one.
  ExpectHostGotWhatWasWritten(second_host, 50, last.bytes_out - before.bytes_out);
  uint64_t corrupt = 0;
  const auto frames = Decode(second_host.bytes(), &corrupt);
  ASSERT_EQ(frames.size(), 50u);
  EXPECT_EQ(frames.front().seq, sent_ - 50);
  link_->Stop();
}

// Good frames mixed with garbage from the host: bytes_in counts every byte,
// decode_errors every corrupt segment (empty ones are no error), frames_in
// every good frame, including those the full inbox then dropped.
TEST_F(SerialLinkTest, InboundCountsGoodFramesGarbageAndInboxDrops) {
  MakeLink(/*max_depth=*/4);
  ASSERT_TRUE(link_->Start());

  Bytes line;
  uint64_t garbage = 0;
  for (uint32_t seq = 0; seq < 10; ++seq) {
    const Bytes good = EncodeFramed(MakeMessage(3, seq, "from the host " + std::to_string(seq)));
    line.insert(line.end(), good.begin(), good.end());
    if (seq % 3 != 0) continue;
    const std::string text = "garbage that is not COBS";
    line.insert(line.end(), text.begin(), text.end());
    line.push_back(0);
    Bytes damaged = good;
    uint8_t& byte = damaged[damaged.size() / 2];
    byte = static_cast<uint8_t>(byte ^ 0x01) != 0 ? static_cast<uint8_t>(byte ^ 0x01) : 0x02;
    line.insert(line.end(), damaged.begin(), damaged.end());
    line.insert(line.end(), {0, 0});  // empty segments
    garbage += 2;
  }
  pty_->Write(line);

  ASSERT_TRUE(WaitUntil([&] { return link_->GetStats().bytes_in >= line.size(); }));
  const SerialLink::Stats s = Quiesce();
  EXPECT_EQ(s.bytes_in, line.size());
  EXPECT_EQ(s.frames_in, 10u);
  EXPECT_EQ(s.decode_errors, garbage);
  EXPECT_EQ(s.dropped, 6u);
  const auto got = link_->PopBatch(0, 0);
  ASSERT_EQ(got.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(got[i].seq, 6 + i);
  EXPECT_EQ(s.frames_out, 0u);
  EXPECT_EQ(s.dropped_out, 0u);
}

TEST_F(SerialLinkTest, WaitDrainedWaitsForTheHostToRead) {
  MakeLink();
  host_->Pause();
  ASSERT_TRUE(link_->Start());
  Send(150);
  ASSERT_GT(Quiesce().pending_out, 0u);
  EXPECT_FALSE(link_->WaitDrained(0));
  EXPECT_FALSE(link_->WaitDrained(300));
  EXPECT_GT(link_->GetStats().pending_out, 0u);

  host_->Resume();
  EXPECT_TRUE(link_->WaitDrained(5000));
  EXPECT_EQ(link_->GetStats().pending_out, 0u);
  EXPECT_TRUE(link_->WaitDrained(0));

  // Stopped with frames pending: nothing will ever write them, so the wait
  // gives up at once instead of running to its timeout.
  host_->Pause();
  Send(150);
  ASSERT_GT(Quiesce().pending_out, 0u);
  link_->Stop();
  const auto start = Clock::now();
  EXPECT_FALSE(link_->WaitDrained(10'000));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(SerialLinkTest, WakeDescriptorSignalsArrivalsAndStop) {
  MakeLink();
  const int wake = link_->wake_fd();
  ASSERT_GE(wake, 0);
  EXPECT_FALSE(WakeReadable(wake, 0));
  ASSERT_TRUE(link_->Start());

  for (uint32_t seq = 0; seq < 2; ++seq) {
    SCOPED_TRACE(seq);
    pty_->Write(EncodeFramed(MakeMessage(3, seq, "wake up")));
    EXPECT_TRUE(WakeReadable(wake, 5000));
    link_->ClearWake();
    EXPECT_FALSE(WakeReadable(wake, 0));
    const auto got = link_->PopBatch(5000, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].seq, seq);
    EXPECT_FALSE(WakeReadable(wake, 0));
  }

  link_->Stop();
  EXPECT_TRUE(WakeReadable(wake, 0));
  EXPECT_EQ(link_->wake_fd(), wake);  // the number an event loop holds stays valid
  link_->ClearWake();
  EXPECT_FALSE(WakeReadable(wake, 0));
}

TEST_F(SerialLinkTest, StartAfterStopIsRefused) {
  MakeLink();
  ASSERT_TRUE(link_->Start());
  EXPECT_TRUE(link_->Start());  // already running
  EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("zs_ep_io") == 1; }));
  link_->Stop();
  EXPECT_TRUE(link_->closed());
  EXPECT_FALSE(link_->Start());
  EXPECT_EQ(ThreadsNamedOnceJoined("zs_ep_io", 0), 0);
  EXPECT_FALSE(link_->GetStats().link_up);
  // The closed inbox never waits again.
  const auto start = Clock::now();
  EXPECT_TRUE(link_->PopBatch(10'000, 0).empty());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

// One line per drop episode: drops less than kDropEpisodeGapNs apart belong
// to one, however long it lasts; drops after a quiet gap start another.
TEST_F(SerialLinkTest, OneDropLinePerEpisode) {
  StderrCapture capture;
  MakeLink();
  host_->Pause();
  ASSERT_TRUE(link_->Start());

  // Fills the pty and leaves a batch stuck in flight, so that everything sent
  // next waits in the control queue and each send past 512 evicts one frame.
  const auto fill_line = [&] {
    const uint64_t dropped_before = link_->GetStats().dropped_out;
    Send(300, 100);
    const SerialLink::Stats s = Quiesce();
    ASSERT_GT(s.pending_out, 0u);
    ASSERT_EQ(s.dropped_out, dropped_before);
  };
  ASSERT_NO_FATAL_FAILURE(fill_line());
  Send(1500, 100);
  const uint64_t first_drops = link_->GetStats().dropped_out;
  EXPECT_GE(first_drops, 1500u - 512u);
  EXPECT_EQ(capture.Count(kDropLine), 1u);

  // One drop every 50 ms for longer than the gap: still the same episode.
  const auto gap = std::chrono::nanoseconds(SerialLink::kDropEpisodeGapNs);
  const auto until = Clock::now() + gap + milliseconds(300);
  uint64_t spread = 0;
  while (Clock::now() < until) {
    Send(1, 100);
    ++spread;
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(link_->GetStats().dropped_out, first_drops + spread);
  EXPECT_EQ(capture.Count(kDropLine), 1u);

  host_->Resume();
  ASSERT_TRUE(link_->WaitDrained(5000));
  ExpectAccounted(Quiesce());
  std::this_thread::sleep_for(gap + milliseconds(200));
  link_->GetStats();
  EXPECT_EQ(capture.Count(kDropLine), 1u) << "a line without new drops";

  host_->Pause();
  ASSERT_NO_FATAL_FAILURE(fill_line());
  Send(1500, 100);
  EXPECT_EQ(capture.Count(kDropLine), 2u);
  host_->Resume();
  ASSERT_TRUE(link_->WaitDrained(5000));
  ExpectAccounted(Quiesce());
}

}  // namespace
}  // namespace zentha_schema::transport
