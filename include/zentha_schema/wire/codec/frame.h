// One unstuffed frame: header length byte, protobuf header, payload, CRC-16
// (low byte first) over everything before it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zentha_schema/wire/message.h"

namespace zentha_schema::wire {

enum class FrameStatus : uint8_t {
  kOk = 0,
  kFrameTooShort = 1,
  kHeaderLenOverflow = 2,
  kCrcMismatch = 3,
  kHeaderParseError = 4,
};

std::string EncodeFrame(const Message& msg);

// A checked frame's header fields, and its payload as a view into the frame.
struct FrameView {
  uint32_t stream_id;
  uint32_t seq;
  google_protobuf_Timestamp timestamp;
  std::string_view payload;
};

// Checks a frame and fills *out on kOk; on any other status *out is left
// untouched. Copies nothing, so a caller can keep the payload where it lies.
FrameStatus DecodeFrameView(std::string_view frame, FrameView* out);

// The same checks; on kOk fills stream_id, seq, timestamp and a copy of the
// payload in *out, which is otherwise left untouched.
FrameStatus DecodeFrame(std::string_view frame, Message* out);

const char* FrameStatusName(FrameStatus status);

}  // namespace zentha_schema::wire
