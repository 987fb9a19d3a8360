// Bounded queue of decoded messages between the I/O thread and consumers
// that collect them in batches.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "zentha_schema/transport/write_policy.h"
#include "zentha_schema/wire/message.h"

namespace zentha_schema::transport {

// The producer never blocks: when the queue is full the write policy decides
// what gives way. Consumers wait, up to a timeout, only while nothing is
// queued. Close releases every waiter for good but discards nothing.
class MessageInbox {
 public:
  explicit MessageInbox(WritePolicy policy) : policy_(policy) {}
  MessageInbox(const MessageInbox&) = delete;
  MessageInbox& operator=(const MessageInbox&) = delete;

  // Any thread. Queues msg or drops it as the policy says; a refused msg is left untouched.
  void Push(wire::Message&& msg) {
    bool was_empty = false;
    {
      std::lock_guard lock(mu_);
      was_empty = queue_.empty();
      AdmitLocked(std::move(msg));
    }
    // Consumers wait only on an empty queue, so only the push that ends
    // emptiness needs to wake one. Outside the lock so it does not block at once.
    if (was_empty) cv_.notify_one();
  }

  // Any thread. Push for each message of batch in order, under one lock and
  // with at most one wake-up: the same queue and drops as pushing them one by
  // one. Admitted messages are moved out; batch keeps its size.
  void PushBatch(std::vector<wire::Message>& batch) {
    bool was_empty = false;
    {
      std::lock_guard lock(mu_);
      was_empty = queue_.empty();
      for (wire::Message& msg : batch) AdmitLocked(std::move(msg));
    }
    if (was_empty) cv_.notify_one();
  }

  // Any thread. Waits up to timeout_ms while the inbox is empty and open, then
  // takes up to max_frames messages (0: all), oldest first. Empty on timeout.
  // A timeout of 0 or less never waits.
  std::vector<wire::Message> PopBatch(int timeout_ms, std::size_t max_frames) {
    std::deque<wire::Message> taken;
    bool left_some = false;
    {
      std::unique_lock lock(mu_);
      // Not even with a deadline already past: the kernel would still sleep
      // out the thread's timer slack (tens of microseconds per call).
      if (timeout_ms > 0 && queue_.empty() && !closed_) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        cv_.wait_until(lock, deadline, [this] { return !queue_.empty() || closed_; });
      }
      if (max_frames == 0 || max_frames >= queue_.size()) {
        taken.swap(queue_);
        bytes_ = 0;
      } else {
        for (std::size_t i = 0; i < max_frames; ++i) {
          bytes_ -= PayloadSize(queue_.front());
          taken.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        left_some = true;
      }
    }
    // A push onto a non-empty queue wakes nobody, so a consumer that leaves
    // messages behind passes the wake-up on; otherwise another waiter could
    // sleep through its whole timeout with messages queued.
    if (left_some) cv_.notify_one();
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
  }

  // Any thread. Final: from now on PopBatch never waits.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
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
  static std::size_t PayloadSize(const wire::Message& msg) { return msg.payload.size(); }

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
  // Immutable after construction; its drain and max_age mean nothing here.
  const WritePolicy policy_;
  // Shared by the producer and every consumer. Guarded by mu_.
  std::deque<wire::Message> queue_;  // guarded by mu_; oldest at the front
  std::size_t bytes_ = 0;            // guarded by mu_; sum of queued payload sizes
  bool closed_ = false;              // guarded by mu_; never cleared
  // Relaxed: increased under mu_, read by Dropped() without it. Never reset.
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace zentha_schema::transport
