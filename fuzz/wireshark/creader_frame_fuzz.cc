// The compiled Wireshark dissector's reading of a recorded segment
// (python/creader/wireshark/creader_frame.h) against the receiver's codec on
// arbitrary line bytes: the same unstuffed bytes, the same verdict, and for a
// frame both accept the same stream id, sequence number, timestamp and payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "../../python/creader/wireshark/creader_frame.h"
#include "zentha_schema/wire/codec/cobs.h"
#include "zentha_schema/wire/codec/frame.h"
#include "zentha_schema/wire/time.h"

namespace {

using zentha_schema::TimestampNs;
using zentha_schema::wire::CobsDecode;
using zentha_schema::wire::DecodeFrameView;
using zentha_schema::wire::FrameStatus;
using zentha_schema::wire::FrameView;

creader_status Expected(FrameStatus status) {
  switch (status) {
    case FrameStatus::kOk:
      return CREADER_OK;
    case FrameStatus::kFrameTooShort:
      return CREADER_FRAME_TOO_SHORT;
    case FrameStatus::kHeaderLenOverflow:
      return CREADER_HEADER_LEN_OVERFLOW;
    case FrameStatus::kCrcMismatch:
      return CREADER_CRC_MISMATCH;
    case FrameStatus::kHeaderParseError:
      return CREADER_HEADER_PARSE_ERROR;
  }
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Exactly the input's size, so that AddressSanitizer sees a write past it.
  std::vector<uint8_t> unstuffed(size);
  const std::size_t n = creader_unstuff(data, size, unstuffed.data());

  // A packet's last byte is the segment's delimiter when it is zero.
  const std::size_t segment_size = size > 0 && data[size - 1] == 0 ? size - 1 : size;
  std::vector<uint8_t> decoded;
  const bool cobs_ok =
      CobsDecode(std::string_view(reinterpret_cast<const char*>(data), segment_size), &decoded);
  if (!cobs_ok) {
    if (n != CREADER_UNSTUFF_FAILED) abort();
    return 0;
  }
  if (n != decoded.size() || !std::equal(decoded.begin(), decoded.end(), unstuffed.begin())) {
    abort();
  }

  const std::string_view frame(reinterpret_cast<const char*>(decoded.data()), decoded.size());
  FrameView view;
  const FrameStatus status = DecodeFrameView(frame, &view);
  creader_frame parts;
  if (creader_read_frame(decoded.data(), decoded.size(), &parts) != Expected(status)) abort();
  if (status == FrameStatus::kFrameTooShort || status == FrameStatus::kHeaderLenOverflow) return 0;
  if (parts.header_len != static_cast<uint8_t>(frame[0]) ||
      parts.payload_len != frame.size() - parts.header_len - 3 ||
      parts.crc_ok != (status != FrameStatus::kCrcMismatch)) {
    abort();
  }
  if (status != FrameStatus::kOk) return 0;
  if (parts.stream_id != view.stream_id || parts.seq != view.seq ||
      parts.ts_ns != TimestampNs(view.timestamp) || parts.payload_len != view.payload.size()) {
    abort();
  }
  return 0;
}
