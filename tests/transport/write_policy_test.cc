/*
 * Tests the admission decisions of ApplyDropBound and the fields that the WritePolicy presets set.
 * Admit copies a list of items into a deque, sums their sizes into a running byte total and calls
 * ApplyDropBound, which may evict entries. It then appends the newcomer 'n' only when admitted and
 * reports the surviving names with both the running and the recomputed totals. The table test
 * checks the admission result, the resulting name string and that the running total stays equal to
 * the recomputed sum after any eviction. The With helpers copy a preset and override a single
 * field.
 */
#include "zentha_schema/transport/write_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace zentha_schema::transport {
namespace {

using std::chrono::microseconds;
using DropMode = WritePolicy::DropMode;
using DrainMode = WritePolicy::DrainMode;

// One queued entry: a one-letter name that spells the expected queue string, and the byte size
// that the size callback reports.
struct Item {
  char name;
  std::size_t size;
};

struct Outcome {
  bool admitted;
  std::string queue;  // names after the admission, oldest first
  std::size_t bytes;  // the running total the caller keeps
  std::size_t sum;    // what the running total should be
};

// Runs one admission the way the queues do: check, then append 'n' when admitted.
Outcome Admit(const WritePolicy& policy, const std::vector<Item>& queued, std::size_t incoming) {
  // Each case gets its own queue, and bytes starts as the sum of its sizes, as the caller's
  // running total would before an admission.
  std::deque<Item> q(queued.begin(), queued.end());
  std::size_t bytes = 0;
  for (const Item& item : q) bytes += item.size;
  // The lambda gives ApplyDropBound each entry's size. For example, "DropOldest full" with a, b
  // and c at depth 3 evicts 'a', so appending 'n' gives "bcn".
  const bool admitted =
      ApplyDropBound(policy, q, bytes, incoming, [](const Item& item) { return item.size; });
  // Appending only after a true result keeps the queues' order of checking first and then
  // appending.
  if (admitted) {
    q.push_back({'n', incoming});
    bytes += incoming;
  }
  // sum starts at 0 and is rebuilt from the items that remain, independently of bytes, so a stale
  // running total shows up as a mismatch.
  Outcome out{admitted, "", bytes, 0};
  for (const Item& item : q) {
    out.queue += item.name;
    out.sum += item.size;
  }
  return out;
}

WritePolicy WithProtection(WritePolicy policy, std::size_t protect_below_bytes) {
  policy.protect_below_bytes = protect_below_bytes;
  return policy;
}

WritePolicy WithMaxBytes(WritePolicy policy, std::size_t max_bytes) {
  policy.max_bytes = max_bytes;
  return policy;
}

WritePolicy WithMaxDepth(WritePolicy policy, std::size_t max_depth) {
  policy.max_depth = max_depth;
  return policy;
}

// Fixes max_age at zero and drain at OneAtATime, so the stale cases differ only in max_bytes and
// protection. For example, with 300+300+300 queued and 200 incoming, the total 1100 exceeds 1000,
// so 'a' is evicted and the 800 left plus 200 fits.
WritePolicy Stale(std::size_t max_bytes, std::size_t protect_below_bytes = 0) {
  return WritePolicy::stale_eviction(max_bytes, microseconds{0}, DrainMode::OneAtATime,
                                     protect_below_bytes);
}

// The lossless case queues kHuge/4 four times, which stays within size_t. The unbounded stale case
// adds 20 to kHuge-10, a sum that would wrap, and expects 'a' to be evicted.
constexpr std::size_t kHuge = WritePolicy::kUnbounded;

TEST(ApplyDropBound, AdmissionTable) {
  const struct {
    const char* what;
    WritePolicy policy;
    std::vector<Item> queued;
    std::size_t incoming;
    bool admitted;
    std::string queue;
  } kCases[] = {
      {"DropOldest full evicts the oldest", WritePolicy::drop_oldest(3),
       {{'a', 10}, {'b', 10}, {'c', 10}}, 10, true, "bcn"},
      {"DropOldest protection evicts the first large entry in place",
       WithProtection(WritePolicy::drop_oldest(3), 100), {{'a', 10}, {'b', 500}, {'c', 20}}, 10,
       true, "acn"},
      {"DropOldest protection with only small entries evicts the oldest",
       WithProtection(WritePolicy::drop_oldest(3), 100), {{'a', 10}, {'b', 50}, {'c', 20}}, 10,
       true, "bcn"},
      {"DropOldest protection: size equal to the threshold is not protected",
       WithProtection(WritePolicy::drop_oldest(2), 100), {{'a', 99}, {'b', 100}}, 10, true, "an"},
      {"DropOldest protection spends every large entry before a small one",
       WithProtection(WritePolicy::drop_oldest(2), 100), {{'a', 10}, {'b', 500}, {'c', 600}}, 10,
       true, "an"},
      {"DropOldest depth 0 empties the queue", WritePolicy::drop_oldest(0),
       {{'a', 10}, {'b', 10}}, 10, true, "n"},
      {"DropOldest depth 0 on an empty queue", WritePolicy::drop_oldest(0), {}, 10, true, "n"},
      {"DropOldest bound is inclusive", WritePolicy::drop_oldest(2), {{'a', 10}}, 10, true, "an"},
      {"DropOldest shrinks an over-full queue to the bound", WritePolicy::drop_oldest(2),
       {{'a', 1}, {'b', 1}, {'c', 1}, {'d', 1}}, 1, true, "dn"},
      {"DropOldest ignores max_bytes", WithMaxBytes(WritePolicy::drop_oldest(3), 10),
       {{'a', 500}, {'b', 500}}, 500, true, "abn"},
      {"DropOnFail full refuses and keeps the queue", WritePolicy::drop_on_fail(3),
       {{'a', 10}, {'b', 10}, {'c', 10}}, 10, false, "abc"},
      {"DropOnFail depth 0 refuses everything", WritePolicy::drop_on_fail(0), {}, 0, false, ""},
      {"DropOnFail bound is inclusive", WritePolicy::drop_on_fail(3), {{'a', 10}, {'b', 10}}, 10,
       true, "abn"},
      {"DropOnFail ignores max_bytes", WithMaxBytes(WritePolicy::drop_on_fail(3), 10),
       {{'a', 500}}, 500, true, "an"},
      {"StaleEviction evicts until the newcomer fits", Stale(1000),
       {{'a', 300}, {'b', 300}, {'c', 300}}, 200, true, "bcn"},
      {"StaleEviction oversize newcomer empties the queue", Stale(1000),
       {{'a', 300}, {'b', 300}}, 1500, true, "n"},
      {"StaleEviction oversize newcomer into an empty queue", Stale(1000), {}, 1500, true, "n"},
      {"StaleEviction bound is inclusive", Stale(1000), {{'a', 300}, {'b', 300}, {'c', 200}}, 200,
       true, "abcn"},
      {"StaleEviction ignores max_depth", WithMaxDepth(Stale(1000), 1),
       {{'a', 1}, {'b', 1}, {'c', 1}}, 1, true, "abcn"},
      {"StaleEviction protection evicts the large entry first", Stale(1000, 100),
       {{'a', 10}, {'b', 500}, {'c', 20}}, 600, true, "acn"},
      {"StaleEviction unbounded bytes: a sum past SIZE_MAX does not wrap", Stale(kHuge),
       {{'a', kHuge - 10}}, 20, true, "n"},
      {"lossless keeps everything", WritePolicy::lossless(),
       {{'a', kHuge / 4}, {'b', kHuge / 4}, {'c', kHuge / 4}}, kHuge / 4, true, "abcn"},
  };
  // Each failure message carries the case's description, so a failing row can be named without
  // counting entries.
  for (const auto& c : kCases) {
    const Outcome out = Admit(c.policy, c.queued, c.incoming);
    EXPECT_EQ(out.admitted, c.admitted) << c.what;
    EXPECT_EQ(out.queue, c.queue) << c.what;
    // A mismatch here means evicted sizes were not subtracted from the caller's total, or were
    // subtracted twice.
    EXPECT_EQ(out.bytes, out.sum) << c.what << ": running total out of step with the queue";
  }
}

// Admits 100000 one-MiB entries. Each admission must return true, and the queue size must equal
// the number already pushed, so no entry was ever evicted.
TEST(ApplyDropBound, LosslessNeverDropsUnderSustainedLoad) {
  const WritePolicy policy = WritePolicy::lossless();
  std::deque<std::size_t> q;
  std::size_t bytes = 0;
  constexpr std::size_t kEntries = 100000;
  for (std::size_t i = 0; i < kEntries; ++i) {
    // The identity lambda works because each entry here is its own size.
    ASSERT_TRUE(ApplyDropBound(policy, q, bytes, 1 << 20, [](std::size_t s) { return s; }));
    ASSERT_EQ(q.size(), i) << "an entry was evicted";
    q.push_back(1 << 20);
    bytes += 1 << 20;
  }
}

TEST(WritePolicy, PresetsSetTheirFields) {
  const WritePolicy oldest = WritePolicy::drop_oldest(7);
  EXPECT_EQ(oldest.drop, DropMode::DropOldest);
  EXPECT_EQ(oldest.drain, DrainMode::OneAtATime);
  EXPECT_EQ(oldest.max_depth, 7u);
  EXPECT_EQ(oldest.max_bytes, ~std::size_t{0});
  EXPECT_EQ(oldest.max_age, microseconds{0});
  EXPECT_EQ(oldest.protect_below_bytes, 0u);

  const WritePolicy on_fail = WritePolicy::drop_on_fail(5);
  EXPECT_EQ(on_fail.drop, DropMode::DropOnFail);
  EXPECT_EQ(on_fail.max_depth, 5u);

  // Parameters map, in order, to max_bytes, max_age, drain and protect_below_bytes.
  const WritePolicy stale =
      WritePolicy::stale_eviction(1000, microseconds{2000}, DrainMode::BatchAll, 64);
  EXPECT_EQ(stale.drop, DropMode::StaleEviction);
  EXPECT_EQ(stale.max_bytes, 1000u);
  EXPECT_EQ(stale.max_age, microseconds{2000});
  EXPECT_EQ(stale.drain, DrainMode::BatchAll);
  EXPECT_EQ(stale.protect_below_bytes, 64u);
}

}  // namespace
}  // namespace zentha_schema::transport
