// What a decoded frame keeps allocated once everything decoded with it is
// gone. This program replaces the global allocation functions to count the
// bytes live at any moment, so a test can measure exactly what one kept
// message pins.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <new>
#include <span>
#include <streambuf>
#include <string>
#include <vector>

#include "zentha_schema/transport/diagnostics.h"
#include "zentha_schema/transport/framing.h"
#include "zentha_schema/wire/codec/cobs.h"
#include "zentha_schema/wire/codec/crc16.h"
#include "zentha_schema/wire/message.h"

#include "support/counted_allocations.h"

namespace zentha_schema::transport {
namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes* stream, const Bytes& more) { stream->insert(stream->end(), more.begin(), more.end()); }

std::string Payload(uint32_t seq, std::size_t payload_bytes) {
  std::string payload(payload_bytes, '\0');
  for (std::size_t i = 0; i < payload_bytes; ++i) payload[i] = static_cast<char>((seq * 7 + i) & 0xFF);
  return payload;
}

Bytes Frame(uint32_t seq, std::size_t payload_bytes) {
  wire::Message msg{};
  msg.stream_id = 2;
  msg.seq = seq;
  msg.timestamp = {1'700'000'000, 5};
  msg.payload = wire::Payload(Payload(seq, payload_bytes));
  return EncodeFramed(msg);
}

// A frame whose header carries an unknown field of `padding_bytes` besides
// stream_id and seq: a long line for a short payload. The decoder skips the
// field.
Bytes FrameWithLongHeader(uint32_t seq, std::size_t payload_bytes, std::size_t padding_bytes) {
  std::string header = {0x08, 0x02, 0x10, static_cast<char>(seq), 0x7A};
  for (std::size_t length = padding_bytes; ; length >>= 7) {  // the field's length, a varint
    header.push_back(static_cast<char>(length < 0x80 ? length : (length & 0x7F) | 0x80));
    if (length < 0x80) break;
  }
  header.append(padding_bytes, 'h');
  std::string frame(1, static_cast<char>(header.size()));
  frame += header;
  frame += Payload(seq, payload_bytes);
  const uint16_t crc = wire::Crc16(frame.data(), frame.size());
  frame.push_back(static_cast<char>(crc & 0xFF));
  frame.push_back(static_cast<char>(crc >> 8));
  Bytes line = wire::CobsEncode(frame);
  line.push_back(0);
  return line;
}

// A frame of about `bytes` on the line whose checksum fails: decoded in full
// before it is rejected.
Bytes BadChecksum(std::size_t bytes) {
  Bytes frame = Frame(0, bytes);
  frame[frame.size() - 3] ^= 0x01;
  return frame;
}

// `bytes` on the line that fail stuffing at their very end: a code byte
// promising more bytes than the segment holds.
Bytes BadStuffing(std::size_t bytes) {
  Bytes segment;
  while (segment.size() + 255 < bytes) {
    segment.push_back(0xFF);
    segment.insert(segment.end(), 254, 0x11);
  }
  segment.push_back(0xFF);
  segment.resize(bytes, 0x22);
  segment.push_back(0);
  return segment;
}

// Diagnostics of bad segments go nowhere, so that no growing capture of them
// is counted as memory a frame keeps.
class DiscardStderr {
 public:
  DiscardStderr() : old_(std::cerr.rdbuf(&discard_)) { ResetDiagnosticLimitsForTesting(); }
  ~DiscardStderr() { std::cerr.rdbuf(old_); }

 private:
  struct Discard : std::streambuf {
    int overflow(int c) override { return traits_type::not_eof(c); }
  } discard_;
  std::streambuf* old_;
};

struct KeptFrame {
  std::size_t pinned_bytes;
  wire::Message message;
};

// Decodes `stream` in one call, keeps the frame with sequence number `seq`,
// lets every other frame go, and returns what is still allocated beside
// what was before the call.
KeptFrame DecodeAndKeep(const Bytes& stream, uint32_t seq) {
  std::vector<wire::Message> frames;
  uint64_t corrupt_segments = 0;
  const std::size_t before = live_bytes.load();
  ExtractFramesFrom(stream, &frames, &corrupt_segments);
  wire::Message kept{};
  for (wire::Message& frame : frames) {
    if (frame.seq == seq) kept = std::move(frame);
  }
  std::vector<wire::Message>().swap(frames);
  return {live_bytes.load() - before, std::move(kept)};
}

struct PinCase {
  const char* name;
  Bytes stream;
  uint32_t kept_seq;
  std::size_t kept_payload_bytes;
};

std::vector<PinCase> PinCases() {
  std::vector<PinCase> cases;
  {
    Bytes stream = Frame(1, 1 << 20);
    Append(&stream, Frame(2, 16));
    cases.push_back({"16 B after a 1 MiB frame", stream, 2, 16});
  }
  {
    Bytes stream = Frame(1, 16);
    Append(&stream, Frame(2, 1 << 20));
    cases.push_back({"16 B before a 1 MiB frame", stream, 1, 16});
  }
  {
    Bytes stream;
    for (uint32_t seq = 1; stream.size() < 16 * 1024; ++seq) Append(&stream, Frame(seq, 64));
    cases.push_back({"one 64 B frame of 16 KiB of them", stream, 100, 64});
  }
  {
    Bytes stream;
    for (uint32_t seq = 1; seq <= 7; ++seq) Append(&stream, Frame(seq, 2048));
    cases.push_back({"one 2 KiB frame of seven", stream, 4, 2048});
  }
  for (const std::size_t payload_bytes : {16 * 1024 - 40, 16 * 1024}) {  // on both sides of sharing's end
    Bytes stream;
    for (uint32_t seq = 1; seq <= 3; ++seq) Append(&stream, Frame(seq, payload_bytes));
    cases.push_back({"one of three frames of about 16 KiB", stream, 2, payload_bytes});
  }
  {
    Bytes stream;
    for (uint32_t seq = 1; seq <= 2000; ++seq) Append(&stream, Frame(seq, 1));
    cases.push_back({"one 1 B frame of 2000", stream, 1000, 1});
  }
  {
    Bytes stream = BadChecksum(512 * 1024);
    Append(&stream, Frame(2, 16));
    cases.push_back({"16 B after a 512 KiB segment failing its checksum", stream, 2, 16});
  }
  {
    Bytes stream = BadStuffing(512 * 1024);
    Append(&stream, Frame(2, 16));
    cases.push_back({"16 B after a 512 KiB segment failing stuffing", stream, 2, 16});
  }
  {
    Bytes stream;
    for (uint32_t seq = 1; seq <= 3; ++seq) Append(&stream, Frame(seq, 1024));
    Append(&stream, FrameWithLongHeader(4, 8, 240));
    for (uint32_t seq = 5; seq <= 7; ++seq) Append(&stream, FrameWithLongHeader(seq, 8, 240));
    cases.push_back({"8 B with a 240-byte header after 1 KiB frames", stream, 5, 8});
  }
  {
    Bytes stream;
    for (uint32_t seq = 1; seq <= 20; ++seq) {
      Append(&stream, BadChecksum(seq % 2 == 0 ? 300 : 5000));
      Append(&stream, Frame(seq, seq % 3 == 0 ? 700 : 8));
    }
    cases.push_back({"8 B between failed segments and larger frames", stream, 10, 8});
  }
  return cases;
}

TEST(KeptFrame, PinsAtMostTwiceItsPayloadPlusTheSlack) {
  DiscardStderr quiet;
  for (const PinCase& c : PinCases()) {
    DecodeAndKeep(c.stream, c.kept_seq);  // anything allocated once, on first use, is not the frame's
    const KeptFrame kept = DecodeAndKeep(c.stream, c.kept_seq);
    ASSERT_EQ(kept.message.payload.str(), Payload(c.kept_seq, c.kept_payload_bytes)) << c.name;
    EXPECT_LE(kept.pinned_bytes, 2 * c.kept_payload_bytes + kMaxPinnedBytesBeyondTwicePayload)
        << c.name << ": pins " << kept.pinned_bytes << " bytes";
  }
}

// What a frame pins does not depend on a segment that failed before it: the
// failed segment's bytes are written over, and a block opened for it is let
// go rather than left to the frame.
TEST(KeptFrame, PinsTheSameWhetherOrNotASegmentFailedBeforeIt) {
  DiscardStderr quiet;
  struct Case {
    const char* name;
    Bytes failed;
    std::size_t payload_bytes;
  };
  const Case cases[] = {
      {"300 B failing its checksum, then 1 KiB", BadChecksum(300), 1024},
      {"200 B failing stuffing, then 1 KiB", BadStuffing(200), 1024},
      {"60 B failing its checksum, then 8 B", BadChecksum(60), 8},
      {"8 KiB failing its checksum, then 2 KiB", BadChecksum(8 * 1024), 2048},
      {"512 KiB failing stuffing, then 16 B", BadStuffing(512 * 1024), 16},
  };
  for (const Case& c : cases) {
    Bytes after_failure = c.failed;
    Append(&after_failure, Frame(1, c.payload_bytes));
    DecodeAndKeep(after_failure, 1);
    const KeptFrame alone = DecodeAndKeep(Frame(1, c.payload_bytes), 1);
    const KeptFrame kept = DecodeAndKeep(after_failure, 1);
    ASSERT_EQ(kept.message.payload.str(), Payload(1, c.payload_bytes)) << c.name;
    EXPECT_EQ(kept.pinned_bytes, alone.pinned_bytes) << c.name;
  }
}

// A payload without a zero byte stuffs to one byte more in every 254, the
// most stuffing adds: the size a segment's block is chosen for must not take
// those bytes for payload, or the first frame of a block keeps more than its
// bound.
TEST(KeptFrame, APayloadWithoutZerosStaysWithinTheBound) {
  for (const std::size_t payload_bytes : {200, 1000, 4000, 8000, 12000, 16 * 1024 - 100}) {
    Bytes stream;
    for (uint32_t seq = 1; seq <= 3; ++seq) {
      wire::Message msg{};
      msg.stream_id = 2;
      msg.seq = seq;
      msg.timestamp = {1'700'000'000, 5};
      msg.payload = wire::Payload(std::string(payload_bytes, '\xff'));
      Append(&stream, EncodeFramed(msg));
    }
    DecodeAndKeep(stream, 1);
    const KeptFrame kept = DecodeAndKeep(stream, 1);
    ASSERT_EQ(kept.message.payload.str(), std::string(payload_bytes, '\xff'));
    EXPECT_LE(kept.pinned_bytes, 2 * payload_bytes + kMaxPinnedBytesBeyondTwicePayload)
        << payload_bytes << " B payload";
  }
}

// Every payload size up to 2 KiB, each kept from the middle of frames of its
// own size between 1-byte frames: the bound holds on both sides of each size
// there where the choice of block changes.
TEST(KeptFrame, EveryPayloadSizeUpTo2KiBStaysWithinTheBound) {
  for (std::size_t payload_bytes = 0; payload_bytes <= 2048; ++payload_bytes) {
    Bytes stream = Frame(1, 1);
    for (uint32_t seq = 2; seq <= 6; ++seq) Append(&stream, Frame(seq, payload_bytes));
    Append(&stream, Frame(7, 1));
    const KeptFrame kept = DecodeAndKeep(stream, 4);
    ASSERT_EQ(kept.message.payload.str(), Payload(4, payload_bytes));
    ASSERT_LE(kept.pinned_bytes, 2 * payload_bytes + kMaxPinnedBytesBeyondTwicePayload)
        << payload_bytes << " B payload";
  }
}

}  // namespace
}  // namespace zentha_schema::transport
