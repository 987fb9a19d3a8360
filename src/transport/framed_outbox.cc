#include "zentha_schema/transport/framed_outbox.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace zentha_schema::transport {
namespace {

// A joined batch's buffer up to this size is kept for the next one; a larger
// one (a backlog of big frames) is given back once written.
constexpr std::size_t kKeptBatchBytes = 64 * 1024;

}  // namespace

FramedOutbox::FramedOutbox(WritePolicy policy, NowFn now)
    : policy_(policy), now_(std::move(now)) {}

bool FramedOutbox::Enqueue(SharedFrame frame, bool keyframe, bool* queue_was_empty,
                           std::size_t* queued_bytes) {
  if (!frame) return false;
  const std::size_t len = frame->size();
  // Read before the lock so a slow clock never holds up other producers.
  const int64_t enqueue_us = now_();

  std::lock_guard lock(mu_);
  if (!Admit(len, /*only_if_room=*/false, queue_was_empty)) return false;
  queue_.push_back(Entry{std::move(frame), 0, len, enqueue_us, keyframe});
  queue_bytes_ += len;
  if (queued_bytes != nullptr) *queued_bytes = queue_bytes_;
  return true;
}

bool FramedOutbox::EnqueueIfRoom(SharedFrame frame, bool keyframe, bool* queue_was_empty,
                                 std::size_t* queued_bytes) {
  if (!frame) return false;
  const std::size_t len = frame->size();
  const int64_t enqueue_us = now_();
  std::lock_guard lock(mu_);
  if (!Admit(len, /*only_if_room=*/true, queue_was_empty)) return false;
  queue_.push_back(Entry{std::move(frame), 0, len, enqueue_us, keyframe});
  queue_bytes_ += len;
  if (queued_bytes != nullptr) *queued_bytes = queue_bytes_;
  return true;
}

bool FramedOutbox::EnqueueCopy(std::span<const std::uint8_t> frame, bool keyframe,
                               bool only_if_room, bool* queue_was_empty,
                               std::size_t* queued_bytes) {
  const std::size_t len = frame.size();
  if (policy_.drain != WritePolicy::DrainMode::BatchAll || len > kInlineFrameBytes) {
    SharedFrame own = std::make_shared<const std::vector<std::uint8_t>>(frame.begin(), frame.end());
    return only_if_room ? EnqueueIfRoom(std::move(own), keyframe, queue_was_empty, queued_bytes)
                        : Enqueue(std::move(own), keyframe, queue_was_empty, queued_bytes);
  }
  const int64_t enqueue_us = now_();
  std::lock_guard lock(mu_);
  if (!Admit(len, only_if_room, queue_was_empty)) return false;
  AppendInline(frame, enqueue_us, keyframe);
  if (queued_bytes != nullptr) *queued_bytes = queue_bytes_;
  return true;
}

std::size_t FramedOutbox::EnqueueCopies(std::span<const std::uint8_t> lines,
                                        std::span<const std::size_t> ends, bool keyframe,
                                        bool* queue_was_empty, std::size_t* bytes_before,
                                        std::size_t* bytes_after) {
  const int64_t enqueue_us = now_();
  std::lock_guard lock(mu_);
  if (queue_was_empty != nullptr) *queue_was_empty = queue_.empty();
  if (bytes_before != nullptr) *bytes_before = queue_bytes_;
  std::size_t queued = 0;
  std::size_t start = 0;
  for (const std::size_t end : ends) {
    if (Admit(end - start, /*only_if_room=*/false, nullptr)) {
      AppendInline(lines.subspan(start, end - start), enqueue_us, keyframe);
      ++queued;
    }
    start = end;
  }
  if (bytes_after != nullptr) *bytes_after = queue_bytes_;
  return queued;
}

void FramedOutbox::AppendInline(std::span<const std::uint8_t> frame, int64_t enqueue_us,
                                bool keyframe) {
  // Frames given way leave their bytes behind until the buffer is swapped
  // out; a queue that keeps evicting without being drained is compacted
  // before they outgrow what it holds.
  if (queue_.empty()) {
    inline_.clear();
  } else if (inline_.size() > 2 * queue_bytes_ + kKeptBatchBytes) {
    CompactInline();
  }
  const std::size_t offset = inline_.size();
  inline_.insert(inline_.end(), frame.begin(), frame.end());
  queue_.push_back(Entry{nullptr, offset, frame.size(), enqueue_us, keyframe});
  queue_bytes_ += frame.size();
}

bool FramedOutbox::Admit(std::size_t len, bool only_if_room, bool* queue_was_empty) {
  if (only_if_room) {
    if (!HasRoomFor(len)) return false;
    if (queue_was_empty != nullptr) *queue_was_empty = queue_.empty();
    return true;
  }
  const std::size_t before = queue_.size();
  if (queue_was_empty != nullptr) *queue_was_empty = before == 0;
  if (!ApplyDropBound(policy_, queue_, queue_bytes_, len, [](const Entry& e) { return e.len; })) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (queue_.size() < before) dropped_.fetch_add(before - queue_.size(), std::memory_order_relaxed);
  return true;
}

void FramedOutbox::CompactInline() {
  std::vector<std::uint8_t> kept;
  kept.reserve(queue_bytes_);
  for (Entry& e : queue_) {
    if (e.data) continue;
    const std::size_t offset = kept.size();
    kept.insert(kept.end(), inline_.begin() + static_cast<std::ptrdiff_t>(e.offset),
                inline_.begin() + static_cast<std::ptrdiff_t>(e.offset + e.len));
    e.offset = offset;
  }
  inline_.swap(kept);
}

bool FramedOutbox::WaitForRoom(std::size_t bytes, int timeout_ms) {
  std::unique_lock lock(mu_);
  if (HasRoomFor(bytes)) return true;
  if (timeout_ms == 0) return false;
  room_waiters_.fetch_add(1, std::memory_order_relaxed);
  const auto has_room = [&] { return HasRoomFor(bytes); };
  bool room = true;
  if (timeout_ms < 0) {
    room_cv_.wait(lock, has_room);
  } else {
    room = room_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), has_room);
  }
  room_waiters_.fetch_sub(1, std::memory_order_relaxed);
  return room;
}

bool FramedOutbox::HasRoomFor(std::size_t bytes) const {
  if (queue_.empty()) return true;
  switch (policy_.drop) {
    case WritePolicy::DropMode::DropOldest:
    case WritePolicy::DropMode::DropOnFail:
      return queue_.size() < policy_.max_depth;
    case WritePolicy::DropMode::StaleEviction:
      return bytes <= policy_.max_bytes && queue_bytes_ <= policy_.max_bytes - bytes;
  }
  return true;
}

void FramedOutbox::WakeRoomWaiters() {
  if (room_waiters_.load(std::memory_order_relaxed) != 0) room_cv_.notify_all();
}

bool FramedOutbox::Enqueue(const std::uint8_t* frame, std::size_t len, bool keyframe) {
  if (frame == nullptr) return false;
  return EnqueueCopy({frame, len}, keyframe, /*only_if_room=*/false);
}

bool FramedOutbox::Drain(const WriteFn& wr, const FrameEndFn& on_frame_end) {
  if (InFlightActive()) {
    if (!WriteInFlight(wr, on_frame_end)) return false;
    if (InFlightActive()) return true;
  }
  bool promoted = false;
  bool room_made = false;
  {
    std::lock_guard lock(mu_);
    const std::size_t queued = queue_.size();
    SweepStale();
    if (!queue_.empty()) {
      PromoteToInFlight();
      promoted = true;
    }
    room_made = queue_.size() < queued;
  }
  if (room_made) WakeRoomWaiters();
  if (promoted) JoinTaken();
  // A promoted zero-length frame is not active and never reaches the writer.
  return !promoted || !InFlightActive() || WriteInFlight(wr, on_frame_end);
}

bool FramedOutbox::FinishInFlight(const WriteFn& wr, const FrameEndFn& on_frame_end) {
  return !InFlightActive() || WriteInFlight(wr, on_frame_end);
}

bool FramedOutbox::WriteInFlight(const WriteFn& wr, const FrameEndFn& on_frame_end) {
  const std::size_t remaining = in_flight_size() - in_flight_off_;
  const long taken = wr(in_flight_data() + in_flight_off_, remaining);
  if (taken < 0) return false;
  // A writer claiming more than it was offered must not push the offset past the end.
  in_flight_off_ += std::min(static_cast<std::size_t>(taken), remaining);
  const std::size_t completed = AdvanceCompletedFrames();
  if (on_frame_end) {
    for (std::size_t i = in_flight_done_ - completed; i < in_flight_done_; ++i) {
      on_frame_end(in_flight_off_ - in_flight_ends_[i]);
    }
  }
  if (!InFlightActive()) {
    in_flight_.reset();
    ReleaseBatch();
    in_flight_off_ = 0;
  }
  in_flight_rest_bytes_.store(in_flight_size() - in_flight_off_, std::memory_order_relaxed);
  if (completed > 0) {
    // Under mu_ so that an Accounting() snapshot sees the frames leave
    // "pending" and enter "written" at once.
    std::lock_guard lock(mu_);
    PublishCompletedFrames(completed);
  }
  return true;
}

std::size_t FramedOutbox::AdvanceCompletedFrames() {
  const std::size_t before = in_flight_done_;
  while (in_flight_done_ < in_flight_ends_.size() &&
         in_flight_ends_[in_flight_done_] <= in_flight_off_) {
    ++in_flight_done_;
  }
  return in_flight_done_ - before;
}

void FramedOutbox::PublishCompletedFrames(std::size_t completed) {
  if (completed > 0) frames_written_.fetch_add(completed, std::memory_order_relaxed);
  in_flight_rest_frames_.store(in_flight_ends_.size() - in_flight_done_,
                               std::memory_order_relaxed);
}

void FramedOutbox::SweepStale() {
  if (policy_.drop != WritePolicy::DropMode::StaleEviction || policy_.max_age.count() <= 0) return;
  const int64_t now_us = now_();
  const int64_t max_age_us = policy_.max_age.count();
  const std::size_t protect = policy_.protect_below_bytes;
  // Producers read the clock before taking mu_, so ages are not ordered along
  // the queue: every entry is examined.
  const std::size_t removed = std::erase_if(queue_, [&](const Entry& e) {
    const bool stale = now_us - e.enqueue_us > max_age_us && !e.keyframe &&
                       !(protect > 0 && e.len < protect);
    if (stale) queue_bytes_ -= e.len;
    return stale;
  });
  if (removed > 0) dropped_.fetch_add(removed, std::memory_order_relaxed);
}

void FramedOutbox::PromoteToInFlight() {
  std::size_t bytes = 0;
  if (policy_.drain == WritePolicy::DrainMode::BatchAll &&
      (queue_.size() > 1 || !queue_.front().data)) {
    // The frames are only taken here; JoinTaken copies them after the lock
    // is let go, so that senders never wait behind the copy or the frees.
    taken_.swap(queue_);
    taken_inline_.swap(inline_);
    in_flight_ends_.clear();
    for (const Entry& e : taken_) {
      bytes += e.len;
      in_flight_ends_.push_back(bytes);
    }
    in_flight_is_batch_ = true;
    queue_bytes_ = 0;
  } else {
    in_flight_ = std::move(queue_.front().data);
    queue_bytes_ -= in_flight_->size();
    queue_.pop_front();
    in_flight_ends_.assign(1, in_flight_->size());
    in_flight_is_batch_ = false;
    bytes = in_flight_->size();
  }
  in_flight_off_ = 0;
  in_flight_done_ = 0;
  // A zero-length frame is complete as soon as it is promoted.
  PublishCompletedFrames(AdvanceCompletedFrames());
  in_flight_rest_bytes_.store(bytes, std::memory_order_relaxed);
}

void FramedOutbox::JoinTaken() {
  if (!in_flight_is_batch_) return;
  // The one copy in the outbox: frames carry their own delimiters, so the
  // joined buffer is the same bytes on the link in one write call. Its
  // capacity is kept, so the steady state allocates nothing here.
  // Frames copied in one after another, none given way, already are the
  // batch: the buffer changes hands instead.
  std::size_t contiguous = 0;
  for (const Entry& e : taken_) {
    if (e.data || e.offset != contiguous) break;
    contiguous += e.len;
  }
  if (contiguous == in_flight_ends_.back() && contiguous == taken_inline_.size()) {
    batch_.swap(taken_inline_);
  } else {
    batch_.clear();
    batch_.reserve(in_flight_ends_.back());
    for (const Entry& e : taken_) {
      const std::uint8_t* const bytes = e.data ? e.data->data() : taken_inline_.data() + e.offset;
      batch_.insert(batch_.end(), bytes, bytes + e.len);
    }
  }
  taken_.clear();
  // Handed back to senders by the next promotion, as the buffer they copy into.
  if (taken_inline_.capacity() > kKeptBatchBytes) {
    std::vector<std::uint8_t>().swap(taken_inline_);
  } else {
    taken_inline_.clear();
  }
}

void FramedOutbox::ReleaseBatch() {
  in_flight_is_batch_ = false;
  if (batch_.capacity() > kKeptBatchBytes) {
    std::vector<std::uint8_t>().swap(batch_);
  } else {
    batch_.clear();
  }
}

void FramedOutbox::Clear() {
  {
    // Counted and emptied in one step, so no snapshot sees the frames in
    // neither place.
    std::lock_guard lock(mu_);
    if (!queue_.empty()) discarded_.fetch_add(queue_.size(), std::memory_order_relaxed);
    queue_.clear();
    queue_bytes_ = 0;
    inline_.clear();
    DiscardInFlightCounts();
  }
  WakeRoomWaiters();
  ReleaseInFlight();
}

void FramedOutbox::AbandonBegunInFlight() {
  if (!InFlightBegun()) return;
  {
    std::lock_guard lock(mu_);
    DiscardInFlightCounts();
  }
  ReleaseInFlight();
}

void FramedOutbox::DiscardWritten(uint64_t frames) {
  std::lock_guard lock(mu_);
  frames = std::min(frames, frames_written_.load(std::memory_order_relaxed));
  frames_written_.fetch_sub(frames, std::memory_order_relaxed);
  discarded_.fetch_add(frames, std::memory_order_relaxed);
}

void FramedOutbox::DiscardInFlightCounts() {
  const std::size_t unfinished = in_flight_ends_.size() - in_flight_done_;
  if (unfinished > 0) discarded_.fetch_add(unfinished, std::memory_order_relaxed);
  in_flight_rest_frames_.store(0, std::memory_order_relaxed);
  in_flight_rest_bytes_.store(0, std::memory_order_relaxed);
}

void FramedOutbox::ReleaseInFlight() {
  in_flight_.reset();
  ReleaseBatch();
  in_flight_off_ = 0;
  in_flight_ends_.clear();
  in_flight_done_ = 0;
}

bool FramedOutbox::HasPending() const {
  if (InFlightActive()) return true;
  std::lock_guard lock(mu_);
  return !queue_.empty();
}

std::size_t FramedOutbox::PendingBytes() const {
  std::lock_guard lock(mu_);
  return in_flight_rest_bytes_.load(std::memory_order_relaxed) + queue_bytes_;
}

FramedOutbox::Queued FramedOutbox::QueuedNow() const {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return {};
  return {queue_.size(), queue_bytes_, queue_.front().enqueue_us};
}

FramedOutbox::Accounting FramedOutbox::Account() const {
  std::lock_guard lock(mu_);
  return {dropped_.load(std::memory_order_relaxed), discarded_.load(std::memory_order_relaxed),
          frames_written_.load(std::memory_order_relaxed),
          in_flight_rest_frames_.load(std::memory_order_relaxed) + queue_.size()};
}

std::size_t FramedOutbox::PendingFrames() const {
  std::lock_guard lock(mu_);
  return in_flight_rest_frames_.load(std::memory_order_relaxed) + queue_.size();
}

std::size_t FramedOutbox::QueuedFrames() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

int64_t FramedOutbox::SteadyNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace zentha_schema::transport
