// What a link received, as it was received: for a consumer (a recorder) that
// needs the line bytes of every segment, good or corrupt, and the link's
// changes of state at the time they happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "zentha_schema/transport/link_state.h"
#include "zentha_schema/wire/message.h"

namespace zentha_schema::transport {

// One delimited segment of a read: `size` bytes at `begin` in the read's
// line bytes, its delimiter excluded; `frame` indexes the frames decoded
// from the read, or is kCorrupt when the segment failed to decode.
struct ReceivedSegment {
  static constexpr std::size_t kCorrupt = SIZE_MAX;
  std::size_t begin;
  std::size_t size;
  std::size_t frame;
};

class ReceiveTap {
 public:
  virtual ~ReceiveTap() = default;
  // I/O thread: the segments one read completed, in line order, the
  // frames decoded from them, and the wall-clock time of the read. Every
  // span is valid during the call only.
  virtual void OnSegments(std::span<const uint8_t> line, std::span<const ReceivedSegment> segments,
                          std::span<const wire::Message> frames, int64_t rx_ns) = 0;
  // I/O thread: a run of `bytes` bytes without a delimiter, longer than any
  // frame, was thrown away.
  virtual void OnOverlongRun(std::size_t bytes, int64_t rx_ns) = 0;
  // Any thread that tells a change of state; `wall_ns` is when it happened.
  virtual void OnState(const LinkStateEvent& event, int64_t wall_ns) = 0;
};

}  // namespace zentha_schema::transport
