#include "zentha_schema/wire/codec/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "zentha_schema/wire/codec/crc16.h"

namespace zentha_schema::wire {
namespace {

std::string Bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

// Appends the CRC the way the line format does: low byte first.
std::string WithCrc(std::string body) {
  const uint16_t crc = Crc16(body.data(), body.size());
  body.push_back(static_cast<char>(crc & 0xFF));
  body.push_back(static_cast<char>(crc >> 8));
  return body;
}

Message MakeMessage(uint32_t stream_id, uint32_t seq, int64_t seconds, int32_t nanos,
                    std::string payload) {
  Message msg{};
  msg.stream_id = stream_id;
  msg.seq = seq;
  msg.timestamp = {seconds, nanos};
  msg.payload = Payload(std::move(payload));
  return msg;
}

// Byte examples worked out by hand from the protobuf encoding of the header
// and CRC-16/CCITT-FALSE; they match tools/zs_wire.py and protobuf's Python runtime.
TEST(EncodeFrame, WorkedExamples) {
  EXPECT_EQ(EncodeFrame(MakeMessage(1, 2, 3, 4, "abc")),
            Bytes({0x0A, 0x08, 0x01, 0x10, 0x02, 0x1A, 0x04, 0x08, 0x03, 0x10, 0x04, 0x61, 0x62,
                   0x63, 0x60, 0x8A}));
  EXPECT_EQ(EncodeFrame(Message{}), Bytes({0x02, 0x1A, 0x00, 0x44, 0x4E}));
}

TEST(EncodeFrame, LargestHeaderIs36BytesAndRoundTrips) {
  const Message msg = MakeMessage(std::numeric_limits<uint32_t>::max(),
                                  std::numeric_limits<uint32_t>::max(), -1, -1, "p");
  const std::string frame = EncodeFrame(msg);
  EXPECT_EQ(static_cast<uint8_t>(frame[0]), 36);
  EXPECT_EQ(frame.size(), 36u + 1 + 3);

  Message out{};
  ASSERT_EQ(DecodeFrame(frame, &out), FrameStatus::kOk);
  EXPECT_EQ(out.stream_id, msg.stream_id);
  EXPECT_EQ(out.seq, msg.seq);
  EXPECT_EQ(out.timestamp.seconds, -1);
  EXPECT_EQ(out.timestamp.nanos, -1);
  EXPECT_EQ(out.payload.str(), "p");
}

TEST(DecodeFrame, EmptyHeaderAndPayload) {
  Message out = MakeMessage(9, 9, 9, 9, "stale");
  ASSERT_EQ(DecodeFrame(Bytes({0x00, 0xF0, 0xE1}), &out), FrameStatus::kOk);
  EXPECT_EQ(out.stream_id, 0u);
  EXPECT_EQ(out.seq, 0u);
  EXPECT_EQ(out.timestamp.seconds, 0);
  EXPECT_EQ(out.timestamp.nanos, 0);
  EXPECT_TRUE(out.payload.empty());
}

TEST(DecodeFrame, FailuresLeaveTheMessageUntouched) {
  std::string flipped = EncodeFrame(MakeMessage(1, 2, 3, 4, "abc"));
  flipped[12] ^= 0x01;  // a payload bit
  // Valid CRC over a header that is not protobuf: field 1 varint cut short.
  const std::string bad_header = WithCrc(Bytes({0x02, 0x08, 0x80}));
  // Valid CRC over a one-byte header using wire type 7, which protobuf does not define.
  const std::string bad_wire_type = WithCrc(Bytes({0x01, 0x0F}));

  const struct {
    std::string frame;
    FrameStatus status;
    const char* name;
  } kCases[] = {
      {Bytes({0x00, 0xF0}), FrameStatus::kFrameTooShort, "frame_too_short"},
      {Bytes({0x05, 1, 2, 3, 4, 5, 6}), FrameStatus::kHeaderLenOverflow, "header_len_overflow"},
      {flipped, FrameStatus::kCrcMismatch, "crc_mismatch"},
      {bad_header, FrameStatus::kHeaderParseError, "header_parse_error"},
      {bad_wire_type, FrameStatus::kHeaderParseError, "header_parse_error"},
  };
  for (const auto& c : kCases) {
    Message out = MakeMessage(5, 6, 7, 8, "kept");
    out.bulk = true;
    EXPECT_EQ(DecodeFrame(c.frame, &out), c.status) << c.name;
    EXPECT_STREQ(FrameStatusName(c.status), c.name);
    EXPECT_EQ(out.stream_id, 5u);
    EXPECT_EQ(out.timestamp.nanos, 8);
    EXPECT_EQ(out.payload.str(), "kept");
    EXPECT_TRUE(out.bulk);
  }
  EXPECT_STREQ(FrameStatusName(FrameStatus::kOk), "ok");
  EXPECT_STREQ(FrameStatusName(static_cast<FrameStatus>(200)), "unknown");
}

TEST(DecodeFrame, CrcIsCheckedBeforeTheHeader) {
  std::string frame = WithCrc(Bytes({0x02, 0x08, 0x80}));
  frame.back() ^= 0x40;
  Message out{};
  EXPECT_EQ(DecodeFrame(frame, &out), FrameStatus::kCrcMismatch);
}

// A 255-byte header (the largest the length byte allows) whose unknown fields
// are skipped, as protobuf decoding does, around the known ones.
TEST(DecodeFrame, LargestHeaderWithUnknownFields) {
  std::string header = Bytes({0x08, 0x2A});                  // stream_id 42
  header += Bytes({0x22, 0x03, 'x', 'y', 'z'});              // field 4, length-delimited
  header += Bytes({0x1A, 0x04, 0x08, 0x05, 0x10, 0x06});     // timestamp 5 s 6 ns
  const std::size_t filler = 255 - header.size() - 3;        // field 5 bytes: tag, 2-byte length
  header += Bytes({0x2A, static_cast<uint8_t>(0x80 | ((filler) & 0x7F)),
                   static_cast<uint8_t>(filler >> 7)});
  header += std::string(filler, 'f');
  ASSERT_EQ(header.size(), 255u);

  Message out{};
  ASSERT_EQ(DecodeFrame(WithCrc(std::string(1, '\xFF') + header + "tail"), &out), FrameStatus::kOk);
  EXPECT_EQ(out.stream_id, 42u);
  EXPECT_EQ(out.timestamp.seconds, 5);
  EXPECT_EQ(out.timestamp.nanos, 6);
  EXPECT_EQ(out.payload.str(), "tail");
}

TEST(Frame, RoundTripKeepsEveryByteValue) {
  std::string payload;
  for (int i = 0; i < 512; ++i) payload.push_back(static_cast<char>(i));
  const Message msg = MakeMessage(3, 4, std::numeric_limits<int64_t>::min(), 999'999'999, payload);
  Message out{};
  ASSERT_EQ(DecodeFrame(EncodeFrame(msg), &out), FrameStatus::kOk);
  EXPECT_EQ(out.timestamp.seconds, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(out.payload.str(), payload);
  EXPECT_FALSE(out.bulk || out.keyframe || out.decimatable || out.no_degrade);
  EXPECT_EQ(out.framed, nullptr);
}

}  // namespace
}  // namespace zentha_schema::wire
