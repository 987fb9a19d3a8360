// One frame's content: header fields, a shared immutable payload, send-side
// hints and a cache of the frame's ready-to-write encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "google/protobuf/timestamp.pb.h"
#include "zentha_schema/wire/payload.h"

namespace zentha_schema::wire {

struct Message {
  uint32_t stream_id;
  uint32_t seq;
  google_protobuf_Timestamp timestamp;
  Payload payload;
  // Send-side hints, never on the wire; only the endpoint's send path reads them.
  bool bulk;
  bool keyframe;
  bool decimatable;
  bool no_degrade;
  // Stuffed frame plus delimiter, filled by the first Send so a message sent
  // twice is encoded once. Mutable because Send takes the message by const&.
  mutable std::shared_ptr<const std::vector<std::uint8_t>> framed;
  // Receive side, never on the wire: the wall clock (WallClockNs) when the
  // read that completed the frame returned; 0 for frames not read from a device.
  int64_t rx_ns = 0;
};

}  // namespace zentha_schema::wire
