#include "zentha_schema/transport/framing.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "zentha_schema/transport/diagnostics.h"
#include "zentha_schema/wire/codec/cobs.h"
#include "zentha_schema/wire/codec/frame.h"

namespace zentha_schema::transport {
namespace {

// Decoded payloads share blocks of about this size: one allocation serves
// every frame of a device read, and a frame kept for long pins at most this
// much besides itself.
constexpr std::size_t kPayloadBlockBytes = 16 * 1024;

}  // namespace

std::vector<uint8_t> EncodeFramed(const wire::Message& msg) {
  std::vector<uint8_t> out = wire::CobsEncode(wire::EncodeFrame(msg));
  out.push_back(0);
  return out;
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
  const char* const base = reinterpret_cast<const char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t start = 0;
  std::size_t consumed = 0;
  // Decoded frames are laid end to end in a block; each payload keeps its
  // block alive. A block is sized for everything left in the input (decoding
  // never lengthens), capped so that a frame kept for long pins little more
  // than itself, and is reused by segments that fail.
  std::shared_ptr<uint8_t[]> block;
  std::size_t block_size = 0;
  std::size_t block_used = 0;
  while (start < size) {
    const void* zero = std::memchr(base + start, 0, size - start);
    if (zero == nullptr) break;
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(zero) - base);
    const std::string_view segment(base + start, end - start);
    const std::size_t remaining = size - start;
    start = end + 1;
    consumed = start;
    if (segment.empty()) continue;

    if (block_size - block_used < segment.size()) {
      block_size = std::min(remaining, std::max(kPayloadBlockBytes, segment.size()));
      block = std::make_shared_for_overwrite<uint8_t[]>(block_size);
      block_used = 0;
    }
    uint8_t* const decoded = block.get() + block_used;
    const std::size_t decoded_len = wire::CobsDecodeInto(segment, decoded);
    if (decoded_len == wire::kCobsInvalid) {
      ++*corrupt_segments;
      Diagnose(DiagnosticKind::kCobsDecodeFailed, [&](std::ostream& line) {
        line << "COBS decode failed (" << segment.size() << " bytes)";
      });
      continue;
    }
    wire::FrameView frame;
    const wire::FrameStatus status = wire::DecodeFrameView(
        std::string_view(reinterpret_cast<const char*>(decoded), decoded_len), &frame);
    if (status != wire::FrameStatus::kOk) {
      ++*corrupt_segments;
      Diagnose(DiagnosticKind::kFrameDecodeDropped, [&](std::ostream& line) {
        line << "frame decode dropped: " << wire::FrameStatusName(status);
      });
      continue;
    }
    block_used += decoded_len;
    wire::Message& msg = out->emplace_back();
    msg.stream_id = frame.stream_id;
    msg.seq = frame.seq;
    msg.timestamp = frame.timestamp;
    if (!frame.payload.empty()) {
      msg.payload = wire::Payload(block, frame.payload.data(), frame.payload.size());
    }
  }
  return consumed;
}

}  // namespace zentha_schema::transport
