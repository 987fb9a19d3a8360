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

// Fills stream_id, seq, timestamp and payload of *out on kOk; on any other
// status *out is left untouched.
FrameStatus DecodeFrame(std::string_view frame, Message* out);

const char* FrameStatusName(FrameStatus status);

}  // namespace zentha_schema::wire
