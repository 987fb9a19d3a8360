// Throughput of the outbound frame queue and the inbound message queue.
// Each benchmark also counts payload bytes the writer or consumer saw outside
// the buffers the producer built: only the BatchAll join should copy.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zentha_schema/transport/framed_outbox.h"
#include "zentha_schema/transport/message_inbox.h"
#include "zentha_schema/wire/message.h"

namespace zentha_schema::transport {
namespace {

constexpr std::size_t kFrameBytes = 64;

FramedOutbox::SharedFrame MakeFrame(std::uint8_t fill) {
  std::vector<std::uint8_t> bytes(kFrameBytes, fill);
  bytes.back() = 0;
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

bool Inside(const FramedOutbox::SharedFrame& frame, const std::uint8_t* data, std::size_t len) {
  return data >= frame->data() && data + len <= frame->data() + frame->size();
}

// Accepts everything; tallies bytes that do not come from `originals`.
struct AcceptAll {
  std::vector<FramedOutbox::SharedFrame> originals;
  uint64_t frames_written = 0;
  uint64_t copied_bytes = 0;

  FramedOutbox::WriteFn Writer() {
    return [this](const std::uint8_t* data, std::size_t len) -> long {
      benchmark::DoNotOptimize(data);
      bool original = false;
      for (const auto& f : originals) original = original || Inside(f, data, len);
      if (!original) copied_bytes += len;
      frames_written += len / kFrameBytes;
      return static_cast<long>(len);
    };
  }

  void Report(benchmark::State& state) const {
    state.counters["copied_bytes"] = static_cast<double>(copied_bytes);
    state.counters["written"] = static_cast<double>(frames_written);
  }
};

// Enqueue a burst of range(0) frames, then Drain until nothing is pending.
// Under BatchAll one Drain joins the burst into one write, the one place the
// outbox copies.
void BM_OutboxEnqueueDrain(benchmark::State& state, WritePolicy::DrainMode drain) {
  const auto burst = static_cast<std::size_t>(state.range(0));
  WritePolicy policy = WritePolicy::drop_oldest(4096);
  policy.drain = drain;
  FramedOutbox outbox(policy);
  AcceptAll sink{.originals = {MakeFrame(0x5A)}};
  const FramedOutbox::WriteFn writer = sink.Writer();
  for (auto _ : state) {
    for (std::size_t i = 0; i < burst; ++i) outbox.Enqueue(sink.originals[0], false);
    while (outbox.HasPending()) outbox.Drain(writer);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(burst));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(burst * kFrameBytes));
  sink.Report(state);
}
BENCHMARK_CAPTURE(BM_OutboxEnqueueDrain, OneAtATime, WritePolicy::DrainMode::OneAtATime)->Arg(1)->Arg(64);
BENCHMARK_CAPTURE(BM_OutboxEnqueueDrain, BatchAll, WritePolicy::DrainMode::BatchAll)->Arg(1)->Arg(64);

// Two producer threads each enqueue a burst per iteration while this thread
// drains until every frame of the round is written or dropped. Items are
// frames through the outbox; the round hand-off is included in the time.
void BM_OutboxTwoProducers(benchmark::State& state) {
  constexpr std::size_t kProducers = 2;
  constexpr std::size_t kBurstEach = 1024;
  FramedOutbox outbox(WritePolicy::drop_oldest(4096));
  AcceptAll sink{.originals = {MakeFrame(0x11), MakeFrame(0x22)}};
  const FramedOutbox::WriteFn writer = sink.Writer();

  std::atomic<uint64_t> round{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (std::size_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, frame = sink.originals[p]] {
      uint64_t seen = 0;
      for (;;) {
        round.wait(seen);
        seen = round.load();
        if (stop.load()) return;
        for (std::size_t i = 0; i < kBurstEach; ++i) outbox.Enqueue(frame, false);
      }
    });
  }

  uint64_t expected = 0;
  for (auto _ : state) {
    expected += kProducers * kBurstEach;
    round.fetch_add(1);
    round.notify_all();
    while (sink.frames_written + outbox.Dropped() < expected) {
      outbox.Drain(writer);
      // Like the I/O thread going back to poll: do not spin against the producers.
      if (!outbox.HasPending()) std::this_thread::yield();
    }
  }
  stop.store(true);
  round.fetch_add(1);
  round.notify_all();
  for (auto& t : producers) t.join();

  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kProducers * kBurstEach));
  state.counters["dropped"] = static_cast<double>(outbox.Dropped());
  sink.Report(state);
}
BENCHMARK(BM_OutboxTwoProducers)->UseRealTime();

// Push range(0) messages with 64-byte payloads, then take them all at once.
void BM_InboxPushPopBatch(benchmark::State& state) {
  const auto burst = static_cast<std::size_t>(state.range(0));
  MessageInbox inbox(WritePolicy::drop_oldest(4096));
  wire::Message prototype{};
  prototype.payload = wire::Payload(std::string(kFrameBytes, 'x'));
  uint64_t copied_payloads = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < burst; ++i) {
      wire::Message msg = prototype;
      inbox.Push(std::move(msg));
    }
    const auto batch = inbox.PopBatch(0, 0);
    for (const auto& m : batch) copied_payloads += m.payload.data() != prototype.payload.data();
    benchmark::DoNotOptimize(batch.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(burst));
  state.counters["copied_payloads"] = static_cast<double>(copied_payloads);
}
BENCHMARK(BM_InboxPushPopBatch)->Arg(1)->Arg(64);

}  // namespace
}  // namespace zentha_schema::transport

BENCHMARK_MAIN();
