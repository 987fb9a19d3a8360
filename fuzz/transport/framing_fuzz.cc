// ExtractFrames on arbitrary streams, whole and in chunks, against a plain
// segment-by-segment decoder built from the reference pieces (CobsDecode,
// the bit-at-a-time CRC, nanopb), and on streams of frames made by
// EncodeFramed.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string_view>
#include <vector>

#include "../fuzz_messages.h"
#include "zentha_schema/transport/framing.h"
#include "zentha_schema/wire/codec/cobs.h"
#include "zentha_schema/wire/codec/crc16_impl.h"
#include "zentha_schema/wire/codec/header.h"

namespace {

using zentha_schema::fuzz::ConsumeMessage;
using zentha_schema::fuzz::SameWireFields;
using zentha_schema::transport::EncodeFramed;
using zentha_schema::transport::ExtractFrames;
using zentha_schema::wire::Message;

constexpr std::size_t kMaxPayloadBytes = 512;
constexpr int kMaxEncodedFrames = 8;

// Bad segments still print their (rate-limited) lines; fuzzing needs none.
class Discard : public std::streambuf {
 protected:
  int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

Discard g_diagnostics;

struct Extraction {
  std::vector<Message> messages;
  uint64_t corrupt_segments = 0;
};

bool HasZero(const std::vector<uint8_t>& bytes) {
  return std::find(bytes.begin(), bytes.end(), uint8_t{0}) != bytes.end();
}

// What ExtractFrames must leave after everything fed so far: the bytes after
// the last delimiter, or all of them when there is none.
std::vector<uint8_t> UnterminatedTail(const std::vector<uint8_t>& fed) {
  const auto last_zero = std::find(fed.rbegin(), fed.rend(), uint8_t{0});
  return {last_zero.base(), fed.end()};
}

std::size_t CompleteNonEmptySegments(const std::vector<uint8_t>& stream) {
  std::size_t segments = 0;
  std::size_t length = 0;
  for (const uint8_t byte : stream) {
    if (byte != 0) {
      ++length;
    } else {
      if (length > 0) ++segments;
      length = 0;
    }
  }
  return segments;
}

// Runs ExtractFrames once and checks what it leaves in buf against the
// bytes fed so far.
void ExtractAndCheck(std::vector<uint8_t>& buf, const std::vector<uint8_t>& fed,
                     Extraction* result) {
  for (Message& msg : ExtractFrames(buf, &result->corrupt_segments)) {
    if (msg.bulk || msg.keyframe || msg.decimatable || msg.no_degrade || msg.framed) abort();
    result->messages.push_back(std::move(msg));
  }
  if (HasZero(buf)) abort();
  if (buf != UnterminatedTail(fed)) abort();
}

// Chunk sizes come from a hash of the input, so the stream itself stays
// exactly the input and seeds are plain captures.
class ChunkSizes {
 public:
  explicit ChunkSizes(const std::vector<uint8_t>& input) {
    for (const uint8_t byte : input) state_ = (state_ ^ byte) * 0x100000001B3ull;
  }
  // Mostly small chunks, so frames straddle calls often, sometimes empty
  // ones, sometimes up to everything left.
  std::size_t Next(std::size_t left) {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    const uint64_t r = state_ * 0x2545F4914F6CDD1Dull;
    const uint64_t bound = (r & 3) == 0 ? left : std::min<std::size_t>(left, 8);
    return static_cast<std::size_t>((r >> 2) % (bound + 1));
  }

 private:
  uint64_t state_ = 0xCBF29CE484222325ull;
};

void CheckChunkedMatchesWhole(const std::vector<uint8_t>& input) {
  Extraction whole;
  std::vector<uint8_t> buf = input;
  ExtractAndCheck(buf, input, &whole);
  if (whole.messages.size() + whole.corrupt_segments != CompleteNonEmptySegments(input)) abort();

  Extraction chunked;
  std::vector<uint8_t> fed;
  buf.clear();
  ChunkSizes chunk_sizes(input);
  std::size_t offset = 0;
  do {
    const std::size_t n = chunk_sizes.Next(input.size() - offset);
    buf.insert(buf.end(), input.begin() + static_cast<std::ptrdiff_t>(offset),
               input.begin() + static_cast<std::ptrdiff_t>(offset + n));
    fed.insert(fed.end(), input.begin() + static_cast<std::ptrdiff_t>(offset),
               input.begin() + static_cast<std::ptrdiff_t>(offset + n));
    offset += n;
    ExtractAndCheck(buf, fed, &chunked);
  } while (offset < input.size());

  if (chunked.messages.size() != whole.messages.size()) abort();
  for (std::size_t i = 0; i < whole.messages.size(); ++i) {
    if (!SameWireFields(chunked.messages[i], whole.messages[i])) abort();
  }
  if (chunked.corrupt_segments != whole.corrupt_segments) abort();
}

// One segment the slow, obvious way: false when it is not a valid frame.
bool DecodeSegmentPlainly(std::string_view segment, Message* out) {
  std::vector<uint8_t> frame;
  if (!zentha_schema::wire::CobsDecode(segment, &frame)) return false;
  if (frame.size() < 3) return false;
  const std::size_t header_len = frame[0];
  if (frame.size() < header_len + 3) return false;
  const std::size_t crc_at = frame.size() - 2;
  const auto crc = static_cast<uint16_t>(frame[crc_at] | frame[crc_at + 1] << 8);
  if (crc != zentha_schema::wire::crc16_impl::Bitwise(frame.data(), crc_at)) return false;
  zentha_schema_v1_wire_Header header;
  const auto* bytes = reinterpret_cast<const char*>(frame.data());
  if (!zentha_schema::wire::DecodeHeaderWithNanopb({bytes + 1, header_len}, &header)) return false;
  out->stream_id = header.stream_id;
  out->seq = header.seq;
  out->timestamp = header.timestamp;
  out->payload = zentha_schema::wire::Payload(std::string_view(bytes + 1 + header_len, crc_at - 1 - header_len));
  return true;
}

void CheckMatchesPlainDecoding(const std::vector<uint8_t>& input) {
  std::vector<Message> expected;
  uint64_t expected_corrupt = 0;
  const auto* base = reinterpret_cast<const char*>(input.data());
  std::size_t start = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] != 0) continue;
    if (i > start) {
      Message msg{};
      if (DecodeSegmentPlainly({base + start, i - start}, &msg)) {
        expected.push_back(std::move(msg));
      } else {
        ++expected_corrupt;
      }
    }
    start = i + 1;
  }

  Extraction got;
  std::vector<uint8_t> buf = input;
  ExtractAndCheck(buf, input, &got);
  if (got.corrupt_segments != expected_corrupt || got.messages.size() != expected.size()) abort();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (!SameWireFields(got.messages[i], expected[i])) abort();
  }
}

// Frames from EncodeFramed, with stray delimiters between them and part of
// one more frame at the end, come out whole, in order and without a word.
void CheckEncodedFramesSurvive(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const int count = fdp.ConsumeIntegralInRange(1, kMaxEncodedFrames);
  std::vector<Message> sent;
  std::vector<uint8_t> stream;
  for (int i = 0; i < count; ++i) {
    stream.insert(stream.end(), fdp.ConsumeIntegralInRange<std::size_t>(0, 2), uint8_t{0});
    sent.push_back(ConsumeMessage(fdp, kMaxPayloadBytes));
    const std::vector<uint8_t> framed = EncodeFramed(sent.back());
    if (framed.back() != 0 || std::find(framed.begin(), framed.end() - 1, 0) != framed.end() - 1) {
      abort();
    }
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  const std::vector<uint8_t> unfinished = EncodeFramed(ConsumeMessage(fdp, kMaxPayloadBytes));
  stream.insert(stream.end(), unfinished.begin(),
                unfinished.begin() + static_cast<std::ptrdiff_t>(fdp.ConsumeIntegralInRange<std::size_t>(
                                         0, unfinished.size() - 1)));

  Extraction received;
  std::vector<uint8_t> buf = stream;
  ExtractAndCheck(buf, stream, &received);
  if (received.corrupt_segments != 0) abort();
  if (received.messages.size() != sent.size()) abort();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (!SameWireFields(received.messages[i], sent[i])) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cerr.rdbuf(&g_diagnostics);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::vector<uint8_t> input(data, data + size);
  CheckChunkedMatchesWhole(input);
  CheckMatchesPlainDecoding(input);
  CheckEncodedFramesSurvive(data, size);
  return 0;
}
