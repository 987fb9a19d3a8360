/*
 * Checks the nanosecond timestamp helpers. SetTimestampNs splits a signed nanosecond count into
 * seconds and nanos, truncating toward zero, and TimestampNs joins them back. MonotonicNs is
 * checked never to decrease across successive calls.
 */
#include "zentha_schema/wire/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace zentha_schema {
namespace {

// Negative values keep both parts negative: -1'000'000'001 becomes seconds -1, nanos -1, rather
// than seconds -2, nanos 999'999'999.
TEST(SetTimestampNs, TruncatesTowardZero) {
  const struct {
    int64_t ns;
    int64_t seconds;
    int32_t nanos;
  } kCases[] = {
      {0, 0, 0},
      {1'500'000'000, 1, 500'000'000},
      {-1, 0, -1},
      {-1'000'000'000, -1, 0},
      {-1'000'000'001, -1, -1},
      {std::numeric_limits<int64_t>::max(), 9'223'372'036, 854'775'807},
      {std::numeric_limits<int64_t>::min(), -9'223'372'036, -854'775'808},
  };
  for (const auto& c : kCases) {
    google_protobuf_Timestamp ts{};
    SetTimestampNs(&ts, c.ns);
    EXPECT_EQ(ts.seconds, c.seconds) << c.ns;
    EXPECT_EQ(ts.nanos, c.nanos) << c.ns;
    // Each split must join back to the exact input, including both int64 extremes.
    EXPECT_EQ(TimestampNs(ts), c.ns) << "round trip of " << c.ns;
  }
}

TEST(TimestampNs, AddsNanosWithoutNormalising) {
  // Nanos outside [0, 1e9) are added as they stand: 1 second plus -1 nanos gives 999'999'999.
  EXPECT_EQ(TimestampNs({1, -1}), 999'999'999);
  EXPECT_EQ(TimestampNs({0, 2'000'000'000}), 2'000'000'000);
  EXPECT_EQ(TimestampNs({0, -1}), -1);
  // Out of range wraps like two's complement instead of being undefined.
  EXPECT_EQ(TimestampNs({std::numeric_limits<int64_t>::max(), 0}),
            static_cast<int64_t>(static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) *
                                 1'000'000'000ull));
}

TEST(MonotonicNs, NeverGoesBackwards) {
  int64_t last = MonotonicNs();
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = MonotonicNs();
    // Equal readings are allowed. Only a decrease fails.
    ASSERT_GE(now, last);
    last = now;
  }
}

}  // namespace
}  // namespace zentha_schema
