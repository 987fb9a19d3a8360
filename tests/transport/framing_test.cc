/*
 * Checks how messages are framed on the wire. EncodeFramed turns one message into a segment ended
 * by a zero byte. ExtractFrames takes the messages of every complete segment out of a growing
 * receive buffer and leaves any unterminated tail for the next call. The tests pin exact encodings
 * and show that zero bytes inside a payload survive. They also show that empty segments are
 * skipped silently, broken ones are reported on standard error and skipped, and any chunking of a
 * stream yields the same frames as the whole.
 */
#include "zentha_schema/transport/framing.h"
#include "zentha_schema/transport/diagnostics.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "zentha_schema/wire/codec/cobs.h"
#include "zentha_schema/wire/codec/frame.h"

namespace zentha_schema::transport {
namespace {

using Bytes = std::vector<uint8_t>;
using wire::Message;

// Every field except seq and payload is fixed, so two messages differ only in what a test chooses,
// and encodings stay comparable byte for byte.
Message MakeMessage(uint32_t seq, std::string payload) {
  Message msg{};
  msg.stream_id = 1;
  msg.seq = seq;
  msg.timestamp = {3, 4};
  msg.payload = wire::Payload(std::move(payload));
  return msg;
}

// Appends more to the end of buf and leaves what buf already holds in place.
void Append(Bytes* buf, const Bytes& more) { buf->insert(buf->end(), more.begin(), more.end()); }

// Captures what the extractor reports on standard error.
class StderrCapture {
 public:
  // Members are built in declaration order, so captured_ already exists when old_'s initializer
  // hands its buffer to std::cerr. The diagnostic limits are reset so each test starts from the
  // same state.
  StderrCapture() : old_(std::cerr.rdbuf(captured_.rdbuf())) {
    ResetDiagnosticLimitsForTesting();
  }
  // Puts the saved buffer back before captured_ is destroyed, so std::cerr never points at a dead
  // buffer.
  ~StderrCapture() { std::cerr.rdbuf(old_); }
  std::string text() const { return captured_.str(); }

 private:
  std::ostringstream captured_;
  std::streambuf* old_;
};

// The expected bytes pin the encoding exactly, so any change to field order, stuffing or check
// bytes fails here first.
TEST(EncodeFramed, WorkedExamples) {
  EXPECT_EQ(EncodeFramed(MakeMessage(2, "abc")),
            (Bytes{0x11, 0x0A, 0x08, 0x01, 0x10, 0x02, 0x1A, 0x04, 0x08, 0x03, 0x10, 0x04, 0x61,
                   0x62, 0x63, 0x60, 0x8A, 0x00}));
  // Even a default-built message encodes to a non-empty segment.
  EXPECT_EQ(EncodeFramed(Message{}), (Bytes{0x03, 0x02, 0x1A, 0x03, 0x44, 0x4E, 0x00}));
}

TEST(ExtractFrames, ZeroPayloadBytesSurvive) {
  // The (pointer, length) constructor keeps all six bytes; built from the literal alone, the
  // string would stop at the first zero.
  const std::string payload("\0a\0\0b\0", 6);
  Bytes buf = EncodeFramed(MakeMessage(7, payload));
  const auto frames = ExtractFrames(buf);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload.str(), payload);
  EXPECT_EQ(frames[0].seq, 7u);
  // A complete frame is removed from the buffer once decoded.
  EXPECT_TRUE(buf.empty());
}

TEST(ExtractFrames, EmptySegmentsAreSilent) {
  StderrCapture err;
  // Three bare delimiters are three empty segments: they are consumed, yield nothing and print
  // nothing.
  Bytes buf = {0, 0, 0};
  EXPECT_TRUE(ExtractFrames(buf).empty());
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(err.text(), "");
}

TEST(ExtractFrames, UnterminatedBytesStayUntouched) {
  // With no terminating zero the segment may still be growing, so ExtractFrames leaves every byte
  // where it was.
  Bytes buf = {0x11, 0x0A, 0x08, 0x01};
  const Bytes before = buf;
  EXPECT_TRUE(ExtractFrames(buf).empty());
  EXPECT_EQ(buf, before);
}

TEST(ExtractFrames, KeepsTheTailOfTheNextFrame) {
  Bytes buf = EncodeFramed(MakeMessage(1, "one"));
  const Bytes next = EncodeFramed(MakeMessage(2, "two"));
  // Only the first three bytes of the second frame arrive, as in a read that ends mid-frame.
  buf.insert(buf.end(), next.begin(), next.begin() + 3);
  const auto frames = ExtractFrames(buf);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload.str(), "one");
  // The partial frame is kept exactly as received, ready to be completed by the next read.
  EXPECT_EQ(buf, Bytes(next.begin(), next.begin() + 3));

  // The caller appends the rest and calls again.
  buf.insert(buf.end(), next.begin() + 3, next.end());
  const auto rest = ExtractFrames(buf);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].payload.str(), "two");
  EXPECT_TRUE(buf.empty());
}

TEST(ExtractFrames, BadSegmentsAreReportedAndSkipped) {
  StderrCapture err;
  Bytes buf = EncodeFramed(MakeMessage(1, "first"));
  // The expected report gives this segment's length without its delimiter.
  Append(&buf, {0x05, 0x11, 0x00});                 // stuffing runs past the segment: 2 bytes
  Append(&buf, EncodeFramed(MakeMessage(2, "second")));
  // The zero pushed next ends this segment.
  Append(&buf, wire::CobsEncode(std::string("\x01\x02", 2)));  // well stuffed, too short a frame
  buf.push_back(0);
  Bytes corrupt = EncodeFramed(MakeMessage(3, "crc"));
  // One bit is flipped three bytes before the end, inside the frame and not on its delimiter, so
  // the segment still splits off cleanly but fails its check.
  corrupt[corrupt.size() - 3] ^= 0x01;
  Append(&buf, corrupt);
  Append(&buf, EncodeFramed(MakeMessage(4, "last")));

  // Good frames on both sides of each bad segment still decode: one bad segment costs only itself.
  const auto frames = ExtractFrames(buf);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload.str(), "first");
  EXPECT_EQ(frames[1].payload.str(), "second");
  EXPECT_EQ(frames[2].payload.str(), "last");
  EXPECT_TRUE(buf.empty());
  // Reports come in segment order, one line each, and the whole buffer is consumed even though
  // three segments were dropped.
  EXPECT_EQ(err.text(),
            "zentha-schema: COBS decode failed (2 bytes)\n"
            "zentha-schema: frame decode dropped: frame_too_short\n"
            "zentha-schema: frame decode dropped: crc_mismatch\n");
}

// Any split of a stream into chunks yields the same frames as the whole.
TEST(ExtractFrames, ChunkingDoesNotMatter) {
  // Payload sizes follow i * 37 % 300: for example i = 9 gives 333 % 300 = 33 bytes, so the sizes
  // vary widely without any randomness.
  Bytes stream;
  for (uint32_t i = 0; i < 20; ++i) {
    Append(&stream, EncodeFramed(MakeMessage(i, std::string(i * 37 % 300, static_cast<char>(i)))));
  }
  // Chunks of 1 byte split every frame at every offset; 4096 bytes holds many frames in one call.
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u, 255u, 4096u}) {
    Bytes buf;
    std::vector<uint32_t> seqs;
    for (std::size_t off = 0; off < stream.size(); off += chunk) {
      const std::size_t end = std::min(stream.size(), off + chunk);
      buf.insert(buf.end(), stream.begin() + static_cast<long>(off), stream.begin() + static_cast<long>(end));
      // Each chunk is decoded as soon as it arrives, as a reader would, so frames that span chunks
      // must survive between calls.
      for (const auto& m : ExtractFrames(buf)) {
        EXPECT_EQ(m.payload.size(), m.seq * 37 % 300);
        seqs.push_back(m.seq);
      }
    }
    // Every sequence number arrives exactly once and in order, whatever the chunk size.
    EXPECT_EQ(seqs.size(), 20u) << "chunk " << chunk;
    for (uint32_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i);
    EXPECT_TRUE(buf.empty());
  }
}

// One call decodes many frames into shared blocks and blocks of their own:
// frames of every size, on both sides of where a frame stops sharing and of
// a shared block's size, keep their own bytes, and the bytes a caller keeps
// survive everything decoded after them.
TEST(ExtractFrames, FramesOfOneCallKeepTheirOwnBytes) {
  // 33 sizes, repeated for three rounds, give 99 frames. A frame's size is found again from its
  // seq: seq 34 gives sizes[34 % 33] = sizes[1] = 700 bytes.
  const std::size_t sizes[] = {1,   700, 16 * 1024 - 20, 16 * 1024, 3,   40 * 1024, 254, 255, 9000,
                               8,   330, 340,            342,       343, 345,       8,   680, 690,
                               700, 8,   120,            120,       120, 120,       120, 120,
                               113, 114, 115,            8,         113, 114,       115};
  Bytes stream;
  uint32_t seq = 0;
  for (int round = 0; round < 3; ++round) {
    for (const std::size_t size : sizes) {
      // Each payload is filled with one letter taken from seq: seq 34 gives 'a' + 8 = 'i'. A frame
      // whose bytes were overwritten by a later one would show the wrong letter.
      Append(&stream, EncodeFramed(MakeMessage(seq, std::string(size, static_cast<char>('a' + seq % 26)))));
      ++seq;
    }
  }
  // All 99 frames are decoded in a single call, so their payloads are built side by side.
  const auto frames = ExtractFrames(stream);
  ASSERT_EQ(frames.size(), seq);
  for (const Message& m : frames) {
    ASSERT_EQ(m.payload.size(), sizes[m.seq % std::size(sizes)]) << m.seq;
    EXPECT_EQ(m.payload.str(), std::string(m.payload.size(), static_cast<char>('a' + m.seq % 26)))
        << m.seq;
  }
}

}  // namespace
}  // namespace zentha_schema::transport
