#include "zentha_schema/transport/framing.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "zentha_schema/transport/diagnostics.h"
#include "zentha_schema/wire/codec/cobs.h"
#include "zentha_schema/wire/codec/crc16.h"
#include "zentha_schema/wire/codec/frame.h"
#include "zentha_schema/wire/codec/header.h"

namespace zentha_schema::transport {
namespace {

// What a block's allocation may spend beside its bytes: the owner's header
// and malloc's own, with room to spare.
constexpr std::size_t kControlBlockAllowance = 64;
static_assert(wire::PayloadBlock::kHeaderBytes + 2 * sizeof(void*) <= kControlBlockAllowance);

// The largest block that may hold a frame carrying at least payload_bytes,
// so that the frame keeps at most twice its payload plus
// kMaxPinnedBytesBeyondTwicePayload allocated.
constexpr std::size_t LargestBlockFor(std::size_t payload_bytes) {
  return 2 * payload_bytes + kMaxPinnedBytesBeyondTwicePayload - kControlBlockAllowance;
}

// Short segments share blocks that any frame may share: 704 bytes, at most
// 768 of heap with the block's header and malloc's, five frames or more to a
// block. An allocation per frame would cost more than the rest of receiving
// a small one.
constexpr std::size_t kSmallBlockBytes = LargestBlockFor(0);
constexpr std::size_t kSmallSegmentMaxBytes = 128;

// A caller's empty vector gets room at once for as many frames as the input
// holds if they are the size of the first, rather than moving every frame
// decoded so far each time it grows; a vector kept from call to call (a
// link's) is left as it is. Frames are taken to be at least this long on the
// line, so the room never costs much more than the input's own size.
constexpr std::size_t kLeastLineBytesPerReservedFrame = 64;

// Longer segments share a block sized for the first frame in it, which
// holds two frames of its size, and the frames after it whose bound that
// size keeps.
// A still longer segment is decoded into a block of exactly its size:
// allocating costs little beside decoding so much, and a block of its own
// is freed the moment the segment fails.
constexpr std::size_t kSharedSegmentMaxBytes = 16 * 1024;

// Decoded frames laid end to end; each payload decoded into it keeps it
// alive. Blocks live within one call, on the calling thread, which is what
// lets a block count its frames without an atomic change apiece.
using Block = wire::PayloadBlock;

// The least payload a valid frame stuffed into this segment carries:
// unstuffing removes at most one byte in 255 and one more, and the frame
// spends its first byte, the header that byte sizes, and two CRC bytes.
// The first decoded byte is read from the stuffed one, so a frame with a
// long header is not taken for a long payload.
std::size_t LeastPayload(std::string_view segment) {
  const auto* in = reinterpret_cast<const uint8_t*>(segment.data());
  const std::size_t header_bytes = segment.size() >= 2 && in[0] > 1 ? in[1] : 0;
  const std::size_t least_decoded = segment.size() - 1 - segment.size() / 255;
  const std::size_t overhead = 1 + header_bytes + 2;
  return least_decoded > overhead ? least_decoded - overhead : 0;
}

// Out of the decoding loop: bad segments are rare, and reporting one is not small.
[[gnu::cold, gnu::noinline]] void ReportBadStuffing(std::size_t segment_bytes, uint64_t* corrupt_segments) {
  ++*corrupt_segments;
  Diagnose(DiagnosticKind::kCobsDecodeFailed, [&](std::ostream& line) {
    line << "COBS decode failed (" << segment_bytes << " bytes)";
  });
}

[[gnu::cold, gnu::noinline]] void ReportBadFrame(wire::FrameStatus status, uint64_t* corrupt_segments) {
  ++*corrupt_segments;
  Diagnose(DiagnosticKind::kFrameDecodeDropped, [&](std::ostream& line) {
    line << "frame decode dropped: " << wire::FrameStatusName(status);
  });
}

// Decodes a segment into `into` (room for segment.size() bytes) and checks the
// frame: its decoded length, or 0 once a bad segment is counted and reported.
[[gnu::always_inline]] inline std::size_t DecodeSegment(std::string_view segment, uint8_t* into,
                                                        wire::FrameView* frame, uint64_t* corrupt_segments) {
  const std::size_t decoded_len = wire::CobsDecodeInto(segment, into);
  if (decoded_len == wire::kCobsInvalid) {
    ReportBadStuffing(segment.size(), corrupt_segments);
    return 0;
  }
  const wire::FrameStatus status = wire::DecodeFrameView(
      std::string_view(reinterpret_cast<const char*>(into), decoded_len), frame);
  if (status != wire::FrameStatus::kOk) {
    ReportBadFrame(status, corrupt_segments);
    return 0;
  }
  return decoded_len;
}

// Decodes a segment at the block's free end and appends its frame to *out.
// A block opened for a segment that fails is let go rather than left to the
// frames after it.
[[gnu::always_inline]] inline void DecodeInto(Block* block, bool opened, std::string_view segment,
                                              std::vector<wire::Message>* out, uint64_t* corrupt_segments) {
  wire::FrameView frame;
  const std::size_t decoded_len = DecodeSegment(segment, block->free_end(), &frame, corrupt_segments);
  if (decoded_len == 0) {
    if (opened) *block = Block{};
    return;
  }
  block->Use(decoded_len);
  wire::Message& msg = out->emplace_back();
  msg.stream_id = frame.stream_id;
  msg.seq = frame.seq;
  msg.timestamp = frame.timestamp;
  if (!frame.payload.empty()) {
    msg.payload = block->Share(frame.payload.data(), frame.payload.size());
  }
}

}  // namespace

std::vector<uint8_t> EncodeFramed(const wire::Message& msg) {
  return EncodeFramed(msg.stream_id, msg.seq, msg.timestamp, msg.payload);
}

std::vector<uint8_t> EncodeFramed(uint32_t stream_id, uint32_t seq,
                                  const google_protobuf_Timestamp& timestamp,
                                  std::string_view payload) {
  std::vector<uint8_t> line;
  AppendFramed(line, stream_id, seq, timestamp, payload);
  return line;
}

std::size_t AppendFramed(std::vector<uint8_t>& line, uint32_t stream_id, uint32_t seq,
                         const google_protobuf_Timestamp& timestamp, std::string_view payload) {
  zentha_schema_v1_wire_Header header = zentha_schema_v1_wire_Header_init_zero;
  header.stream_id = stream_id;
  header.seq = seq;
  // Always present, so even a zero timestamp costs its two bytes 1A 00.
  header.has_timestamp = true;
  header.timestamp = timestamp;
  uint8_t header_bytes[wire::kMaxHeaderBytes];
  const std::size_t header_len = wire::EncodeHeader(header, header_bytes);

  // Length byte, header, payload, CRC-16; then the delimiter after the stuffing.
  const std::size_t frame_len = 1 + header_len + payload.size() + 2;
  const std::size_t stuffed_room = wire::CobsMaxEncodedSize(frame_len);
  const std::size_t start = line.size();
  line.resize(start + stuffed_room + 1);
  uint8_t* const out = line.data() + start;
  uint8_t* const frame = out + (stuffed_room - frame_len);
  frame[0] = static_cast<uint8_t>(header_len);
  std::memcpy(frame + 1, header_bytes, header_len);
  std::memcpy(frame + 1 + header_len, payload.data(), payload.size());
  const uint16_t crc = wire::Crc16(frame, frame_len - 2);
  frame[frame_len - 2] = static_cast<uint8_t>(crc & 0xFFu);
  frame[frame_len - 1] = static_cast<uint8_t>(crc >> 8);
  const std::size_t stuffed_len = wire::CobsEncodeInto(frame, frame_len, out);
  out[stuffed_len] = 0;
  line.resize(start + stuffed_len + 1);
  return stuffed_len + 1;
}

std::vector<wire::Message> ExtractFrames(std::vector<uint8_t>& buf) {
  uint64_t corrupt_segments = 0;
  return ExtractFrames(buf, &corrupt_segments);
}

std::vector<wire::Message> ExtractFrames(std::vector<uint8_t>& buf, uint64_t* corrupt_segments) {
  std::vector<wire::Message> frames;
  const std::size_t consumed = ExtractFramesFrom(buf, &frames, corrupt_segments);
  // Move the unterminated tail to the front once per call, not once per frame.
  if (consumed == buf.size()) {
    buf.clear();
  } else if (consumed > 0) {
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(consumed));
  }
  return frames;
}

std::size_t ExtractFramesFrom(std::span<const uint8_t> bytes, std::vector<wire::Message>* out,
                              uint64_t* corrupt_segments) {
  return ExtractFramesFrom(bytes, out, corrupt_segments, nullptr);
}

std::size_t ExtractFramesFrom(std::span<const uint8_t> bytes, std::vector<wire::Message>* out,
                              uint64_t* corrupt_segments, std::vector<ReceivedSegment>* segments) {
  const std::size_t first_frame = out->size();
  const char* const base = reinterpret_cast<const char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t start = 0;
  std::size_t consumed = 0;
  // Frames of two sizes mixed on the line (a small one now and then between
  // larger ones) go to two blocks rather than make each other open a block
  // apiece.
  Block small;
  Block sized;
  bool reserve_output = out->capacity() == 0;
  while (start < size) {
    const void* zero = std::memchr(base + start, 0, size - start);
    if (zero == nullptr) break;
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(zero) - base);
    const std::string_view segment(base + start, end - start);
    const std::size_t remaining = size - start;
    start = end + 1;
    consumed = start;
    if (segment.empty()) continue;
    const std::size_t frames_before = out->size();
    if (reserve_output) {
      out->reserve(size / std::max(segment.size() + 1, kLeastLineBytesPerReservedFrame));
      reserve_output = false;
    }

    if (segment.size() <= kSmallSegmentMaxBytes) {
      const bool opened = !small.Fits(segment.size());
      if (opened) small = Block(std::min(remaining, kSmallBlockBytes));
      DecodeInto(&small, opened, segment, out, corrupt_segments);
    } else if (segment.size() <= kSharedSegmentMaxBytes) {
      const std::size_t largest_block = LargestBlockFor(LeastPayload(segment));
      const bool opened = !sized.Fits(segment.size()) || sized.size() > largest_block;
      if (opened) sized = Block(std::min(remaining, largest_block));
      DecodeInto(&sized, opened, segment, out, corrupt_segments);
    } else {
      Block own(segment.size());  // decoding never lengthens
      DecodeInto(&own, /*opened=*/true, segment, out, corrupt_segments);
    }
    if (segments != nullptr) {
      const bool decoded = out->size() != frames_before;
      segments->push_back({static_cast<std::size_t>(segment.data() - base), segment.size(),
                           decoded ? frames_before - first_frame : ReceivedSegment::kCorrupt});
    }
  }
  return consumed;
}

}  // namespace zentha_schema::transport
