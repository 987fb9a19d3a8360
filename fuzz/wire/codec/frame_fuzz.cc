// DecodeFrame on arbitrary bytes, and EncodeFrame/DecodeFrame round trips of
// messages drawn from the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../../fuzz_messages.h"
#include "zentha_schema/wire/codec/frame.h"

namespace {

using zentha_schema::fuzz::ConsumeMessage;
using zentha_schema::fuzz::SameWireFields;
using zentha_schema::wire::DecodeFrame;
using zentha_schema::wire::EncodeFrame;
using zentha_schema::wire::FrameStatus;
using zentha_schema::wire::Message;
using zentha_schema::wire::Payload;

// Largest encoded header: two 5-byte varints with tags, a Timestamp of two
// 10-byte varints with tags, and its own tag and length byte.
constexpr std::size_t kMaxEncodedHeaderBytes = 36;
constexpr std::size_t kMaxPayloadBytes = 4096;

// Bit-at-a-time CRC-16/CCITT-FALSE, deliberately not the table-driven one
// under test, so the two cross-check each other.
uint16_t ReferenceCrc16(std::string_view bytes) {
  uint16_t reg = 0xFFFF;
  for (const char ch : bytes) {
    reg = static_cast<uint16_t>(reg ^ (static_cast<uint8_t>(ch) << 8));
    for (int bit = 0; bit < 8; ++bit) {
      reg = static_cast<uint16_t>((reg & 0x8000) ? (reg << 1) ^ 0x1021 : reg << 1);
    }
  }
  return reg;
}

uint16_t StoredCrc(std::string_view frame) {
  return static_cast<uint16_t>(static_cast<uint8_t>(frame[frame.size() - 2]) |
                               static_cast<uint8_t>(frame[frame.size() - 1]) << 8);
}

// A message every field of which differs from what a decode could leave, so
// that any write to it on a failure path shows.
Message Sentinel() {
  Message msg{};
  msg.stream_id = 0xA5A5A5A5;
  msg.seq = 0x5A5A5A5A;
  msg.timestamp.seconds = -77;
  msg.timestamp.nanos = -88;
  msg.payload = Payload("sentinel payload");
  msg.bulk = msg.keyframe = msg.decimatable = msg.no_degrade = true;
  msg.framed = std::make_shared<const std::vector<uint8_t>>(3, uint8_t{0x42});
  return msg;
}

bool SameHintsAndCache(const Message& a, const Message& b) {
  return a.bulk == b.bulk && a.keyframe == b.keyframe && a.decimatable == b.decimatable &&
         a.no_degrade == b.no_degrade && a.framed == b.framed;
}

// The checks before the header parse depend only on lengths and the CRC;
// nullopt means the frame gets that far and the header parser decides.
std::optional<FrameStatus> StatusBeforeHeaderParse(std::string_view frame) {
  if (frame.size() < 3) return FrameStatus::kFrameTooShort;
  const std::size_t header_len = static_cast<uint8_t>(frame[0]);
  if (frame.size() < header_len + 3) return FrameStatus::kHeaderLenOverflow;
  if (StoredCrc(frame) != ReferenceCrc16(frame.substr(0, frame.size() - 2))) {
    return FrameStatus::kCrcMismatch;
  }
  return std::nullopt;
}

void CheckDecodeOfArbitraryBytes(std::string_view frame) {
  const Message before = Sentinel();
  Message msg = before;
  const FrameStatus status = DecodeFrame(frame, &msg);
  if (!SameHintsAndCache(msg, before)) abort();

  const std::optional<FrameStatus> expected = StatusBeforeHeaderParse(frame);
  if (expected) {
    if (status != *expected) abort();
  } else if (status != FrameStatus::kOk && status != FrameStatus::kHeaderParseError) {
    abort();
  }
  if (status != FrameStatus::kOk) {
    // Untouched down to the payload's storage, not merely equal.
    if (!SameWireFields(msg, before) || msg.payload.data() != before.payload.data()) abort();
    return;
  }

  const std::size_t header_len = static_cast<uint8_t>(frame[0]);
  const std::string_view payload = frame.substr(1 + header_len, frame.size() - header_len - 3);
  if (msg.payload.str() != payload) abort();

  // Whatever header the input carried, the decoded fields re-encode to a frame
  // that decodes to the same fields.
  Message again{};
  if (DecodeFrame(EncodeFrame(msg), &again) != FrameStatus::kOk) abort();
  if (!SameWireFields(again, msg)) abort();
}

void CheckRoundTrip(const Message& msg) {
  const std::string frame = EncodeFrame(msg);
  if (frame.empty()) abort();
  const std::size_t header_len = static_cast<uint8_t>(frame[0]);
  if (header_len > kMaxEncodedHeaderBytes) abort();
  if (frame.size() != header_len + msg.payload.size() + 3) abort();
  if (std::string_view(frame).substr(1 + header_len, msg.payload.size()) != msg.payload.str()) {
    abort();
  }
  if (StoredCrc(frame) != ReferenceCrc16(std::string_view(frame).substr(0, frame.size() - 2))) {
    abort();
  }

  Message decoded = Sentinel();
  if (DecodeFrame(frame, &decoded) != FrameStatus::kOk) abort();
  if (!SameWireFields(decoded, msg)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  CheckDecodeOfArbitraryBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider fdp(data, size);
  CheckRoundTrip(ConsumeMessage(fdp, kMaxPayloadBytes));
  return 0;
}
