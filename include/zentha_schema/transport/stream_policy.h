// Per-stream send rules, consulted by an endpoint's send path.
#pragma once

#include <cstdint>
#include <unordered_map>

namespace zentha_schema::transport {

// A value-initialised rule imposes nothing.
struct StreamRule {
  // Discard the stream's messages silently.
  bool drop = false;
  // Let a non-bulk message through only if this many steady-clock microseconds
  // have passed since the stream's last one that went through; 0 disables.
  int64_t min_gap_us = 0;
};

// Keyed by stream id. Held as shared_ptr<const StreamPolicy> and replaced
// whole, never edited in place, so readers need no lock. A stream missing from
// the map, like an empty or null map, has no rule.
using StreamPolicy = std::unordered_map<uint32_t, StreamRule>;

}  // namespace zentha_schema::transport
