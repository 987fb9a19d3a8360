// Throughput of FramedFdEndpoint over an AF_UNIX socket pair with a peer
// thread going as fast as it can, each case beside the same bytes moved by a
// plain read/write loop over a fresh pair of the same kind. The framed/raw
// column is framed throughput over raw throughput: what framing, the I/O loop
// and delivery cost on top of the descriptor.
//
//   Inbound:           a peer thread writes a pre-encoded stream as fast as the
//                      socket takes it; timed from its first write to the last
//                      message reaching the inbound callback.
//   Outbound/control:  this thread Sends non-bulk messages, keeping at most
//                      kControlWindow of them unread by the peer so that the
//                      control outbox (oldest dropped beyond 512) loses none.
//   Outbound/bulk:     this thread Sends bulk messages as fast as it can into a
//                      lossless data outbox.
//   Outbound cases are timed from the first Send to the peer reading the last
//   delimiter; items are messages delivered, and every pass must deliver all
//   it sent.
//
//   framed_fd_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sample_messages.h"
#include "zentha_schema/transport/framed_fd.h"
#include "zentha_schema/transport/framing.h"
#include "zentha_schema/transport/link.h"
#include "zentha_schema/transport/write_policy.h"
#include "zentha_schema/wire/message.h"

namespace zentha_schema::transport {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kMessagesPerPass = 20000;
// A pass that has not finished by then has failed; a normal one takes well
// under a second even on a loaded machine.
constexpr auto kPassLimit = std::chrono::seconds(10);
// How long a blocked peer waits before it looks at its stop flag again.
constexpr int kPollSliceMs = 50;
// The endpoint reads at most this much per loop pass; the raw inbound reader
// uses the same size so the ratio is not about read sizing.
constexpr std::size_t kEndpointReadBytes = 4096;
constexpr std::size_t kPeerReadBytes = 64 * 1024;
// Below the control outbox's bound of 512, so a paced sender loses nothing.
constexpr uint64_t kControlWindow = 256;

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The moment a pass completed, set once by whichever thread sees the last
// message or delimiter, and waited for with a bound.
class Completion {
 public:
  void Mark() {
    const Clock::time_point now = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_at_ = now;
    }
    cv_.notify_all();
  }
  std::optional<Clock::time_point> WaitUntil(Clock::time_point give_up) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, give_up, [&] { return done_at_.has_value(); });
    return done_at_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> done_at_;  // guarded by mu_
};

struct PassResult {
  double seconds = 0;
  uint64_t delivered = 0;
  uint64_t dropped = 0;
};

std::vector<wire::Message> MakeMessages(uint64_t count, std::size_t payload_bytes, bool bulk) {
  std::vector<wire::Message> messages;
  messages.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    messages.push_back(bench::SampleMessage(i, payload_bytes));
    messages.back().bulk = bulk;
  }
  return messages;
}

std::vector<uint8_t> EncodeStream(const std::vector<wire::Message>& messages) {
  std::vector<uint8_t> stream;
  for (const wire::Message& msg : messages) {
    const std::vector<uint8_t> framed = EncodeFramed(msg);
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  return stream;
}

// Writes all of `bytes` as fast as the socket takes them. False if the link
// failed, `stop` was raised or `give_up` passed first.
bool WriteAll(int fd, const std::vector<uint8_t>& bytes, const std::atomic<bool>& stop,
              Clock::time_point give_up) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    if (stop.load(std::memory_order_relaxed) || Clock::now() > give_up) return false;
    const long n = WriteSome(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) return false;
    if (n == 0) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, kPollSliceMs);
      continue;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads in chunks of `chunk_bytes` and discards, counting frame delimiters
// into `seen` (for a pacing sender) until `frames` have gone by, then marks
// `done`. Polls only when the socket is empty.
void CountDelimiters(int fd, uint64_t frames, std::size_t chunk_bytes, std::atomic<uint64_t>& seen,
                     Completion& done, const std::atomic<bool>& stop, Clock::time_point give_up) {
  std::vector<uint8_t> chunk(chunk_bytes);
  uint64_t count = 0;
  while (count < frames) {
    if (stop.load(std::memory_order_relaxed) || Clock::now() > give_up) return;
    const long n = ReadSome(fd, chunk.data(), chunk.size());
    if (n < 0) return;
    if (n == 0) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, kPollSliceMs);
      continue;
    }
    count += static_cast<uint64_t>(std::count(chunk.begin(), chunk.begin() + n, 0));
    seen.store(count, std::memory_order_relaxed);
  }
  done.Mark();
}

std::optional<PassResult> FramedInboundPass(const std::vector<uint8_t>& stream, uint64_t frames) {
  const auto [endpoint_fd, peer_fd] = MakeFdPair();
  if (endpoint_fd < 0) return std::nullopt;
  OwnedFd peer(peer_fd);
  Completion done;
  uint64_t delivered = 0;  // I/O thread only until Stop has joined it
  FramedFdEndpoint endpoint(endpoint_fd, WritePolicy::lossless());
  endpoint.Start(
      [&](wire::Message, Endpoint*) {
        if (++delivered == frames) done.Mark();
      },
      nullptr);

  std::atomic<bool> stop{false};
  const Clock::time_point give_up = Clock::now() + kPassLimit;
  Clock::time_point started;
  std::thread writer([&] {
    started = Clock::now();
    WriteAll(peer.get(), stream, stop, give_up);
  });
  const std::optional<Clock::time_point> finished = done.WaitUntil(give_up);
  stop.store(true);
  writer.join();
  endpoint.Stop();
  if (!finished) return std::nullopt;
  return PassResult{std::chrono::duration<double>(*finished - started).count(), delivered, 0};
}

std::optional<double> RawInboundPass(const std::vector<uint8_t>& stream, uint64_t frames) {
  const auto [reader_fd, writer_fd] = MakeFdPair();
  if (reader_fd < 0) return std::nullopt;
  OwnedFd reader_end(reader_fd);
  OwnedFd writer_end(writer_fd);
  Completion done;
  std::atomic<uint64_t> seen{0};
  std::atomic<bool> stop{false};
  const Clock::time_point give_up = Clock::now() + kPassLimit;
  std::thread reader([&] {
    CountDelimiters(reader_end.get(), frames, kEndpointReadBytes, seen, done, stop, give_up);
  });
  Clock::time_point started;
  std::thread writer([&] {
    started = Clock::now();
    WriteAll(writer_end.get(), stream, stop, give_up);
  });
  const std::optional<Clock::time_point> finished = done.WaitUntil(give_up);
  stop.store(true);
  writer.join();
  reader.join();
  if (!finished) return std::nullopt;
  return std::chrono::duration<double>(*finished - started).count();
}

// On failure the result still says how far the pass got.
PassResult FramedOutboundPass(std::vector<wire::Message>& messages, bool paced, bool& ok) {
  ok = false;
  const uint64_t frames = messages.size();
  // Send encodes a message only once; each pass starts from unencoded ones.
  for (const wire::Message& msg : messages) msg.framed.reset();
  const auto [endpoint_fd, peer_fd] = MakeFdPair();
  if (endpoint_fd < 0) return {};
  OwnedFd peer(peer_fd);
  FramedFdEndpoint endpoint(endpoint_fd, WritePolicy::lossless());
  endpoint.Start(nullptr, nullptr);

  Completion done;
  std::atomic<uint64_t> seen{0};
  std::atomic<bool> stop{false};
  const Clock::time_point give_up = Clock::now() + kPassLimit;
  std::thread reader([&] {
    CountDelimiters(peer.get(), frames, kPeerReadBytes, seen, done, stop, give_up);
  });

  const Clock::time_point started = Clock::now();
  bool all_sent = true;
  for (uint64_t i = 0; i < frames && all_sent; ++i) {
    while (paced && i - seen.load(std::memory_order_relaxed) >= kControlWindow) {
      if (Clock::now() > give_up) {
        all_sent = false;
        break;
      }
      std::this_thread::yield();
    }
    if (all_sent) endpoint.Send(messages[i]);
  }
  const std::optional<Clock::time_point> finished =
      all_sent ? done.WaitUntil(give_up) : std::nullopt;
  stop.store(true);
  reader.join();
  endpoint.Stop();

  PassResult result{0, seen.load(), endpoint.dropped()};
  if (finished) {
    result.seconds = std::chrono::duration<double>(*finished - started).count();
    ok = true;
  }
  return result;
}

std::optional<double> RawOutboundPass(const std::vector<uint8_t>& stream, uint64_t frames) {
  const auto [writer_fd, reader_fd] = MakeFdPair();
  if (writer_fd < 0) return std::nullopt;
  OwnedFd writer_end(writer_fd);
  OwnedFd reader_end(reader_fd);
  Completion done;
  std::atomic<uint64_t> seen{0};
  std::atomic<bool> stop{false};
  const Clock::time_point give_up = Clock::now() + kPassLimit;
  std::thread reader([&] {
    CountDelimiters(reader_end.get(), frames, kPeerReadBytes, seen, done, stop, give_up);
  });
  const Clock::time_point started = Clock::now();
  const bool written = WriteAll(writer_end.get(), stream, stop, give_up);
  const std::optional<Clock::time_point> finished =
      written ? done.WaitUntil(give_up) : std::nullopt;
  stop.store(true);
  reader.join();
  if (!finished) return std::nullopt;
  return std::chrono::duration<double>(*finished - started).count();
}

// Rates over the framed passes' time; the raw passes moved the same bytes in
// raw_seconds.
void ReportThroughput(benchmark::State& state, std::size_t stream_bytes, double framed_seconds,
                      double raw_seconds) {
  const auto passes = static_cast<int64_t>(state.iterations());
  state.SetItemsProcessed(passes * static_cast<int64_t>(kMessagesPerPass));
  state.SetBytesProcessed(passes * static_cast<int64_t>(stream_bytes));
  state.counters["wire_bytes/msg"] =
      static_cast<double>(stream_bytes) / static_cast<double>(kMessagesPerPass);
  if (framed_seconds > 0 && raw_seconds > 0) {
    state.counters["raw_bytes/s"] = benchmark::Counter(
        static_cast<double>(passes) * static_cast<double>(stream_bytes) / raw_seconds,
        benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
    state.counters["framed/raw"] = raw_seconds / framed_seconds;
  }
}

void BM_Inbound(benchmark::State& state) {
  const auto payload_bytes = static_cast<std::size_t>(state.range(0));
  const std::vector<uint8_t> stream =
      EncodeStream(MakeMessages(kMessagesPerPass, payload_bytes, false));
  double framed_seconds = 0;
  double raw_seconds = 0;
  for (auto _ : state) {
    const std::optional<PassResult> framed = FramedInboundPass(stream, kMessagesPerPass);
    if (!framed) {
      state.SkipWithError("inbound pass did not deliver every message in time");
      break;
    }
    const std::optional<double> raw = RawInboundPass(stream, kMessagesPerPass);
    if (!raw) {
      state.SkipWithError("raw inbound pass did not finish in time");
      break;
    }
    state.SetIterationTime(framed->seconds);
    framed_seconds += framed->seconds;
    raw_seconds += *raw;
  }
  ReportThroughput(state, stream.size(), framed_seconds, raw_seconds);
}
BENCHMARK(BM_Inbound)
    ->ArgName("payload_bytes")
    ->Arg(64)
    ->Arg(1024)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Outbound(benchmark::State& state, bool bulk) {
  const auto payload_bytes = static_cast<std::size_t>(state.range(0));
  std::vector<wire::Message> messages = MakeMessages(kMessagesPerPass, payload_bytes, bulk);
  const std::vector<uint8_t> stream = EncodeStream(messages);
  double framed_seconds = 0;
  double raw_seconds = 0;
  uint64_t dropped = 0;
  for (auto _ : state) {
    bool ok = false;
    const PassResult framed = FramedOutboundPass(messages, !bulk, ok);
    dropped += framed.dropped;
    if (!ok) {
      state.SkipWithError(("peer read " + std::to_string(framed.delivered) + " of " +
                           std::to_string(kMessagesPerPass) + " messages in time; endpoint dropped " +
                           std::to_string(framed.dropped))
                              .c_str());
      break;
    }
    const std::optional<double> raw = RawOutboundPass(stream, kMessagesPerPass);
    if (!raw) {
      state.SkipWithError("raw outbound pass did not finish in time");
      break;
    }
    state.SetIterationTime(framed.seconds);
    framed_seconds += framed.seconds;
    raw_seconds += *raw;
  }
  ReportThroughput(state, stream.size(), framed_seconds, raw_seconds);
  state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK_CAPTURE(BM_Outbound, control_paced, false)
    ->ArgName("payload_bytes")
    ->Arg(64)
    ->Arg(1024)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Outbound, bulk_lossless, true)
    ->ArgName("payload_bytes")
    ->Arg(64)
    ->Arg(1024)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zentha_schema::transport

BENCHMARK_MAIN();
