// Clock readings and conversions between protobuf Timestamps and
// signed nanosecond counts.
#pragma once

#include <chrono>
#include <cstdint>

#include "google/protobuf/timestamp.pb.h"

namespace zentha_schema {

// Steady-clock reading in nanoseconds; every endpoint deadline is built on it.
inline int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Wall-clock reading in nanoseconds since the epoch, Python's time.time_ns().
inline int64_t WallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// seconds * 1e9 + nanos with two's-complement wrap-around; no normalisation,
// so a Timestamp written by SetTimestampNs always converts back exactly.
inline int64_t TimestampNs(const google_protobuf_Timestamp& ts) {
  const uint64_t scaled = static_cast<uint64_t>(ts.seconds) * 1000000000ull;
  return static_cast<int64_t>(scaled + static_cast<uint64_t>(static_cast<int64_t>(ts.nanos)));
}

// Truncates toward zero, so nanos carries the sign of the input (-1 ns becomes
// seconds 0, nanos -1). This is not protobuf's normalised form for negative
// times, but it round-trips every int64 through TimestampNs.
inline void SetTimestampNs(google_protobuf_Timestamp* ts, int64_t ns) {
  ts->seconds = ns / 1000000000;
  ts->nanos = static_cast<int32_t>(ns - ts->seconds * 1000000000);
}

}  // namespace zentha_schema
