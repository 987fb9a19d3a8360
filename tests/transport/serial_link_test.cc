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
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/endpoint_harness.h"
#include "support/fake_usb_tree.h"
#include "support/pty.h"
#include "zentha_schema/transport/framed_fd.h"
#include "zentha_schema/transport/framing.h"
#include "zentha_schema/transport/link.h"
#include "zentha_schema/transport/usb_selector.h"

namespace zentha_schema::transport {
namespace {

using zentha_schema::testing::Clock;
using zentha_schema::testing::FakeUsbTree;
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

// Options as a program's link has them: reopened promptly, named.
SerialLinkOptions PromptOptions(std::string name, bool exclusive) {
  SerialLinkOptions options;
  options.exclusive = exclusive;
  options.prompt_reopen = true;
  options.name = std::move(name);
  return options;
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

  void MakeLink(std::size_t max_depth = 64, DrainAndCloseFn drain_and_close = nullptr,
                SerialLinkOptions options = {}) {
    link_ = std::make_unique<SerialLink>(
        [this] {
          std::lock_guard lock(path_mu_);
          return OpenSerialFd(path_.c_str());
        },
        max_depth, [] { return std::string("CONFIGURED"); }, std::move(drain_and_close),
        std::move(options));
  }

  void PointAt(const std::string& path) {
    std::lock_guard lock(path_mu_);
    path_ = path;
  }

  // Frames each with the next sequence number, control frames unless `bulk`.
  void Send(int count, std::size_t payload = kPayloadBytes, bool bulk = false) {
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(link_->Send(
          MakeMessage(1, sent_, std::string(payload, static_cast<char>('a' + sent_ % 26)), bulk)));
      ++sent_;
    }
  }

  // A flush as a program makes one: the mark taken as it begins.
  FlushResult Flush(int timeout_ms) { return link_->WaitDrained(timeout_ms, link_->DropMark()); }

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
  ASSERT_EQ(Flush(5000), FlushResult::kDrained);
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
  ASSERT_EQ(Flush(5000), FlushResult::kDrained);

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
  ASSERT_EQ(Flush(5000), FlushResult::kDrained);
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
  ASSERT_EQ(Flush(5000), FlushResult::kDrained);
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
  ASSERT_EQ(Flush(5000), FlushResult::kDrained);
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
  // Frames are counted in before they reach the inbox, whose drops come
  // after: on a loaded machine the I/O thread may pause in between.
  EXPECT_TRUE(WaitUntil([&] { return link_->GetStats().dropped >= 6; }));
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
  EXPECT_EQ(Flush(0), FlushResult::kPending);
  EXPECT_EQ(Flush(300), FlushResult::kPending);
  EXPECT_GT(link_->GetStats().pending_out, 0u);

  host_->Resume();
  EXPECT_EQ(Flush(5000), FlushResult::kDrained);
  EXPECT_EQ(link_->GetStats().pending_out, 0u);
  EXPECT_EQ(Flush(0), FlushResult::kDrained);
}

// A flush answers False as soon as it is certain that not every frame will be
// written, long before its timeout: after a drop, and once the link stops
// (whoever stops it) with frames it never wrote. It answers True on a link
// that stopped having written everything.
TEST_F(SerialLinkTest, FlushAnswersAtOnceWhenAFrameIsLostOrTheLinkStops) {
  enum class Then { kEvict, kStopBefore, kStopDuring };
  // The stop's close lingers as a device draining its output would: a flush
  // asked meanwhile with nothing pending must wait for the close's verdict,
  // but with frames pending it knows at once, long before the close ends.
  constexpr milliseconds kShortLinger(300);
  constexpr milliseconds kLongLinger(4000);
  const struct {
    const char* what;
    bool host_reads;
    Then then;
    milliseconds close_lingers;
    std::size_t bytes_thrown_at_close;
    FlushResult expected;
  } kCases[] = {
      {"frames evicted while waiting", false, Then::kEvict, kShortLinger, 0,
       FlushResult::kFailed},
      {"stopped with frames queued, then asked", false, Then::kStopBefore, kShortLinger, 0,
       FlushResult::kFailed},
      {"stopped with everything written, then asked", true, Then::kStopBefore, kShortLinger, 0,
       FlushResult::kDrained},
      {"stopped with written frames thrown away at the close, then asked", true,
       Then::kStopBefore, kShortLinger, 1, FlushResult::kFailed},
      {"stopped by another thread while frames wait", false, Then::kStopDuring, kLongLinger, 0,
       FlushResult::kFailed},
      {"stopped by another thread, whose close throws written frames away", true,
       Then::kStopDuring, kShortLinger, 1, FlushResult::kFailed},
      {"stopped by another thread, whose close throws nothing away", true, Then::kStopDuring,
       kShortLinger, 0, FlushResult::kDrained},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> closing{false};
    MakeLink(64, [&](int fd, int64_t) {
      closing = true;
      std::this_thread::sleep_for(c.close_lingers);
      close(fd);
      return c.bytes_thrown_at_close;
    });
    host_->Resume();
    ASSERT_TRUE(link_->Start());
    if (c.host_reads) {
      Send(20);
      ASSERT_EQ(Flush(5000), FlushResult::kDrained);
    } else {
      host_->Pause();
      Send(300, 100);  // more than the pty holds: a batch stays part-written
      ASSERT_GT(Quiesce().pending_out, 0u);
    }

    std::thread stopper;
    uint64_t mark = link_->DropMark();
    switch (c.then) {
      case Then::kEvict:
        Send(600, 100);  // past the 512 control frames that may wait
        break;
      case Then::kStopBefore:
        link_->Stop();
        mark = link_->DropMark();
        break;
      case Then::kStopDuring:
        stopper = std::thread([&] { link_->Stop(); });
        if (c.host_reads) {
          EXPECT_TRUE(WaitUntil([&] { return closing.load(); }));
        }
        break;
    }
    // Far longer than any answer may take, so a wait that does not answer
    // fails instead of hanging.
    constexpr int kTimeoutMs = 10'000;
    const auto start = Clock::now();
    EXPECT_EQ(link_->WaitDrained(kTimeoutMs, mark), c.expected);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    if (stopper.joinable()) stopper.join();
    link_->Stop();
    EXPECT_EQ(link_->WaitDrained(kTimeoutMs, link_->DropMark()), c.expected);
    link_.reset();
  }
}

// Stop turns every frame it leaves unwritten into a drop and returns how
// many, for the caller to report (the drop-episode line stays quiet); from
// then on nothing is pending, a send queues nothing and says so, and a
// second stop drops nothing. Frames sent before the first start wait for it.
TEST_F(SerialLinkTest, StopDropsWhatItCannotWriteAndLaterSendsQueueNothing) {
  StderrCapture capture;
  const struct {
    const char* what;
    bool start;
    bool host_reads;
  } kCases[] = {
      {"never started, frames queued", false, true},
      {"host not reading: frames queued and part-written", true, false},
      {"everything written", true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    MakeLink();
    sent_ = 0;
    host_->Resume();
    Send(5, kPayloadBytes, /*bulk=*/true);
    Send(5);
    EXPECT_EQ(link_->GetStats().pending_out, 10u) << "queued for the first start";
    if (c.start) {
      if (!c.host_reads) host_->Pause();
      ASSERT_TRUE(link_->Start());
      Send(150);
      Send(20, kPayloadBytes, /*bulk=*/true);
      if (c.host_reads) {
        ASSERT_EQ(Flush(5000), FlushResult::kDrained);
      }
    }
    const SerialLink::Stats before = Quiesce();
    ExpectAccounted(before);
    if (!c.host_reads) {
      ASSERT_GT(before.pending_out, 0u);
    }

    EXPECT_EQ(link_->Stop(), before.pending_out);
    const SerialLink::Stats after = link_->GetStats();
    EXPECT_EQ(after.pending_out, 0u);
    EXPECT_EQ(after.frames_out, before.frames_out);
    EXPECT_EQ(after.dropped_out, before.dropped_out + before.pending_out);
    ExpectAccounted(after);

    EXPECT_FALSE(link_->Send(MakeMessage(1, sent_, "after the stop")));
    EXPECT_EQ(link_->Stop(), 0u);
    const SerialLink::Stats last = link_->GetStats();
    EXPECT_EQ(last.pending_out, 0u);
    EXPECT_EQ(last.dropped_out, after.dropped_out);
    EXPECT_EQ(last.frames_out, after.frames_out);
    EXPECT_EQ(capture.Count(kDropLine), 0u) << capture.text();
    link_.reset();
  }
}

// The close at Stop may throw away output the device had accepted but not
// sent (tcflush after the drain wait). The frames that ended in those bytes
// were counted written; they become drops, and Stop counts them. The fake
// close stands in for a device whose output queue still held the last
// `thrown` bytes; the host has in fact read them all, so the test can find
// the frame ends among them.
TEST_F(SerialLinkTest, StopCountsFramesWhoseBytesTheCloseThrewAwayAsDropped) {
  enum class Thrown { kNothing, kLastDelimiter, kLastFrame, kLastFrameAndOneByte, kHalfWindow,
                      kWholeWindow, kEverything };
  // A long stream is one that the tracked window has slid along.
  const struct {
    const char* what;
    Thrown thrown;
    bool long_stream;
  } kCases[] = {
      {"nothing", Thrown::kNothing, true},
      {"the last frame's delimiter", Thrown::kLastDelimiter, true},
      {"exactly the last frame", Thrown::kLastFrame, true},
      {"the last frame and the delimiter before it", Thrown::kLastFrameAndOneByte, true},
      {"half the tracked window", Thrown::kHalfWindow, true},
      {"the whole tracked window", Thrown::kWholeWindow, true},
      {"everything since the device was opened", Thrown::kEverything, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::size_t thrown = 0;
    MakeLink(64, [&thrown](int fd, int64_t) {
      close(fd);
      return thrown;
    });
    sent_ = 0;
    const std::size_t host_before = host_->size();
    ASSERT_TRUE(link_->Start());
    // Both outboxes, frames of uneven lengths.
    for (int round = 0; round < (c.long_stream ? 40 : 4); ++round) {
      for (int i = 0; i < 16; ++i) {
        const std::size_t payload = 100 + static_cast<std::size_t>((round * 37 + i * 91) % 300);
        Send(1, payload, /*bulk=*/i % 3 == 0);
      }
      ASSERT_EQ(Flush(5000), FlushResult::kDrained);
    }
    const SerialLink::Stats before = Quiesce();
    ASSERT_EQ(before.frames_out, sent_);
    ASSERT_EQ(before.bytes_out > 2 * FramedFdEndpoint::kTrackedLineBytes, c.long_stream);
    ASSERT_TRUE(WaitUntil([&] { return host_->size() >= host_before + before.bytes_out; }));
    const Bytes all = host_->bytes();
    const Bytes line(all.begin() + static_cast<std::ptrdiff_t>(host_before), all.end());
    ASSERT_EQ(line.size(), before.bytes_out);

    const auto previous_zero = [&](std::size_t before_pos) {
      std::size_t pos = before_pos;
      while (pos > 0 && line[pos - 1] != 0) --pos;
      return pos - 1;
    };
    const std::size_t last_frame = line.size() - 1 - previous_zero(line.size() - 1);
    switch (c.thrown) {
      case Thrown::kNothing: thrown = 0; break;
      case Thrown::kLastDelimiter: thrown = 1; break;
      case Thrown::kLastFrame: thrown = last_frame; break;
      case Thrown::kLastFrameAndOneByte: thrown = last_frame + 1; break;
      case Thrown::kHalfWindow: thrown = FramedFdEndpoint::kTrackedLineBytes / 2; break;
      case Thrown::kWholeWindow: thrown = FramedFdEndpoint::kTrackedLineBytes; break;
      case Thrown::kEverything: thrown = line.size(); break;
    }
    const uint64_t kept = FrameEndsIn(line, line.size() - thrown);
    EXPECT_EQ(link_->Stop(), sent_ - kept);
    const SerialLink::Stats after = link_->GetStats();
    EXPECT_EQ(after.frames_out, kept);
    EXPECT_EQ(after.dropped_out, sent_ - kept);
    EXPECT_EQ(after.pending_out, 0u);
    EXPECT_EQ(after.bytes_out, before.bytes_out) << "the device did accept those bytes";
    ExpectAccounted(after);
    link_.reset();
  }
}

// A frame longer than any receiver accepts is not queued but counted as
// dropped, with one line that gives its size and the limit; the link goes on.
TEST_F(SerialLinkTest, AFrameTooLargeForAnyReceiverIsDroppedAtTheSend) {
  StderrCapture capture;
  MakeLink();
  ASSERT_TRUE(link_->Start());
  const uint64_t mark = link_->DropMark();
  EXPECT_TRUE(link_->Send(MakeMessage(1, 0, std::string(16 << 20, 'x'))));
  ++sent_;
  SerialLink::Stats s = link_->GetStats();
  EXPECT_EQ(s.dropped_out, 1u);
  EXPECT_EQ(s.pending_out, 0u);
  EXPECT_EQ(s.frames_out, 0u);
  EXPECT_EQ(capture.Count("zentha-schema: frame too large to send ("), 1u) << capture.text();
  EXPECT_EQ(capture.Count(" more than the " + std::to_string(FramedFdEndpoint::kMaxFrameLineBytes) +
                          " a receiver accepts"),
            1u)
      << capture.text();

  Send(1);
  EXPECT_EQ(link_->WaitDrained(5000, mark), FlushResult::kFailed);
  EXPECT_EQ(Flush(5000), FlushResult::kDrained);
  s = Quiesce();
  ExpectAccounted(s);
  EXPECT_EQ(s.frames_out, 1u);
  ExpectHostGotWhatWasWritten(*host_, s.frames_out, s.bytes_out);
}

// A program that never takes its frames: each read's frames reach the inbox
// as one batch, and however large the batches the inbox keeps only the
// newest max_depth, in order.
TEST_F(SerialLinkTest, InboxNeverPolledKeepsTheNewestMaxDepthFrames) {
  constexpr std::size_t kMaxDepth = 256;
  constexpr uint32_t kFrames = 3000;
  MakeLink(kMaxDepth);
  ASSERT_TRUE(link_->Start());
  Bytes line;
  for (uint32_t seq = 0; seq < kFrames; ++seq) {
    const Bytes frame = EncodeFramed(MakeMessage(3, seq, std::string(40, 'p')));
    line.insert(line.end(), frame.begin(), frame.end());
  }
  for (std::size_t off = 0; off < line.size();) {
    const ssize_t n = write(pty_->master, line.data() + off, line.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
    } else {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return link_->GetStats().frames_in == kFrames; }));
  EXPECT_EQ(link_->GetStats().dropped, kFrames - kMaxDepth);
  const auto kept = link_->PopBatch(0, 0);
  ASSERT_EQ(kept.size(), kMaxDepth);
  for (uint32_t i = 0; i < kMaxDepth; ++i) ASSERT_EQ(kept[i].seq, kFrames - kMaxDepth + i);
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
  ASSERT_EQ(Flush(5000), FlushResult::kDrained);
  ExpectAccounted(Quiesce());
  std::this_thread::sleep_for(gap + milliseconds(200));
  link_->GetStats();
  EXPECT_EQ(capture.Count(kDropLine), 1u) << "a line without new drops";

  host_->Pause();
  ASSERT_NO_FATAL_FAILURE(fill_line());
  Send(1500, 100);
  EXPECT_EQ(capture.Count(kDropLine), 2u);
  host_->Resume();
  ASSERT_EQ(Flush(5000), FlushResult::kDrained);
  ExpectAccounted(Quiesce());
}

// Frames queued for a device that goes away are dropped, and the line says
// why in the words of whoever reads it: a named link's, plainly.
TEST_F(SerialLinkTest, ADropCausedByTheDeviceGoingAwaySaysSo) {
  const struct {
    const char* what;
    SerialLinkOptions options;
    std::string line_start;
    std::string line_end;
  } kCases[] = {
      {"unnamed, as _creader prints it", {}, "zentha-schema: outbound frames dropped (",
       " so far) — the device does not take them as fast as they are sent\n"},
      {"a named link", PromptOptions("gadget", /*exclusive=*/false),
       "zentha-schema: gadget: outbound frames dropped (",
       " discarded because the device went away or was reopened\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    StderrCapture capture;
    pty_ = std::make_unique<Pty>();
    host_ = std::make_unique<Host>(pty_->master);
    PointAt(pty_->slave_path);
    sent_ = 0;
    MakeLink(64, nullptr, c.options);
    ASSERT_TRUE(link_->Start());
    host_->Pause();
    Send(150);
    const SerialLink::Stats before = Quiesce();
    ASSERT_GT(before.pending_out, 0u);
    ASSERT_EQ(before.dropped_out, 0u);

    auto second = std::make_unique<Pty>();
    PointAt(second->slave_path);
    host_.reset();
    pty_.reset();
    ASSERT_TRUE(WaitUntil([&] { return link_->GetStats().reopens == 1; }));
    const std::string count = std::to_string(before.pending_out);
    const std::string expected = c.options.name.empty()
                                     ? c.line_start + count + c.line_end
                                     : c.line_start + count + " so far): " + count + c.line_end;
    EXPECT_EQ(capture.Count(expected), 1u) << capture.text();
    link_->Stop();
    link_.reset();
  }
}

// A link waited for until its device appears; its changes of state queued in
// order, each signalling the wake and state descriptors; a stop ends every
// wait.
TEST(SerialLinkState, WaitUpEndsWhenTheDeviceAppearsOrTheLinkStops) {
  char dir_template[] = "/tmp/zs_serial_link_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/ttyGS0";
  SerialLink link(path, 16, PromptOptions(path, /*exclusive=*/true));
  EXPECT_FALSE(link.WaitUp(100));
  EXPECT_FALSE(WakeReadable(link.state_fd(), 0));
  ASSERT_TRUE(link.Start());
  ASSERT_TRUE(WakeReadable(link.wake_fd(), 5000)) << "the wait for the device was told";
  ASSERT_TRUE(WakeReadable(link.state_fd(), 5000));
  link.ClearWake();

  Pty pty;
  std::thread plug([&] {
    std::this_thread::sleep_for(milliseconds(200));
    ASSERT_EQ(symlink(pty.slave_path.c_str(), path.c_str()), 0);
  });
  const auto start = Clock::now();
  EXPECT_TRUE(link.WaitUp(10'000));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "the wait outlasted the device";
  plug.join();
  EXPECT_TRUE(WakeReadable(link.wake_fd(), 5000));
  std::vector<std::pair<std::string, std::string>> told;
  for (const LinkStateEvent& event : link.TakeStateEvents()) {
    told.emplace_back(LinkStateName(event.state), event.reason);
  }
  EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{
                      {"waiting", "does not exist yet; waiting for it to appear"},
                      {"up", "opened"}}));
  EXPECT_TRUE(link.TakeStateEvents().empty());
  EXPECT_FALSE(WakeReadable(link.state_fd(), 0)) << "taking the events quiets it";
  link.Stop();
  EXPECT_TRUE(WakeReadable(link.state_fd(), 5000)) << "a stop is told";
  EXPECT_FALSE(link.WaitUp(-1)) << "a stopped link is never up";

  SerialLink waiting(path + ".never", 16,
                     PromptOptions("never", /*exclusive=*/true));
  ASSERT_TRUE(waiting.Start());
  std::thread stop([&] {
    std::this_thread::sleep_for(milliseconds(100));
    waiting.Stop();
  });
  EXPECT_FALSE(waiting.WaitUp(-1));
  stop.join();
  std::filesystem::remove_all(dir_template);
}

TEST(SerialLinkState, ABusyDeviceShowsInTheStatsUntilItIsTaken) {
  Pty pty;
  const SerialLinkOptions exclusive = PromptOptions("x", /*exclusive=*/true);
  auto holder = std::make_unique<SerialLink>(pty.slave_path, 16, exclusive);
  SerialLink waiting(pty.slave_path, 16, exclusive);
  ASSERT_TRUE(holder->Start());
  ASSERT_TRUE(waiting.Start());
  ASSERT_TRUE(WaitUntil([&] { return waiting.GetStats().busy; }));
  EXPECT_FALSE(waiting.GetStats().link_up);
  EXPECT_FALSE(holder->GetStats().busy);
  holder.reset();
  EXPECT_TRUE(waiting.WaitUp(3000));
  EXPECT_FALSE(waiting.GetStats().busy);
  waiting.Stop();
}

// A device named by its USB ids and serial number is found again when the
// kernel gives it a new number, as soon as its new node appears.
TEST(SerialLinkState, ADeviceNamedByItsUsbIdsIsReopenedUnderItsNewNumber) {
  FakeUsbTree tree;
  const UsbSelector selector = *UsbSelector::Parse("usb:1d6b:0104:SER1");
  SerialLinkOptions options = PromptOptions("usb:1d6b:0104:SER1", /*exclusive=*/true);
  options.locate = [&tree, selector] { return FindUsbTty(selector, tree.sys(), tree.dev()); };
  options.node_directory = tree.dev();
  SerialLink link("usb:1d6b:0104:SER1", 16, options);
  ASSERT_TRUE(link.Start());
  ASSERT_TRUE(WakeReadable(link.state_fd(), 5000)) << "the wait for the device was told";
  tree.Plug("ttyACM0", "1d6b", "0104", "OTHER");  // the same product, another unit

  auto first = std::make_unique<Pty>();
  tree.Plug("ttyACM1", "1d6b", "0104", "SER1", first->slave_path);
  ASSERT_TRUE(link.WaitUp(5000));
  first->WriteFrame(MakeMessage(1, 1, "first"));
  auto got = link.PopBatch(5000, 0);
  ASSERT_EQ(got.size(), 1u);

  tree.Unplug("ttyACM1");
  first.reset();  // the host side goes with it: reads find the line hung up
  ASSERT_TRUE(WaitUntil([&] { return !link.GetStats().link_up; }));
  // Past the pause after a device that was open only briefly: the link is
  // now waiting for a node to appear.
  std::this_thread::sleep_for(milliseconds(1000));
  Pty second;
  tree.Plug("ttyACM2", "1d6b", "0104", "SER1", second.slave_path);
  const auto replugged = Clock::now();
  ASSERT_TRUE(link.WaitUp(5000));
  EXPECT_LT(Clock::now() - replugged, std::chrono::seconds(2)) << "the new node was waited out";
  second.WriteFrame(MakeMessage(1, 2, "second"));
  got = link.PopBatch(5000, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 2u);

  std::vector<std::pair<std::string, std::string>> told;
  for (const LinkStateEvent& event : link.TakeStateEvents()) {
    told.emplace_back(LinkStateName(event.state), event.reason);
  }
  EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{
                      {"waiting", "does not exist yet; waiting for it to appear"},
                      {"up", "opened"},
                      {"down", "unplugged (the device node is gone)"},
                      {"up", "reopened"}}));
  link.Stop();
}

}  // namespace
}  // namespace zentha_schema::transport
