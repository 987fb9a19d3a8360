#include "zentha_schema/recording/recorder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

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
