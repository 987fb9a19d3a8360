// Shared by the frame and framing fuzz targets: a Message drawn from fuzz
// input, and equality over the fields that travel on the wire.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "zentha_schema/wire/message.h"

namespace zentha_schema::fuzz {

// Integers come off the end of the input, the payload off the front, so a
// mutation of the payload does not also scramble the header fields.
inline wire::Message ConsumeMessage(FuzzedDataProvider& fdp, std::size_t max_payload_bytes) {
  wire::Message msg{};
  msg.stream_id = fdp.ConsumeIntegral<uint32_t>();
  msg.seq = fdp.ConsumeIntegral<uint32_t>();
  msg.timestamp.seconds = fdp.ConsumeIntegral<int64_t>();
  msg.timestamp.nanos = fdp.ConsumeIntegral<int32_t>();
  std::string payload = fdp.ConsumeRandomLengthString(max_payload_bytes);
  if (!payload.empty()) msg.payload = wire::Payload(std::move(payload));
  return msg;
}

inline bool SameWireFields(const wire::Message& a, const wire::Message& b) {
  return a.stream_id == b.stream_id && a.seq == b.seq &&
         a.timestamp.seconds == b.timestamp.seconds && a.timestamp.nanos == b.timestamp.nanos &&
         a.payload.str() == b.payload.str();
}

}  // namespace zentha_schema::fuzz
