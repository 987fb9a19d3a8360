#include "zentha_schema/recording/recorder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "zentha_schema/recording/crc32.h"

namespace zentha_schema::recording {
namespace {

std::string TempPath(const char* name) {
  return ::testing::TempDir() + name + std::to_string(getpid()) + ".pcapng";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The CRC-32 check value of "123456789" (ISO-HDLC, as zlib's crc32) is 0xCBF43926.
TEST(Crc32, MatchesThePublishedCheckValueInOnePieceAndInTwo) {
  const std::string check = "123456789";
  const auto* bytes = reinterpret_cast<const uint8_t*>(check.data());
  EXPECT_EQ(Crc32({bytes, check.size()}), 0xCBF43926u);
  EXPECT_EQ(Crc32({bytes + 4, check.size() - 4}, Crc32({bytes, 4})), 0xCBF43926u);
  EXPECT_EQ(Crc32({}), 0u);
}

// A link tells an open after the first as "up" with the reason "reopened";
// the recording must say "reopen", and every other state by its own name.
TEST(Recorder, RecordsEachChangeOfStateAsItsKindAtItsTime) {
  using transport::LinkState;
  constexpr struct {
    LinkState state;
    const char* reason;
    const char* kind;
  } kCases[] = {
      {LinkState::kUp, "opened", "up"},
      {LinkState::kUp, "reopened", "reopen"},
      {LinkState::kDown, "unplugged", "down"},
      {LinkState::kBusy, "held by pid 7", "busy"},
      {LinkState::kWaiting, "no such device", "waiting"},
  };
  const std::string path = TempPath("states");
  RecorderOptions options;
  options.path = path;
  options.format = RecordingFormat::kPcapng;
  RecordingFailure failure;
  auto recorder = Recorder::Open(options, &failure);
  ASSERT_NE(recorder, nullptr) << failure.error;
  int64_t at = 1000;
  for (const auto& c : kCases) recorder->OnState({c.state, c.reason, 0}, ++at);
  ASSERT_FALSE(recorder->Close().has_value());
  const std::string file = ReadAll(path);
  std::size_t from = 0;
  for (const auto& c : kCases) {
    const std::string comment = "creader event {\"kind\":\"" + std::string(c.kind) +
                                "\",\"count\":0,\"detail\":\"" + c.reason + "\",\"data_hex\":\"\"}";
    const std::size_t found = file.find(comment, from);
    ASSERT_NE(found, std::string::npos) << c.kind << " (" << c.reason << ") missing or out of order";
    from = found + comment.size();
  }
  unlink(path.c_str());
}

// An Enhanced Packet Block's captured length and comment, from pcapng's
// published layout: type, length, interface, two time words, captured and
// original lengths, the data padded to 4, options (code, length, value).
struct Packet {
  uint32_t captured = 0;
  std::string comment;
};

uint32_t Word(const std::string& file, std::size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, file.data() + at, sizeof value);
  return value;
}

std::vector<Packet> Packets(const std::string& file) {
  std::vector<Packet> packets;
  for (std::size_t at = 0; at + 12 <= file.size();) {
    const uint32_t type = Word(file, at);
    const uint32_t length = Word(file, at + 4);
    if (length < 12 || at + length > file.size()) break;
    if (type == 6) {
      Packet packet{Word(file, at + 20), {}};
      const std::size_t options_end = at + length - 4;
      for (std::size_t option = at + 28 + ((packet.captured + 3) & ~3u); option + 4 <= options_end;) {
        uint16_t code = 0, size = 0;
        std::memcpy(&code, file.data() + option, 2);
        std::memcpy(&size, file.data() + option + 2, 2);
        if (code == 0) break;
        if (code == 1) packet.comment.assign(file, option + 4, size);
        option += 4 + ((size + 3u) & ~3u);
      }
      packets.push_back(std::move(packet));
    }
    at += length;
  }
  return packets;
}

// Each part of a split recording after the first begins by saying the
// link's state (a reopen as "up"), at the time it began, so that the part
// read alone says it; nothing else is repeated.
TEST(Recorder, EachLaterPartOfASplitRecordingBeginsWithTheLinksState) {
  using transport::LinkState;
  const std::string path = TempPath("split");
  RecorderOptions options;
  options.path = path;
  options.format = RecordingFormat::kPcapng;
  options.split_bytes = 4096;
  RecordingFailure failure;
  auto recorder = Recorder::Open(options, &failure);
  ASSERT_NE(recorder, nullptr) << failure.error;
  constexpr struct {
    int before_frame;
    LinkState state;
    const char* reason;
    const char* kind;           // as recorded where it happened
    const char* restated_kind;  // as a later part restates it
  } kChanges[] = {
      {0, LinkState::kUp, "opened", "up", "up"},
      {100, LinkState::kDown, "unplugged", "down", "down"},
      {200, LinkState::kUp, "reopened", "reopen", "up"},
  };
  const auto comment = [](std::string_view kind, uint64_t at, std::string_view reason) {
    return "creader event " + EventJson({kind, at, 0, reason, {}});
  };
  for (int i = 0; i < 300; ++i) {
    for (const auto& change : kChanges) {
      if (change.before_frame == i) {
        recorder->OnState({change.state, change.reason, 0}, 1'000 * i + 1);
      }
    }
    wire::Message msg{};
    msg.stream_id = 1;
    msg.seq = static_cast<uint32_t>(i);
    msg.payload = std::string(40, static_cast<char>(i));
    recorder->AddFrame(msg, 1'000 * static_cast<uint64_t>(i) + 2);
  }
  ASSERT_FALSE(recorder->Close().has_value());
  const std::vector<std::string> paths = recorder->Paths();
  ASSERT_GE(paths.size(), 5u);
  std::string state;  // the comment restating the state as of the end of the parts so far
  std::size_t events = 0;
  for (std::size_t part = 0; part < paths.size(); ++part) {
    const std::vector<Packet> packets = Packets(ReadAll(paths[part]));
    ASSERT_FALSE(packets.empty()) << paths[part];
    std::size_t first = 0;
    if (part > 0) {
      EXPECT_EQ(packets[0].captured, 0u) << paths[part];
      EXPECT_EQ(packets[0].comment, state) << paths[part];
      first = 1;
    }
    for (std::size_t i = first; i < packets.size(); ++i) {
      if (packets[i].comment.empty()) continue;
      ++events;
      for (const auto& change : kChanges) {
        const uint64_t at = 1'000 * static_cast<uint64_t>(change.before_frame) + 1;
        if (packets[i].comment == comment(change.kind, at, change.reason)) {
          state = comment(change.restated_kind, at, change.reason);
        }
      }
    }
    unlink(paths[part].c_str());
  }
  EXPECT_EQ(events, std::size(kChanges));
}

// Producers on several threads, flushes and counters read beside them, while
// the writer rotates: every frame is counted once and every file finished
// (an MCAP file ends with its closing magic). Run under TSan as well.
TEST(Recorder, ProducersFlushesAndRotationOnManyThreadsFinishEveryFile) {
  const std::string path = ::testing::TempDir() + "threads" + std::to_string(getpid()) + ".mcap";
  RecorderOptions options;
  options.path = path;
  options.split_bytes = 64 * 1024;
  RecordingFailure failure;
  auto recorder = Recorder::Open(options, &failure);
  ASSERT_NE(recorder, nullptr) << failure.error;
  constexpr int kThreads = 4, kFrames = 5'000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&recorder, t] {
      for (int i = 0; i < kFrames; ++i) {
        wire::Message msg{};
        msg.stream_id = static_cast<uint32_t>(t);
        msg.seq = static_cast<uint32_t>(i);
        msg.payload = std::string(64, static_cast<char>(i * 7 + t));
        recorder->AddFrame(msg, static_cast<uint64_t>(i));
        if (i % 1'000 == 0) {
          recorder->AddEvent({"dropped_out", static_cast<uint64_t>(i), 1, {}, {}});
        }
      }
    });
  }
  std::thread flusher([&recorder] {
    uint64_t frames = 0;
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE(recorder->Flush());
      for (int j = 0; j < 100; ++j) {  // counters only ever grow
        const Recorder::Counters counters = recorder->GetCounters();
        EXPECT_GE(counters.frames, frames);
        EXPECT_FALSE(counters.failure.has_value());
        frames = counters.frames;
      }
    }
  });
  for (std::thread& producer : producers) producer.join();
  flusher.join();
  ASSERT_FALSE(recorder->Close().has_value());
  const Recorder::Counters counters = recorder->GetCounters();
  EXPECT_EQ(counters.frames, uint64_t{kThreads} * kFrames);
  EXPECT_EQ(counters.dropped, 0u);
  const std::vector<std::string> paths = recorder->Paths();
  EXPECT_GE(paths.size(), 2u);
  uint64_t bytes = 0;
  const std::string magic("\x89MCAP0\r\n", 8);
  for (const std::string& part : paths) {
    const std::string file = ReadAll(part);
    bytes += file.size();
    EXPECT_TRUE(file.starts_with(magic) && file.ends_with(magic)) << part;
    unlink(part.c_str());
  }
  EXPECT_EQ(bytes, counters.bytes_written);
}

TEST(Recorder, NeverReplacesWhatIsNotARegularFile) {
  RecorderOptions options;
  options.path = "/dev/null";
  options.overwrite = true;
  RecordingFailure failure;
  EXPECT_EQ(Recorder::Open(options, &failure), nullptr);
  EXPECT_EQ(failure.path, "/dev/null");
  EXPECT_NE(failure.message.find("not a regular file"), std::string::npos);
}

TEST(EventJson, EscapesWhatJsonMust) {
  EXPECT_EQ(EventJson({"down", 5, 2, "a \"b\"\\\n", "\x01\xff"}),
            "{\"kind\":\"down\",\"count\":2,\"detail\":\"a \\\"b\\\"\\\\\\u000a\",\"data_hex\":\"01ff\"}");
}

}  // namespace
}  // namespace zentha_schema::recording
