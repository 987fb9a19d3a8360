// Native frame extraction alone, without Python: the part of deframe that runs
// with the interpreter lock released. deframe_bench.py runs this program and
// shows its numbers beside deframe's.
//
//   extract_frames_bench [--payload_bytes=8,64,1024] [--frames=10000] [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zentha_schema/transport/framing.h"
#include "sample_messages.h"
#include "zentha_schema/wire/message.h"

namespace {

using zentha_schema::transport::EncodeFramed;
using zentha_schema::transport::ExtractFrames;
using zentha_schema::wire::Message;

struct Options {
  std::vector<std::size_t> payload_bytes = {8, 64, 1024};
  std::size_t frames = 10000;
};

std::vector<uint8_t> MakeCapture(std::size_t frames, std::size_t payload_bytes) {
  std::vector<uint8_t> capture;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::vector<uint8_t> framed = EncodeFramed(zentha_schema::bench::SampleMessage(i, payload_bytes));
    capture.insert(capture.end(), framed.begin(), framed.end());
  }
  return capture;
}

void BM_ExtractFrames(benchmark::State& state, std::size_t frames, std::size_t payload_bytes) {
  const std::vector<uint8_t> capture = MakeCapture(frames, payload_bytes);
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
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * capture.size()));
  state.counters["payload_bytes"] = static_cast<double>(payload_bytes);
  state.counters["frames"] = static_cast<double>(frames);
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
  Options options;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kPayloadFlag)) {
      options.payload_bytes = ParseSizes(arg.substr(kPayloadFlag.size()));
    } else if (arg.starts_with(kFramesFlag)) {
      options.frames = std::stoul(std::string(arg.substr(kFramesFlag.size())));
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
  for (const std::size_t payload_bytes : options.payload_bytes) {
    benchmark::RegisterBenchmark(("ExtractFrames/payload_bytes:" + std::to_string(payload_bytes)).c_str(),
                                 BM_ExtractFrames, options.frames, payload_bytes)
        ->UseRealTime();  // wall time, as the Python columns beside it are measured
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
