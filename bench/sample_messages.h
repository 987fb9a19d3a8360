// The message shape every benchmark uses, matching tools/zs_wire.py
// make_capture: stream 7, rising seq from 1, 1 ms apart, payload bytes
// (i + k) mod 256 so that payloads contain zeros and stuffing has real work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "zentha_schema/wire/message.h"

namespace zentha_schema::bench {

inline wire::Message SampleMessage(uint64_t i, std::size_t payload_bytes) {
  constexpr int64_t kStartNs = 1'700'000'000'000'000'000;
  wire::Message msg{};
  msg.stream_id = 7;
  msg.seq = static_cast<uint32_t>(i + 1);
  const int64_t ts_ns = kStartNs + static_cast<int64_t>(i) * 1'000'000;
  msg.timestamp.seconds = ts_ns / 1'000'000'000;
  msg.timestamp.nanos = static_cast<int32_t>(ts_ns % 1'000'000'000);
  std::string payload(payload_bytes, '\0');
  for (std::size_t k = 0; k < payload_bytes; ++k) payload[k] = static_cast<char>((i + k) & 0xFF);
  msg.payload = wire::Payload(std::move(payload));
  return msg;
}

}  // namespace zentha_schema::bench
