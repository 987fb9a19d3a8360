/*
 * Builds and checks frames of one header-length byte, a protobuf header, the payload, and a
 * little-endian CRC-16 over everything before it. EncodeFrame encodes the header through ToHeader
 * and EncodeHeader, then appends the CRC. DecodeFrameView checks size, header length and CRC
 * before parsing the header, and returns a payload that points into the input. DecodeFrame copies
 * that view into an owning Message.
 */
#include "zentha_schema/wire/codec/frame.h"

#include "zentha_schema/v1/wire/header.pb.h"
#include "zentha_schema/wire/codec/crc16.h"
#include "zentha_schema/wire/codec/header.h"

namespace zentha_schema::wire {
namespace {

// Length byte plus CRC-16.
constexpr std::size_t kFrameOverhead = 3;

zentha_schema_v1_wire_Header ToHeader(const Message& msg) {
  zentha_schema_v1_wire_Header header = zentha_schema_v1_wire_Header_init_zero;
  header.stream_id = msg.stream_id;
  header.seq = msg.seq;
  // Always present, so even a zero timestamp costs its two bytes 1A 00.
  header.has_timestamp = true;
  header.timestamp = msg.timestamp;
  return header;
}

void PackU16LE(std::string* out, uint16_t value) {
  out->push_back(static_cast<char>(value & 0xFFu));
  out->push_back(static_cast<char>(value >> 8));
}

uint16_t ReadU16LE(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) |
                               (static_cast<unsigned>(static_cast<uint8_t>(p[1])) << 8));
}

}  // namespace

std::string EncodeFrame(const Message& msg) {
  uint8_t header_buf[kMaxHeaderBytes];
  const std::size_t header_len = EncodeHeader(ToHeader(msg), header_buf);

  std::string frame;
  frame.reserve(header_len + msg.payload.size() + kFrameOverhead);
  // One byte, so header lengths above 255 would wrap.
  frame.push_back(static_cast<char>(header_len));
  frame.append(reinterpret_cast<const char*>(header_buf), header_len);
  frame.append(msg.payload.data(), msg.payload.size());
  PackU16LE(&frame, Crc16(frame.data(), frame.size()));
  return frame;
}

FrameStatus DecodeFrameView(std::string_view frame, FrameView* out) {
  if (frame.size() < kFrameOverhead) return FrameStatus::kFrameTooShort;
  const std::size_t header_len = static_cast<uint8_t>(frame[0]);
  // header_len is 0..255. A 5-byte frame claiming a 3-byte header fails, since 5 < 3 + 3.
  if (frame.size() < header_len + kFrameOverhead) return FrameStatus::kHeaderLenOverflow;
  const std::size_t crc_at = frame.size() - 2;
  // The CRC is checked before parsing, so corrupted header bytes never reach DecodeHeader.
  if (ReadU16LE(frame.data() + crc_at) != Crc16(frame.data(), crc_at)) {
    return FrameStatus::kCrcMismatch;
  }

  zentha_schema_v1_wire_Header header;
  if (!DecodeHeader(frame.substr(1, header_len), &header)) return FrameStatus::kHeaderParseError;

  // *out is written only on success; every earlier return leaves it untouched.
  out->stream_id = header.stream_id;
  out->seq = header.seq;
  out->timestamp = header.timestamp;
  // The payload lies between the header and the CRC. A 10-byte frame with header_len 4 has crc_at
  // 8, so the payload starts at 5 and is 3 bytes long.
  out->payload = frame.substr(1 + header_len, crc_at - 1 - header_len);
  return FrameStatus::kOk;
}

FrameStatus DecodeFrame(std::string_view frame, Message* out) {
  FrameView view;
  const FrameStatus status = DecodeFrameView(frame, &view);
  if (status != FrameStatus::kOk) return status;
  out->stream_id = view.stream_id;
  out->seq = view.seq;
  out->timestamp = view.timestamp;
  // An empty view gives a default Payload instead of building one from the view.
  out->payload = view.payload.empty() ? Payload() : Payload(view.payload);
  return FrameStatus::kOk;
}

const char* FrameStatusName(FrameStatus status) {
  switch (status) {
    case FrameStatus::kOk:
      return "ok";
    case FrameStatus::kFrameTooShort:
      return "frame_too_short";
    case FrameStatus::kHeaderLenOverflow:
      return "header_len_overflow";
    case FrameStatus::kCrcMismatch:
      return "crc_mismatch";
    case FrameStatus::kHeaderParseError:
      return "header_parse_error";
  }
  // Reached only for values outside the listed enumerators.
  return "unknown";
}

}  // namespace zentha_schema::wire
