// Frames must never interleave on the line, even when the line keeps taking
// only part of a frame: a pseudo-terminal whose host side reads a few hundred
// bytes at a time makes nearly every write partial, unlike a socket pair whose
// buffer takes each frame whole or not at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/endpoint_harness.h"
#include "zentha_schema/transport/framed_fd.h"
#include "zentha_schema/wire/codec/cobs.h"
#include "zentha_schema/wire/codec/frame.h"

namespace zentha_schema::transport {
namespace {

using zentha_schema::testing::Clock;
using zentha_schema::testing::MakeMessage;
using zentha_schema::testing::StderrCapture;
using zentha_schema::testing::WaitUntil;

constexpr uint32_t kControlStream = 1;
constexpr uint32_t kDataStream = 2;
constexpr int64_t kLongNs = 60'000'000'000;
// The host reads this slowly, so sanitizer builds need far longer than 5 s.
constexpr auto kDeliveryLimit = std::chrono::seconds(60);

// Distinct sizes of a few KiB and content with zeros in it, so a frame cut
// short or glued to another cannot pass for a good one.
std::string DataPayload(uint32_t seq) {
  std::string payload(1500 + seq * 977 % 4500, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<char>((seq * 31 + i * 7) % 251);
  }
  return payload;
}

std::string ControlPayload(uint32_t seq) { return "control " + std::to_string(seq); }

// Remembers, after every pump, how many bytes the I/O thread has handed to the
// link so far, and how many it still holds, without changing what it does.
class PumpRecordingEndpoint : public FramedFdEndpoint {
 public:
  using FramedFdEndpoint::FramedFdEndpoint;
  // Stop here, while Tick is still this class's.
  ~PumpRecordingEndpoint() override { Stop(); }

  // Only while no I/O thread runs.
  const std::vector<uint64_t>& written_after_pumps() const { return written_after_pumps_; }
  // As the I/O thread last saw them: bytes written so far, and bytes pending
  // (max() until it next looks).
  uint64_t written() const { return written_.load(); }
  std::size_t last_pending() const { return last_pending_.load(); }
  void ForgetLastPending() { last_pending_.store(kUnknown); }

 protected:
  void Tick(int64_t now_ns) override {
    const uint64_t written = accepted_total();
    if (written_after_pumps_.empty() || written_after_pumps_.back() != written) {
      written_after_pumps_.push_back(written);
    }
    written_.store(written);
    last_pending_.store(pending_bytes());
    FramedFdEndpoint::Tick(now_ns);
  }

 private:
  static constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();
  std::vector<uint64_t> written_after_pumps_;  // I/O thread while it runs
  std::atomic<uint64_t> written_{0};
  std::atomic<std::size_t> last_pending_{kUnknown};
};

struct SeenFrame {
  uint32_t stream_id;
  uint32_t seq;
  std::string payload;
  std::size_t begin;  // offset of the frame's first byte in everything read
  std::size_t end;    // offset just past its delimiter
};

// The host end of the pty: reads 64–256 bytes at a time with short pauses, and
// decodes what it reads with the codec alone, apart from the transport's own
// extraction.
class SlowHost {
 public:
  explicit SlowHost(int master_fd) : fd_(master_fd), thread_([this] { Run(); }) {}
  ~SlowHost() { StopReading(); }
  void StopReading() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Holding back makes the line fill up and the writer stop where it is.
  void Pause() { paused_ = true; }
  void Resume() { paused_ = false; }
  uint64_t bytes_read() const { return bytes_read_.load(); }
  bool Saw(uint32_t stream_id, uint32_t seq) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const SeenFrame& f : frames_) {
      if (f.stream_id == stream_id && f.seq == seq) return true;
    }
    return false;
  }
  // Only after StopReading.
  const std::vector<SeenFrame>& frames() const { return frames_; }
  const std::vector<std::string>& corrupt() const { return corrupt_; }
  const std::vector<uint8_t>& stream() const { return stream_; }

 private:
  void Run() {
    uint32_t rng = 12345;
    while (!stop_) {
      if (paused_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      rng = rng * 1103515245u + 12345u;
      uint8_t piece[256];
      const ssize_t n = read(fd_, piece, 64 + (rng >> 16) % 193);
      if (n <= 0) continue;
      Take(piece, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(100 + (rng >> 8) % 200));
    }
  }

  void Take(const uint8_t* data, std::size_t len) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::size_t old_size = stream_.size();
    stream_.insert(stream_.end(), data, data + len);
    bytes_read_ += len;
    for (std::size_t i = old_size; i < stream_.size(); ++i) {
      if (stream_[i] != 0) continue;
      const std::size_t begin = segment_begin_;
      segment_begin_ = i + 1;
      if (i == begin) continue;
      const std::string_view segment(reinterpret_cast<const char*>(stream_.data()) + begin,
                                     i - begin);
      std::vector<uint8_t> unstuffed;
      wire::Message msg{};
      if (!wire::CobsDecode(segment, &unstuffed)) {
        corrupt_.push_back("COBS decode failed at offset " + std::to_string(begin));
        continue;
      }
      const wire::FrameStatus status = wire::DecodeFrame(
          std::string_view(reinterpret_cast<const char*>(unstuffed.data()), unstuffed.size()),
          &msg);
      if (status != wire::FrameStatus::kOk) {
        corrupt_.push_back(std::string(wire::FrameStatusName(status)) + " at offset " +
                           std::to_string(begin));
        continue;
      }
      frames_.push_back({msg.stream_id, msg.seq, std::string(msg.payload.str()), begin, i + 1});
    }
  }

  const int fd_;
  mutable std::mutex mu_;
  std::vector<uint8_t> stream_;      // guarded by mu_: every byte read, in order
  std::size_t segment_begin_ = 0;    // guarded by mu_
  std::vector<SeenFrame> frames_;    // guarded by mu_
  std::vector<std::string> corrupt_;  // guarded by mu_
  std::atomic<uint64_t> bytes_read_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::thread thread_;  // last: starts after every member it uses
};

// The pty's device side, raw and non-blocking, as a serial link would be.
struct RawPty {
  RawPty() {
    EXPECT_EQ(openpty(&master, &device, nullptr, nullptr, nullptr), 0);
    termios tio{};
    EXPECT_EQ(tcgetattr(device, &tio), 0);
    cfmakeraw(&tio);
    EXPECT_EQ(tcsetattr(device, TCSANOW, &tio), 0);
    EXPECT_EQ(fcntl(device, F_SETFL, fcntl(device, F_GETFL) | O_NONBLOCK), 0);
  }
  ~RawPty() { close(master); }
  int master = -1;
  int device = -1;  // handed to the endpoint, which closes it
};

TEST(FramedFdEndpointPartialWrites, FramesStayWholeAcrossPartialWritesAndABulkFlush) {
  StderrCapture err;
  RawPty pty;
  PumpRecordingEndpoint ep(pty.device, WritePolicy::lossless(), kLongNs, kLongNs);
  SlowHost host(pty.master);
  ep.Start(nullptr, nullptr);

  uint32_t control_seq = 0;
  const auto trickle_control = [&](int count) {
    for (int i = 0; i < count; ++i, ++control_seq) {
      ep.Send(MakeMessage(kControlStream, control_seq, ControlPayload(control_seq)));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  const auto send_data = [&](uint32_t first_seq, uint32_t count) {
    for (uint32_t seq = first_seq; seq < first_seq + count; ++seq) {
      ep.Send(MakeMessage(kDataStream, seq, DataPayload(seq), /*bulk=*/true));
    }
  };

  // Each round: a data backlog far beyond what the pty buffers, control frames
  // arriving one by one while data frames are half on the line, then a flush
  // while the writer is stuck inside a frame (the host holds back, so the
  // frame cannot be finished at once).
  constexpr int kFlushRounds = 3;
  constexpr uint32_t kRoundBacklog = 40;
  std::vector<uint64_t> written_at_flush;
  for (int round = 0; round < kFlushRounds; ++round) {
    send_data(round * 100, kRoundBacklog);
    trickle_control(10);
    host.Pause();
    uint64_t written = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
          const uint64_t before = ep.written();
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          written = ep.written();
          return written == before;
        },
        kDeliveryLimit));
    written_at_flush.push_back(written);
    ep.ForgetLastPending();
    ep.RequestBulkFlush();
    trickle_control(1);  // must wait for the end of the frame on the line
    host.Resume();
    // Nothing left to write: the flush is done, and does not touch what follows.
    ASSERT_TRUE(WaitUntil([&] { return ep.last_pending() == 0; }, kDeliveryLimit));
  }

  constexpr uint32_t kFirstFinal = kFlushRounds * 100;
  constexpr uint32_t kFinalCount = 40;
  constexpr uint32_t kLastData = kFirstFinal + kFinalCount - 1;
  send_data(kFirstFinal, kFinalCount);
  trickle_control(20);
  const uint32_t last_control = control_seq - 1;
  // Delivery ends when the last frames arrive, or once the line has gone
  // quiet with nothing left to write: frames lost in a torn stretch never come.
  uint64_t bytes_seen = 0;
  auto quiet_since = Clock::now();
  WaitUntil(
      [&] {
        if (host.Saw(kDataStream, kLastData) && host.Saw(kControlStream, last_control)) return true;
        if (host.bytes_read() != bytes_seen) {
          bytes_seen = host.bytes_read();
          quiet_since = Clock::now();
          return false;
        }
        return ep.last_pending() == 0 && Clock::now() - quiet_since > std::chrono::seconds(2);
      },
      kDeliveryLimit);
  ep.Stop();
  host.StopReading();

  std::string first_corrupt;
  for (std::size_t i = 0; i < host.corrupt().size() && i < 10; ++i) {
    first_corrupt += host.corrupt()[i] + "\n";
  }
  EXPECT_TRUE(host.corrupt().empty())
      << host.corrupt().size() << " corrupt segments, first:\n" << first_corrupt;

  std::vector<uint32_t> control_seqs;
  std::vector<uint32_t> data_seqs;
  for (const SeenFrame& f : host.frames()) {
    if (f.stream_id == kControlStream) {
      EXPECT_EQ(f.payload, ControlPayload(f.seq));
      control_seqs.push_back(f.seq);
    } else {
      ASSERT_EQ(f.stream_id, kDataStream);
      EXPECT_EQ(f.payload, DataPayload(f.seq)) << "data frame " << f.seq;
      data_seqs.push_back(f.seq);
    }
  }
  std::vector<uint32_t> every_control(last_control + 1);
  for (uint32_t i = 0; i <= last_control; ++i) every_control[i] = i;
  EXPECT_EQ(control_seqs, every_control);

  // Data in order; each flush discarded part of its backlog, and nothing
  // sent after the last one was lost.
  for (std::size_t i = 1; i < data_seqs.size(); ++i) EXPECT_LT(data_seqs[i - 1], data_seqs[i]);
  std::vector<uint32_t> seen_per_round(kFlushRounds + 1);
  for (const uint32_t seq : data_seqs) ++seen_per_round.at(seq / 100);
  for (int round = 0; round < kFlushRounds; ++round) {
    EXPECT_LT(seen_per_round[round], kRoundBacklog) << "flush " << round << " discarded nothing";
  }
  EXPECT_EQ(seen_per_round[kFlushRounds], kFinalCount);

  // The hazard really arose: pumps ended inside data frames, a partial write
  // leaving the rest for a later pump, and control frames were written by
  // pumps that began inside a data frame, so they were waiting while it was
  // part-written.
  const std::vector<uint64_t>& pump_ends = ep.written_after_pumps();
  ASSERT_FALSE(pump_ends.empty());
  EXPECT_EQ(pump_ends.back(), host.stream().size()) << "the host read other bytes than written";
  const std::vector<SeenFrame>& frames = host.frames();
  const auto inside_data_frame = [&](uint64_t offset) {
    for (const SeenFrame& f : frames) {
      if (f.begin < offset && offset < f.end) return f.stream_id == kDataStream;
    }
    return false;
  };
  std::size_t pumps_ending_inside_data = 0;
  for (const uint64_t end : pump_ends) pumps_ending_inside_data += inside_data_frame(end);
  std::size_t control_waiting_on_data = 0;
  std::size_t next_end = 0;
  for (const SeenFrame& f : frames) {
    while (next_end < pump_ends.size() && pump_ends[next_end] <= f.begin) ++next_end;
    const uint64_t pump_began_at = next_end == 0 ? 0 : pump_ends[next_end - 1];
    if (f.stream_id == kControlStream && inside_data_frame(pump_began_at)) {
      ++control_waiting_on_data;
    }
  }
  std::size_t flushes_inside_data = 0;
  for (const uint64_t offset : written_at_flush) flushes_inside_data += inside_data_frame(offset);
  EXPECT_GT(pumps_ending_inside_data, 10u);
  EXPECT_GT(control_waiting_on_data, 5u);
  EXPECT_GT(flushes_inside_data, 0u);
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace zentha_schema::transport
