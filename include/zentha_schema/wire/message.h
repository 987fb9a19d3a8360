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

// Immutable byte string shared by reference count, so messages move between
// queues, threads and Python without copying their bytes.
class Payload {
 public:
  Payload() = default;
  Payload(std::string bytes)  // NOLINT(google-explicit-constructor)
      : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  Payload(std::string_view bytes)  // NOLINT(google-explicit-constructor)
      : Payload(std::string(bytes)) {}
  Payload(const char* bytes)  // NOLINT(google-explicit-constructor)
      : Payload(std::string(bytes)) {}
  explicit Payload(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}

  const std::string& str() const {
    if (bytes_) return *bytes_;
    static const std::string kEmpty;
    return kEmpty;
  }
  operator const std::string&() const { return str(); }  // NOLINT(google-explicit-constructor)
  const char* data() const { return str().data(); }
  std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool empty() const { return size() == 0; }

 private:
  std::shared_ptr<const std::string> bytes_;  // null means empty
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
};

}  // namespace zentha_schema::wire
