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

namespace zentha_schema::wire {

// Immutable bytes shared by reference count, so messages move between
// queues, threads and Python without copying their bytes. A payload may own
// its bytes alone or view part of a buffer it shares with others (every frame
// decoded from one read shares one buffer, so receiving costs one allocation
// per read rather than per frame).
class Payload {
 public:
  Payload() = default;
  Payload(std::string bytes)  // NOLINT(google-explicit-constructor)
      : Payload(std::make_shared<const std::string>(std::move(bytes))) {}
  Payload(std::string_view bytes)  // NOLINT(google-explicit-constructor)
      : Payload(std::string(bytes)) {}
  Payload(const char* bytes)  // NOLINT(google-explicit-constructor)
      : Payload(std::string(bytes)) {}
  explicit Payload(std::shared_ptr<const std::string> bytes)
      : bytes_(bytes, bytes ? bytes->data() : nullptr), size_(bytes ? bytes->size() : 0) {}
  // size bytes at data, kept alive (and never modified) by owner.
  template <typename Owner>
  Payload(std::shared_ptr<Owner> owner, const char* data, std::size_t size)
      : bytes_(std::move(owner), data), size_(size) {}

  std::string_view str() const { return {data(), size_}; }
  operator std::string_view() const { return str(); }  // NOLINT(google-explicit-constructor)
  // Never null: an empty payload points at an empty string.
  const char* data() const { return bytes_ ? bytes_.get() : ""; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  // Points at the first byte and shares ownership of whatever holds them;
  // null means empty.
  std::shared_ptr<const char> bytes_;
  std::size_t size_ = 0;
};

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
