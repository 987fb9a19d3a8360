// Bounded queue of encoded frames for one link, plus the frame being written.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "zentha_schema/transport/write_policy.h"

namespace zentha_schema::transport {

// Any thread enqueues; one draining thread (the endpoint's I/O thread) writes
// through a writer that may take only part of what it is offered. A partly
// written frame is always finished before the next one starts, so frames from
// one outbox never interleave on the link.
class FramedOutbox {
 public:
  // Stuffed frame with its zero delimiter; immutable, shared with the message's
  // cache and the in-flight slot instead of copied.
  using SharedFrame = std::shared_ptr<const std::vector<std::uint8_t>>;
  // Microseconds on a monotonic clock.
  using NowFn = std::function<int64_t()>;
  // Returns the bytes taken (0 when it cannot take any now) or a negative value
  // when the link has failed.
  using WriteFn = std::function<long(const std::uint8_t*, std::size_t)>;
  // Called for each frame whose last byte the writer's latest call took, with
  // how many bytes that call took after it (0 when the call ended with it).
  using FrameEndFn = std::function<void(std::size_t bytes_after)>;

  explicit FramedOutbox(WritePolicy policy, NowFn now = &FramedOutbox::SteadyNowUs);
  FramedOutbox(const FramedOutbox&) = delete;
  FramedOutbox& operator=(const FramedOutbox&) = delete;

  // Any thread. False for a null frame (not counted) or a refusal under
  // DropOnFail (counted in Dropped()). *queue_was_empty, when given, tells
  // whether nothing was queued (in flight aside) just before; *queued_bytes,
  // when given, the bytes queued just after (in flight aside).
  bool Enqueue(SharedFrame frame, bool keyframe, bool* queue_was_empty = nullptr,
               std::size_t* queued_bytes = nullptr);
  // Any thread. Copies the bytes, then behaves as above; a null pointer is a null frame.
  bool Enqueue(const std::uint8_t* frame, std::size_t len, bool keyframe);
  // Any thread. Enqueue (or, with only_if_room, EnqueueIfRoom) of a copy of
  // `frame`: under BatchAll a frame of up to kInlineFrameBytes is copied into
  // a buffer the outbox keeps from batch to batch, so that queueing it
  // allocates nothing once the buffers have grown, and a batch of such
  // frames is written from that buffer as it is; any other frame is copied
  // into one of its own.
  static constexpr std::size_t kInlineFrameBytes = 2048;
  bool EnqueueCopy(std::span<const std::uint8_t> frame, bool keyframe, bool only_if_room,
                   bool* queue_was_empty = nullptr, std::size_t* queued_bytes = nullptr);
  // Any thread, BatchAll outboxes only. EnqueueCopy of each frame of
  // `lines`, the i-th ending at ends[i], none longer than kInlineFrameBytes,
  // under one lock and one clock reading. Returns how many were queued;
  // *queue_was_empty and *bytes_before tell the queue just before the
  // first, *bytes_after the bytes queued just after the last.
  std::size_t EnqueueCopies(std::span<const std::uint8_t> lines, std::span<const std::size_t> ends,
                            bool keyframe, bool* queue_was_empty = nullptr,
                            std::size_t* bytes_before = nullptr, std::size_t* bytes_after = nullptr);
  // Any thread: whether EnqueueCopies may be used.
  bool CopiesInline() const { return policy_.drain == WritePolicy::DrainMode::BatchAll; }
  // Any thread. Queues the frame only when the policy's bound has room for
  // it as it is, so that nothing queued gives way and nothing is refused;
  // false, with nothing queued or counted, when it has not (or the frame is
  // null). An empty queue always has room. *queue_was_empty and
  // *queued_bytes as for Enqueue, set only when the frame is queued.
  bool EnqueueIfRoom(SharedFrame frame, bool keyframe, bool* queue_was_empty = nullptr,
                     std::size_t* queued_bytes = nullptr);
  // Any thread. Waits up to timeout_ms (negative: no limit) until a frame of
  // `bytes` would find room (EnqueueIfRoom); true when it would. Frames leave
  // the queue as the draining thread takes them up, ages them out or clears
  // the queue, and each time wakes the waiters.
  bool WaitForRoom(std::size_t bytes, int timeout_ms);

  // Draining thread. Finishes the in-flight buffer, then sweeps stale frames and
  // writes the next buffer: at most two writer calls, returning at the first
  // partial write. False only when the writer reports failure; the in-flight
  // buffer then keeps its offset and the owner is expected to Clear().
  // on_frame_end, when given, learns where each finished frame ended.
  bool Drain(const WriteFn& wr, const FrameEndFn& on_frame_end = nullptr);

  // Draining thread. Offers only the unwritten rest of the in-flight buffer and
  // never starts another frame, so the owner can act at the next frame boundary
  // on a busy link. False only when the writer reports failure.
  bool FinishInFlight(const WriteFn& wr, const FrameEndFn& on_frame_end = nullptr);

  // Draining thread. Throws away everything queued and in flight without
  // counting it as dropped; the frames are counted in Discarded() instead.
  void Clear();

  // Draining thread. Throws away the in-flight buffer if it was begun (its
  // rest belongs to a descriptor that is gone), counting its unfinished
  // frames in Discarded(); the queue is kept.
  void AbandonBegunInFlight();

  // Draining thread. `frames` of those counted written never left the device
  // (a close threw its unsent output away): they move to Discarded(). At most
  // FramesWritten().
  void DiscardWritten(uint64_t frames);

  // Draining thread.
  bool InFlightActive() const { return in_flight_off_ < in_flight_size(); }
  // Some but not all of the in-flight buffer has been written: it is on the
  // line and must be finished before anything else is written.
  bool InFlightBegun() const { return in_flight_off_ > 0; }
  bool HasPending() const;

  // Any thread: queued bytes plus the unwritten rest of the in-flight buffer.
  std::size_t PendingBytes() const;

  // Any thread: the frames and bytes queued (in flight aside) and when the
  // frame at the front was queued, on now()'s clock (0 when none is).
  struct Queued {
    std::size_t frames = 0;
    std::size_t bytes = 0;
    int64_t oldest_us = 0;
  };
  Queued QueuedNow() const;

  // Any thread: frames queued plus frames of the in-flight buffer not yet
  // completely written.
  std::size_t PendingFrames() const;

  // Every frame given to Enqueue (a null one aside) is counted in exactly one
  // of these, in every snapshot Account() takes.
  struct Accounting {
    uint64_t dropped = 0;    // refused, evicted or aged out by the policy
    uint64_t discarded = 0;  // thrown away by Clear
    uint64_t written = 0;    // last byte taken by the writer, and not thrown away after
    uint64_t pending = 0;    // queued, or in the in-flight buffer and not yet written
  };
  // Any thread: one consistent snapshot of the four counts.
  Accounting Account() const;

  // Any thread. Each of the counts above on its own.
  std::size_t QueuedFrames() const;
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t Discarded() const { return discarded_.load(std::memory_order_relaxed); }
  // Frames whose last byte the writer has taken, less those DiscardWritten moved out.
  uint64_t FramesWritten() const { return frames_written_.load(std::memory_order_relaxed); }

  static int64_t SteadyNowUs();

 private:
  struct Entry {
    SharedFrame data;  // null: the frame is the len bytes at offset in inline_
    std::size_t offset;
    std::size_t len;
    int64_t enqueue_us;
    bool keyframe;  // spared by the age sweep
  };

  // mu_ held: makes room for a frame of `len` bytes as Enqueue (or, with
  // only_if_room, EnqueueIfRoom) does; false when it is not to be queued.
  bool Admit(std::size_t len, bool only_if_room, bool* queue_was_empty);
  // mu_ held: inline_ holds only the queued frames' bytes, offsets updated.
  void CompactInline();
  // mu_ held, the frame admitted: queues a copy of it in inline_.
  void AppendInline(std::span<const std::uint8_t> frame, int64_t enqueue_us, bool keyframe);
  // mu_ held: whether a frame of `bytes` fits under the bound without eviction.
  bool HasRoomFor(std::size_t bytes) const;
  // mu_ free: frames left the queue.
  void WakeRoomWaiters();
  // mu_ held, no active in-flight buffer, queue not empty.
  void PromoteToInFlight();
  // Draining thread, mu_ free, just after a promotion: joins the frames a
  // batch promotion took into batch_ and lets go of them.
  void JoinTaken();
  // Draining thread: the in-flight buffer is no longer a batch.
  void ReleaseBatch();
  // Draining thread: how many more in-flight frames the offset has now
  // passed entirely.
  std::size_t AdvanceCompletedFrames();
  // Draining thread, mu_ held: counts them written and publishes the rest.
  void PublishCompletedFrames(std::size_t completed);
  // Draining thread, mu_ held: counts the in-flight buffer's unfinished frames
  // as discarded and stops publishing them; ReleaseInFlight (mu_ free) then
  // lets go of the buffer.
  void DiscardInFlightCounts();
  void ReleaseInFlight();
  // mu_ held. Removes frames older than max_age under StaleEviction.
  void SweepStale();
  // Draining thread, mu_ free. Offers the unwritten rest of the active in-flight
  // buffer once and releases the buffer when it is complete.
  bool WriteInFlight(const WriteFn& wr, const FrameEndFn& on_frame_end);
  std::size_t in_flight_size() const {
    return in_flight_is_batch_ ? batch_.size() : in_flight_ ? in_flight_->size() : 0;
  }
  const std::uint8_t* in_flight_data() const {
    return in_flight_is_batch_ ? batch_.data() : in_flight_->data();
  }

  mutable std::mutex mu_;
  // Immutable after construction; read without a lock.
  const WritePolicy policy_;
  const NowFn now_;
  // Shared between producers and the drainer. Guarded by mu_.
  std::deque<Entry> queue_;    // guarded by mu_; oldest at the front
  std::size_t queue_bytes_ = 0;  // guarded by mu_; sum of queue_ frame lengths
  // Guarded by mu_: the bytes of queue_'s copied-in frames, and of frames
  // given way since the last promotion or compaction.
  std::vector<std::uint8_t> inline_;
  // WaitForRoom's: signalled whenever frames leave queue_, if anyone waits.
  // The count is changed under mu_, so a change of the queue made under mu_
  // and a look at the count after it never miss a waiter.
  std::condition_variable room_cv_;
  std::atomic<int> room_waiters_{0};
  // Draining thread only; read and written without a lock. The in-flight
  // buffer is a lone frame (in_flight_) or a joined batch (batch_, whose
  // frames a promotion moves to taken_ and taken_inline_ until JoinTaken
  // joins them). The promotion swaps taken_inline_ with inline_, under mu_.
  SharedFrame in_flight_;
  std::vector<std::uint8_t> batch_;
  std::deque<Entry> taken_;
  std::vector<std::uint8_t> taken_inline_;
  bool in_flight_is_batch_ = false;
  std::size_t in_flight_off_ = 0;  // bytes of in_flight_ already written
  // Where each frame of the in-flight buffer ends (one entry unless a batch
  // was joined), and how many of them the offset has passed. Capacity is kept
  // between buffers so the steady state allocates nothing.
  std::vector<std::size_t> in_flight_ends_;
  std::size_t in_flight_done_ = 0;
  // Relaxed copy of the in-flight rest for PendingBytes() on other threads;
  // written by the drainer, under mu_ whenever a promotion moves bytes out of
  // queue_bytes_ so that a reader under mu_ never counts them twice.
  std::atomic<std::size_t> in_flight_rest_bytes_{0};
  std::atomic<std::size_t> in_flight_rest_frames_{0};  // changed only under mu_
  // Relaxed: increased under mu_, read by anyone without it. Never reset.
  std::atomic<uint64_t> dropped_{0};
  // Relaxed; changed only under mu_ (by the drainer), together with the
  // pending counts they take frames from (or, by DiscardWritten, with each
  // other). Never reset.
  std::atomic<uint64_t> discarded_{0};
  std::atomic<uint64_t> frames_written_{0};
};

}  // namespace zentha_schema::transport
