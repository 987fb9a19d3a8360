#include "zentha_schema/transport/framing.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "zentha_schema/transport/diagnostics.h"
#include "zentha_schema/wire/codec/cobs.h"
#include "zentha_schema/wire/codec/frame.h"

namespace zentha_schema::transport {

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
  if (buf.empty()) return frames;

  const char* const base = reinterpret_cast<const char*>(buf.data());
  const std::size_t size = buf.size();
  std::size_t start = 0;
  std::size_t consumed = 0;
  std::vector<uint8_t> scratch;  // reused for every segment of this call
  while (start < size) {
    const void* zero = std::memchr(base + start, 0, size - start);
    if (zero == nullptr) break;
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(zero) - base);
    const std::string_view segment(base + start, end - start);
    start = end + 1;
    consumed = start;
    if (segment.empty()) continue;

    scratch.clear();
    if (!wire::CobsDecode(segment, &scratch)) {
      ++*corrupt_segments;
      Diagnose(DiagnosticKind::kCobsDecodeFailed, [&](std::ostream& line) {
        line << "COBS decode failed (" << segment.size() << " bytes)";
      });
      continue;
    }
    wire::Message msg{};
    const wire::FrameStatus status = wire::DecodeFrame(
        std::string_view(reinterpret_cast<const char*>(scratch.data()), scratch.size()), &msg);
    if (status != wire::FrameStatus::kOk) {
      ++*corrupt_segments;
      Diagnose(DiagnosticKind::kFrameDecodeDropped, [&](std::ostream& line) {
        line << "frame decode dropped: " << wire::FrameStatusName(status);
      });
      continue;
    }
    frames.push_back(std::move(msg));
  }

  // Move the unterminated tail to the front once per call, not once per frame.
  if (consumed == size) {
    buf.clear();
  } else if (consumed > 0) {
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(consumed));
  }
  return frames;
}

}  // namespace zentha_schema::transport
