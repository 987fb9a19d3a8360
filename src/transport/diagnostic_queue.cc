/*
 * A bounded queue of diagnostic lines. Push appends lines under the mutex until capacity is
 * reached, then only counts them as lost. Take waits up to a timeout, then moves out every entry
 * and the lost count. Close wakes waiting takers for good, and Reported counts every push, kept or
 * lost.
 */
#include "zentha_schema/transport/diagnostic_queue.h"

#include <chrono>
#include <iterator>
#include <new>
#include <utility>

namespace zentha_schema::transport {

void DiagnosticQueue::Push(DiagnosticLevel level, std::string_view line) {
  {
    std::lock_guard lock(mu_);
    ++reported_;
    if (entries_.size() < capacity_) {
      entries_.push_back({level, std::string(line)});
    } else {
      // At capacity the line itself is dropped; reported_ was still raised, so Reported minus kept
      // lines gives the losses.
      ++lost_;
    }
  }
  cv_.notify_one();
}

DiagnosticQueue::Batch DiagnosticQueue::Take(int timeout_ms) {
  Batch batch;
  std::unique_lock lock(mu_);
  // On timeout the batch may be empty; once closed_ is set, every later Take returns at once.
  cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
               [this] { return !entries_.empty() || lost_ > 0 || closed_; });
  batch.entries.assign(std::make_move_iterator(entries_.begin()),
                       std::make_move_iterator(entries_.end()));
  entries_.clear();
  // Losses are reported once per batch, then counted again from zero.
  batch.lost = std::exchange(lost_, 0);
  return batch;
}

void DiagnosticQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

uint64_t DiagnosticQueue::Reported() {
  std::lock_guard lock(mu_);
  return reported_;
}

void DiagnosticQueue::ResetInForkedChild() {
  // The old objects are abandoned, not destroyed: their state belongs to
  // threads this process does not have.
  new (&mu_) std::mutex;
  new (&cv_) std::condition_variable;
  new (&entries_) std::deque<Entry>;
  lost_ = 0;
  reported_ = 0;
  closed_ = false;
}

}  // namespace zentha_schema::transport
