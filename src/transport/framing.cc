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

// Small frames share blocks of this many bytes, so that receiving costs an
// allocation per few frames rather than per frame. A block and the shared
// pointer's control block (47 bytes with libstdc++) are one allocation, which
// is all that a frame kept from the block keeps alive; with malloc's header
// it takes 768 bytes of heap.
constexpr std::size_t kSharedBlockBytes = 704;
static_assert(kSharedBlockBytes + 64 <= kMaxPinnedBytesBeyondTwicePayload,
              "room for the control block");
// A segment longer than this is decoded into a block of its own size: sharing
// would fit at most one more such frame in a block, and a block of its own is
// freed the moment the segment fails.
constexpr std::size_t kOwnBlockAboveBytes = kSharedBlockBytes / 2;

// Decoded frames laid end to end; each payload decoded into it keeps it alive.
struct Block {
  std::shared_ptr<uint8_t[]> bytes;
  std::size_t size = 0;
  std::size_t used = 0;

  std::size_t room() const { return size - used; }
  uint8_t* free_end() const { return bytes.get() + used; }
};

Block NewBlock(std::size_t size) {
  return {std::make_shared_for_overwrite<uint8_t[]>(size), size, 0};
}

// Decodes a segment into `into` (room for segment.size() bytes) and checks the
// frame: its decoded length, or 0 once a bad segment is counted and reported.
std::size_t DecodeSegment(std::string_view segment, uint8_t* into, wire::FrameView* frame,
                          uint64_t* corrupt_segments) {
  const std::size_t decoded_len = wire::CobsDecodeInto(segment, into);
  if (decoded_len == wire::kCobsInvalid) {
    ++*corrupt_segments;
    Diagnose(DiagnosticKind::kCobsDecodeFailed, [&](std::ostream& line) {
      line << "COBS decode failed (" << segment.size() << " bytes)";
    });
    return 0;
  }
  const wire::FrameStatus status = wire::DecodeFrameView(
      std::string_view(reinterpret_cast<const char*>(into), decoded_len), frame);
  if (status != wire::FrameStatus::kOk) {
    ++*corrupt_segments;
    Diagnose(DiagnosticKind::kFrameDecodeDropped, [&](std::ostream& line) {
      line << "frame decode dropped: " << wire::FrameStatusName(status);
    });
    return 0;
  }
  return decoded_len;
}

void AppendMessage(const wire::FrameView& frame, const std::shared_ptr<uint8_t[]>& block,
                   std::vector<wire::Message>* out) {
  wire::Message& msg = out->emplace_back();
  msg.stream_id = frame.stream_id;
  msg.seq = frame.seq;
  msg.timestamp = frame.timestamp;
  if (!frame.payload.empty()) msg.payload = wire::Payload(block, frame.payload.data(), frame.payload.size());
}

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
  // A segment that fails leaves nothing behind: a long one's block goes with
  // it, and a short one's bytes at the shared block's free end are written
  // over by the next frame, so a block's size never depends on failures.
  Block shared;
  while (start < size) {
    const void* zero = std::memchr(base + start, 0, size - start);
    if (zero == nullptr) break;
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(zero) - base);
    const std::string_view segment(base + start, end - start);
    const std::size_t remaining = size - start;
    start = end + 1;
    consumed = start;
    if (segment.empty()) continue;

    wire::FrameView frame;
    if (segment.size() > kOwnBlockAboveBytes) {
      // Decoding never lengthens, and shortens by at most one byte in 254.
      const Block own = NewBlock(segment.size());
      if (DecodeSegment(segment, own.free_end(), &frame, corrupt_segments) != 0) {
        AppendMessage(frame, own.bytes, out);
      }
      continue;
    }
    if (shared.room() < segment.size()) shared = NewBlock(std::min(remaining, kSharedBlockBytes));
    const std::size_t decoded_len = DecodeSegment(segment, shared.free_end(), &frame, corrupt_segments);
    if (decoded_len == 0) continue;
    shared.used += decoded_len;
    AppendMessage(frame, shared.bytes, out);
  }
  return consumed;
}

}  // namespace zentha_schema::transport
