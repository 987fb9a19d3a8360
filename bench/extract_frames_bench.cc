// Native frame extraction alone, without Python: the part of deframe that runs
// with the interpreter lock released. deframe_bench.py runs this program and
// shows its numbers beside deframe's.
//
//   ExtractFrames/...       one call over the whole capture, as deframe does;
//   ExtractFramesFrom/...   the capture in reads of 4096 bytes with the
//                           unterminated tail carried over, as a link's
//                           endpoint decodes what it reads.
// Each pass also destroys the frames it made, so freeing their payloads counts.
// Captures are made before any benchmark runs: a profile of a benchmark
// function (bench/extract_frames_callgrind.sh) sees nothing but the decoding.
//
//   extract_frames_bench [--payload_bytes=8,64,1024] [--frames=10000] [--iterations=N]
//                        [benchmark flags]
//
// --iterations fixes the passes per benchmark instead of timing them, so that
// a count of instructions can be divided by the frames decoded.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zentha_schema/transport/framing.h"
#include "sample_messages.h"
#include "zentha_schema/wire/message.h"

namespace {

using zentha_schema::transport::EncodeFramed;
using zentha_schema::transport::ExtractFrames;
using zentha_schema::transport::ExtractFramesFrom;
using zentha_schema::wire::Message;

// What a link's endpoint reads from its descriptor at a time.
constexpr std::size_t kReadBytes = 4096;

struct Options {
  std::vector<std::size_t> payload_bytes = {8, 64, 1024};
  std::size_t frames = 10000;
  int64_t iterations = 0;  // 0: as many as the timing needs
};

std::vector<uint8_t> MakeCapture(std::size_t frames, std::size_t payload_bytes) {
  std::vector<uint8_t> capture;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::vector<uint8_t> framed = EncodeFramed(zentha_schema::bench::SampleMessage(i, payload_bytes));
    capture.insert(capture.end(), framed.begin(), framed.end());
  }
  return capture;
}

void SetCounters(benchmark::State& state, const std::vector<uint8_t>& capture, std::size_t frames,
                 std::size_t payload_bytes) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * capture.size()));
  state.counters["payload_bytes"] = static_cast<double>(payload_bytes);
  state.counters["frames"] = static_cast<double>(frames);
}

void BM_ExtractFrames(benchmark::State& state, const std::vector<uint8_t>& capture, std::size_t frames,
                      std::size_t payload_bytes) {
  std::vector<uint8_t> buf;
  buf.reserve(capture.size());
  for (auto _ : state) {
    // Extraction consumes its buffer, so each pass refills it, as deframe
    // copies its argument; the copy reuses the capacity and is a memcpy.
    buf.assign(capture.begin(), capture.end());
    std::vector<Message> messages = ExtractFrames(buf);
    if (messages.size() != frames) {
      state.SkipWithError("extraction lost frames");
      break;
    }
    benchmark::DoNotOptimize(messages.data());
  }
  SetCounters(state, capture, frames, payload_bytes);
}

// The endpoint's receive path: decode straight from a read when nothing is
// carried over, else append the read to the carried tail and decode that;
// a read's frames are handed on (here: destroyed) before the next read.
void BM_ExtractFramesInReads(benchmark::State& state, const std::vector<uint8_t>& capture,
                             std::size_t frames, std::size_t payload_bytes) {
  std::vector<uint8_t> carried;
  std::vector<Message> messages;
  for (auto _ : state) {
    std::size_t received = 0;
    uint64_t corrupt_segments = 0;
    for (std::size_t at = 0; at < capture.size(); at += kReadBytes) {
      const std::span<const uint8_t> read(capture.data() + at, std::min(kReadBytes, capture.size() - at));
      if (carried.empty()) {
        const std::size_t consumed = ExtractFramesFrom(read, &messages, &corrupt_segments);
        carried.assign(read.begin() + static_cast<std::ptrdiff_t>(consumed), read.end());
      } else {
        carried.insert(carried.end(), read.begin(), read.end());
        const std::size_t consumed = ExtractFramesFrom(carried, &messages, &corrupt_segments);
        carried.erase(carried.begin(), carried.begin() + static_cast<std::ptrdiff_t>(consumed));
      }
      received += messages.size();
      benchmark::DoNotOptimize(messages.data());
      messages.clear();
    }
    if (received != frames || corrupt_segments != 0) {
      state.SkipWithError("extraction lost frames");
      break;
    }
  }
  SetCounters(state, capture, frames, payload_bytes);
}

std::vector<std::size_t> ParseSizes(std::string_view list) {
  std::vector<std::size_t> sizes;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    sizes.push_back(std::stoul(std::string(list.substr(0, comma))));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return sizes;
}

// Takes this program's own flags out of argv and leaves the rest to
// benchmark::Initialize, which rejects flags it does not know.
Options TakeOptions(int* argc, char** argv) {
  constexpr std::string_view kPayloadFlag = "--payload_bytes=";
  constexpr std::string_view kFramesFlag = "--frames=";
  constexpr std::string_view kIterationsFlag = "--iterations=";
  Options options;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kPayloadFlag)) {
      options.payload_bytes = ParseSizes(arg.substr(kPayloadFlag.size()));
    } else if (arg.starts_with(kFramesFlag)) {
      options.frames = std::stoul(std::string(arg.substr(kFramesFlag.size())));
    } else if (arg.starts_with(kIterationsFlag)) {
      options.iterations = std::stoll(std::string(arg.substr(kIterationsFlag.size())));
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = TakeOptions(&argc, argv);
  std::vector<std::vector<uint8_t>> captures;
  for (const std::size_t payload_bytes : options.payload_bytes) {
    captures.push_back(MakeCapture(options.frames, payload_bytes));
  }
  for (std::size_t i = 0; i < captures.size(); ++i) {
    const std::string size = "/payload_bytes:" + std::to_string(options.payload_bytes[i]);
    for (benchmark::internal::Benchmark* registered : {
             benchmark::RegisterBenchmark(("ExtractFrames" + size).c_str(), BM_ExtractFrames,
                                          std::cref(captures[i]), options.frames, options.payload_bytes[i]),
             benchmark::RegisterBenchmark(("ExtractFramesFrom/reads:4096" + size).c_str(),
                                          BM_ExtractFramesInReads, std::cref(captures[i]), options.frames,
                                          options.payload_bytes[i])}) {
      registered->UseRealTime();  // wall time, as the Python columns beside it are measured
      if (options.iterations > 0) registered->Iterations(options.iterations);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
