// Bounded queue of decoded messages between the I/O thread and consumers
// that collect them in batches.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "zentha_schema/transport/write_policy.h"
#include "zentha_schema/wire/message.h"

namespace zentha_schema::transport {

// The producer never blocks: when the queue is full the write policy decides
// what gives way. Consumers wait, up to a timeout, while nothing is queued,
// and, with a coalescing window, briefly while batches come faster than they
// are taken (see PopBatch). Close releases every waiter for good but
// discards nothing.
class MessageInbox {
 public:
  // With this window, a consumer that comes back within it of taking a
  // batch, and finds a few messages already queued, waits up to this long
  // for kCoalesceFrames. No window (the default) keeps every consumer that
  // finds messages from waiting at all.
  static constexpr std::chrono::microseconds kCoalesceWindow{200};
  static constexpr std::size_t kCoalesceFrames = 1024;

  explicit MessageInbox(WritePolicy policy,
                        std::chrono::microseconds coalesce_window = std::chrono::microseconds{0})
      : policy_(policy),
        coalesce_window_(coalesce_window),
        coalesce_frames_(CoalesceFrames(policy)) {}
  MessageInbox(const MessageInbox&) = delete;
  MessageInbox& operator=(const MessageInbox&) = delete;

  // Any thread. Queues msg or drops it as the policy says; a refused msg is left untouched.
  void Push(wire::Message&& msg) {
    bool was_empty = false;
    bool filled = false;
    {
      std::lock_guard lock(mu_);
      was_empty = queue_.empty();
      AdmitLocked(std::move(msg));
      filled = FilledForWaiterLocked();
    }
    // Consumers wait on an empty queue, so only the push that ends emptiness
    // needs to wake one, or a consumer waiting for a batch to fill. Outside
    // the lock so that the woken thread does not block on it at once.
    if (was_empty) cv_.notify_one();
    if (filled) coalesce_cv_.notify_all();
  }

  // Any thread. Push for each message of batch in order, under one lock and
  // with at most one wake-up: the same queue and drops as pushing them one by
  // one. Admitted messages are moved out; batch keeps its size.
  void PushBatch(std::vector<wire::Message>& batch) {
    bool was_empty = false;
    bool filled = false;
    {
      std::lock_guard lock(mu_);
      was_empty = queue_.empty();
      queue_.Reserve(batch.size());
      for (wire::Message& msg : batch) AdmitLocked(std::move(msg));
      filled = FilledForWaiterLocked();
    }
    if (was_empty) cv_.notify_one();
    if (filled) coalesce_cv_.notify_all();
  }

  // Any thread. Waits up to timeout_ms while the inbox is empty and open, then
  // takes up to max_frames messages (0: all), oldest first. Empty on timeout.
  // A timeout of 0 or less never waits. A call that finds messages queued
  // within the coalescing window of the last batch taken waits, up to that
  // window, for a fuller batch: while messages come faster than they are
  // taken, each batch then costs its consumer one call for many messages. A
  // paced or idle inbox is met empty (or the last batch is older), so this
  // never delays its messages.
  std::vector<wire::Message> PopBatch(int timeout_ms, std::size_t max_frames) {
    std::vector<wire::Message> taken;
    std::size_t evicted_in_front = 0;
    bool left_some = false;
    {
      std::unique_lock lock(mu_);
      if (timeout_ms > 0 && !queue_.empty() && !closed_) {
        CoalesceLocked(lock, timeout_ms, max_frames);
      }
      // Not even with a deadline already past: the kernel would still sleep
      // out the thread's timer slack (tens of microseconds per call).
      if (timeout_ms > 0 && queue_.empty() && !closed_) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        cv_.wait_until(lock, deadline, [this] { return !queue_.empty() || closed_; });
      }
      if (queue_.empty()) {
        queue_.Clear();
      } else if (max_frames == 0 || max_frames >= queue_.size()) {
        // The whole queue changes hands in one swap: no message is moved under the lock.
        evicted_in_front = queue_.TakeAll(taken);
        bytes_ = 0;
      } else {
        taken.reserve(max_frames);
        for (wire::Message& msg : queue_.Front(max_frames)) {
          bytes_ -= PayloadSize(msg);
          taken.push_back(std::move(msg));
        }
        queue_.DropFront(max_frames);
        left_some = true;
      }
      last_batch_at_ = taken.empty() ? Clock::time_point{} : Clock::now();
    }
    // A push onto a non-empty queue wakes nobody, so a consumer that leaves
    // messages behind passes the wake-up on; otherwise another waiter could
    // sleep through its whole timeout with messages queued.
    if (left_some) cv_.notify_one();
    taken.erase(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(evicted_in_front));
    return taken;
  }

  // Any thread. Final: from now on PopBatch never waits.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    coalesce_cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Messages refused or evicted since construction.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  // A vector whose live part starts at head_: the oldest message leaves in
  // O(1) (its slot is emptied and skipped), and the whole queue changes hands
  // by swapping the vector. The empty slots in front are reclaimed once they
  // are a quarter of the live ones, which costs O(1) a drop amortised. Offers
  // what ApplyDropBound needs of a queue.
  class Pending {
   public:
    using iterator = std::vector<wire::Message>::iterator;

    iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    iterator end() { return items_.end(); }
    bool empty() const { return head_ == items_.size(); }
    std::size_t size() const { return items_.size() - head_; }

    void push_back(wire::Message&& msg) { items_.push_back(std::move(msg)); }

    // Room for n more, growing geometrically so that batch after batch
    // reallocates O(1) times a message, and at once to the size of the first
    // batch after the queue changed hands.
    void Reserve(std::size_t n) {
      const std::size_t needed = items_.size() + n;
      if (needed > items_.capacity()) items_.reserve(std::max(needed, 2 * items_.capacity()));
    }

    void erase(iterator it) {
      if (it != begin()) {  // only under size protection, which has scanned the queue already
        items_.erase(it);
        return;
      }
      DropFront(1);
    }

    std::span<wire::Message> Front(std::size_t n) { return {&*begin(), n}; }

    // The first n live messages leave; their slots are emptied at once, so
    // that an evicted payload's memory goes back now.
    void DropFront(std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) items_[head_ + i] = wire::Message{};
      head_ += n;
      const std::size_t live = items_.size() - head_;
      if (4 * head_ < live) return;
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
      // A queue that stays full keeps at most twice its live slots allocated.
      if (items_.capacity() > 2 * live + kSpareSlots) items_.shrink_to_fit();
    }

    // Swaps the whole vector into out (empty before); returns how many empty
    // slots lead it, for the caller to erase outside the lock.
    std::size_t TakeAll(std::vector<wire::Message>& out) {
      out.swap(items_);
      return std::exchange(head_, 0);
    }

    // Forgets the empty slots of an empty queue, keeping the vector's capacity.
    void Clear() {
      items_.clear();
      head_ = 0;
    }

   private:
    static constexpr std::size_t kSpareSlots = 64;
    std::vector<wire::Message> items_;
    std::size_t head_ = 0;  // slots before it are empty and no longer queued
  };

  using Clock = std::chrono::steady_clock;

  static std::size_t PayloadSize(const wire::Message& msg) { return msg.payload.size(); }

  // A batch waited for never reaches half the bound, so waiting drops nothing.
  static std::size_t CoalesceFrames(const WritePolicy& policy) {
    if (policy.drop == WritePolicy::DropMode::StaleEviction) return kCoalesceFrames;
    return std::min(kCoalesceFrames, policy.max_depth / 2);
  }

  bool FilledLocked(std::size_t want) const {
    const bool byte_bound = policy_.drop == WritePolicy::DropMode::StaleEviction;
    return queue_.size() >= want || (byte_bound && bytes_ >= policy_.max_bytes / 2);
  }

  // True once for the batch a waiting consumer asked for.
  bool FilledForWaiterLocked() {
    if (coalesce_want_ == 0 || !FilledLocked(coalesce_want_)) return false;
    coalesce_want_ = 0;
    return true;
  }

  void CoalesceLocked(std::unique_lock<std::mutex>& lock, int timeout_ms, std::size_t max_frames) {
    const std::size_t want =
        max_frames == 0 ? coalesce_frames_ : std::min(max_frames, coalesce_frames_);
    if (FilledLocked(want)) return;
    const Clock::time_point now = Clock::now();
    if (now - last_batch_at_ >= coalesce_window_) return;
    const auto deadline =
        now + std::min<Clock::duration>(coalesce_window_, std::chrono::milliseconds(timeout_ms));
    coalesce_want_ = coalesce_want_ == 0 ? want : std::min(coalesce_want_, want);
    coalesce_cv_.wait_until(lock, deadline, [&] { return FilledLocked(want) || closed_; });
    coalesce_want_ = 0;
  }

  void AdmitLocked(wire::Message&& msg) {
    const std::size_t incoming = msg.payload.size();
    const std::size_t before = queue_.size();
    if (!ApplyDropBound(policy_, queue_, bytes_, incoming, PayloadSize)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (queue_.size() < before) {
      dropped_.fetch_add(before - queue_.size(), std::memory_order_relaxed);
    }
    queue_.push_back(std::move(msg));
    bytes_ += incoming;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;  // signalled when the queue stops being empty, and by Close
  // Signalled when a batch a consumer waits for is queued, and by Close.
  std::condition_variable coalesce_cv_;
  // Immutable after construction; its drain and max_age mean nothing here.
  const WritePolicy policy_;
  const std::chrono::microseconds coalesce_window_;
  const std::size_t coalesce_frames_;  // never more than half the depth bound
  // Shared by the producer and every consumer. Guarded by mu_.
  Pending queue_;                    // guarded by mu_; oldest at the front
  std::size_t bytes_ = 0;            // guarded by mu_; sum of queued payload sizes
  bool closed_ = false;              // guarded by mu_; never cleared
  // Guarded by mu_: when the last non-empty batch was taken (the epoch after
  // an empty one), and the smallest batch a consumer waits for (0: none).
  Clock::time_point last_batch_at_{};
  std::size_t coalesce_want_ = 0;
  // Relaxed: increased under mu_, read by Dropped() without it. Never reset.
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace zentha_schema::transport
