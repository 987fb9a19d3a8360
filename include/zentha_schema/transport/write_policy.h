// The bound of a queue and what gives way when it is reached, shared by the
// outbound frame queues and the inbound message queue.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>

namespace zentha_schema::transport {

// Plain value: each queue copies it at construction and never changes its copy,
// so it is read without a lock. A default-constructed policy is lossless().
struct WritePolicy {
  enum class DropMode : int {
    DropOldest = 0,     // bound max_depth; evict until there is room, always admit
    DropOnFail = 1,     // bound max_depth; refuse the new entry, touch nothing queued
    StaleEviction = 2,  // bound max_bytes (and max_age in the outbox); evict, always admit
  };
  enum class DrainMode : int {
    OneAtATime = 0,  // the outbox writes the oldest frame alone
    BatchAll = 1,    // the outbox joins everything queued into one write
  };

  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  DropMode drop = DropMode::DropOldest;
  DrainMode drain = DrainMode::OneAtATime;
  std::size_t max_depth = kUnbounded;  // DropOldest and DropOnFail only
  std::size_t max_bytes = kUnbounded;  // StaleEviction only
  // Outbox age sweep under StaleEviction only; zero or negative turns it off.
  std::chrono::microseconds max_age{0};
  // Entries shorter than this are evicted only when nothing longer is queued,
  // and never by the age sweep. 0 turns protection off.
  std::size_t protect_below_bytes = 0;

  static WritePolicy drop_oldest(std::size_t depth) {
    return {.drop = DropMode::DropOldest, .max_depth = depth};
  }

  // Refuses new entries while depth are queued; no byte bound, no age, no protection.
  static WritePolicy drop_on_fail(std::size_t depth) {
    return {.drop = DropMode::DropOnFail, .max_depth = depth};
  }

  // Bounded by bytes and, in the outbox, by age; no entry-count bound.
  static WritePolicy stale_eviction(std::size_t max_bytes, std::chrono::microseconds max_age,
                                    DrainMode drain, std::size_t protect_below_bytes) {
    return {.drop = DropMode::StaleEviction,
            .drain = drain,
            .max_bytes = max_bytes,
            .max_age = max_age,
            .protect_below_bytes = protect_below_bytes};
  }

  // DropOldest with the entry bound at the largest size_t: no deque can hold
  // that many entries, so nothing is ever evicted or refused.
  static WritePolicy lossless() { return {}; }
};

static_assert(sizeof(std::chrono::microseconds::rep) == 8);

// Admission check run by a queue under its own lock just before it appends an
// entry of `incoming` bytes. Evicts from `q` (oldest at the front) as the
// policy demands, keeping `bytes` equal to the sum of size_of over `q`.
// Returns false only when DropOnFail refuses the entry; true means append it.
template <typename Queue, typename SizeOf>
bool ApplyDropBound(const WritePolicy& policy, Queue& q, std::size_t& bytes,
                    std::size_t incoming, SizeOf size_of) {
  // Removes exactly one entry: the oldest one not protected by its small size,
  // or the oldest of all when every queued entry is small.
  const auto evict_one = [&] {
    auto victim = q.begin();
    if (policy.protect_below_bytes > 0) {
      const auto large = std::find_if(q.begin(), q.end(), [&](const auto& entry) {
        return size_of(entry) >= policy.protect_below_bytes;
      });
      if (large != q.end()) victim = large;
    }
    bytes -= size_of(*victim);
    q.erase(victim);
  };
  // bytes + incoming > max_bytes, written so that it cannot wrap when max_bytes is unbounded.
  const auto over_byte_bound = [&] {
    return incoming > policy.max_bytes || bytes > policy.max_bytes - incoming;
  };

  switch (policy.drop) {
    case WritePolicy::DropMode::DropOnFail:
      return q.size() < policy.max_depth;
    case WritePolicy::DropMode::DropOldest:
      while (!q.empty() && q.size() >= policy.max_depth) evict_one();
      break;
    case WritePolicy::DropMode::StaleEviction:
      while (!q.empty() && over_byte_bound()) evict_one();
      break;
  }
  return true;
}

}  // namespace zentha_schema::transport
