// An Endpoint over one byte-stream descriptor (serial device, socket, pipe):
// an I/O thread reads and decodes inbound frames, writes queued outbound
// frames without ever interleaving two of them, and sheds or degrades bulk
// traffic when the peer stops reading.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zentha_schema/transport/endpoint.h"
#include "zentha_schema/transport/framed_outbox.h"
#include "zentha_schema/transport/receive_tap.h"
#include "zentha_schema/transport/stream_policy.h"
#include "zentha_schema/transport/wake_fd.h"
#include "zentha_schema/transport/write_policy.h"

namespace zentha_schema::transport {

// Opens the link; returns a descriptor, or a negative value on failure.
using FdFactory = std::function<int()>;
// Closes a descriptor once the output it accepted has left, or after at most
// timeout_ns; returns how many bytes of that output it threw away.
using DrainAndCloseFn = std::function<std::size_t(int fd, int64_t timeout_ns)>;

class FramedFdEndpoint : public Endpoint {
 public:
  static constexpr int64_t kDefaultStallNs = 3'000'000'000;
  static constexpr int64_t kDefaultDegradeHoldNs = 5'000'000'000;
  // An unterminated run of inbound bytes longer than this is discarded up to
  // the next delimiter. Far above any frame a peer sends on purpose, so only a
  // babbling or misconfigured peer hits it, and memory stays bounded.
  static constexpr std::size_t kMaxUnterminatedBytes = 1 << 20;
  // The longest frame, in stuffed bytes before its delimiter, that every
  // receiver built on this library accepts: a run no longer than
  // kMaxUnterminatedBytes is never discarded, however the reads split it (a
  // longer one may be, depending on where a read ends). Send drops longer frames.
  static constexpr std::size_t kMaxFrameLineBytes = kMaxUnterminatedBytes;
  // How far back from the end of what the descriptor accepted the endpoint
  // remembers where frames ended, so that a close which throws unsent output
  // away can tell whose bytes those were. Larger than any tty or USB gadget
  // output buffer (a UART's holds a page, the gadget serial driver's 8 KiB):
  // a close cannot throw more away than the device held.
  static constexpr uint64_t kTrackedLineBytes = 64 * 1024;
  // With SetWriteCoalescing(kCoalesceBytes, kCoalesceHoldNs), output is
  // gathered into fewer, larger writes, each of which costs the system call
  // and the device's per-transfer overhead once: on a link that wrote within
  // the last kCoalesceHoldNs, frames wait until kCoalesceBytes are queued or
  // the oldest of them has waited kCoalesceHoldNs. A frame on a link that has
  // been quiet for longer goes out at once.
  static constexpr std::size_t kCoalesceBytes = 4096;
  static constexpr int64_t kCoalesceHoldNs = 100'000;

  // Fixed link: takes ownership of fd in every case; never reopened.
  explicit FramedFdEndpoint(int fd, WritePolicy policy, int64_t stall_ns = kDefaultStallNs,
                            int64_t degrade_hold_ns = kDefaultDegradeHoldNs);
  // Reopenable link: calls factory once now, on this thread; a failed first
  // open leaves the link down until the started I/O thread retries. A
  // non-empty diagnostic_name names the link in the diagnostic lines its
  // threads report, worded for a program's users (see diagnostics.h).
  explicit FramedFdEndpoint(FdFactory factory, WritePolicy policy, int64_t reopen_backoff_ns,
                            int64_t stall_ns = kDefaultStallNs,
                            int64_t degrade_hold_ns = kDefaultDegradeHoldNs,
                            std::string diagnostic_name = {});
  FramedFdEndpoint(const FramedFdEndpoint&) = delete;
  FramedFdEndpoint& operator=(const FramedFdEndpoint&) = delete;
  ~FramedFdEndpoint() override;

  // Called with every frame one read completed, in arrival order, on the
  // endpoint's own thread with none of its locks held; takes what it keeps by
  // moving it out of the batch. A queue can then take a whole read under one
  // lock and wake its consumer once. Must not throw.
  using InboundBatchFn = std::function<void(std::vector<wire::Message>& batch, Endpoint*)>;

  // Refused (no effect) while an I/O thread from an earlier Start has not
  // been joined by Stop, including one that ended by itself.
  void Start(InboundFn on_inbound, ClosedFn on_closed) override;
  // Start, with inbound messages delivered a read at a time.
  void StartBatched(InboundBatchFn on_inbound_batch, ClosedFn on_closed);
  // Before Start: also tells `tap` every segment received, good or corrupt,
  // with its line bytes, ahead of the frames' delivery. Null: none.
  void SetReceiveTap(ReceiveTap* tap) { receive_tap_ = tap; }
  // A frame longer than kMaxFrameLineBytes is not queued: it is counted in
  // dropped() and reported with a diagnostic line.
  void Send(const wire::Message& msg) override;
  // Send, except that a frame its outbox has no room for now is not queued
  // (see FramedOutbox::EnqueueIfRoom): false then, with nothing given way and
  // nothing counted. True otherwise, whatever became of the frame.
  bool SendIfRoom(const wire::Message& msg);
  // Send (or SendIfRoom) of msg as the frame `line`, its line bytes with the
  // delimiter, which are copied; msg.framed is not read. Short frames are
  // copied into the outbox's own buffer, allocating nothing (see
  // FramedOutbox::EnqueueCopy).
  bool SendLine(const wire::Message& msg, std::span<const uint8_t> line, bool only_if_room);
  // SendLine of msg as each frame of `lines`, the i-th ending at ends[i]
  // (none empty; the same fields for all but the frame's bytes): short frames on their
  // way to a joining outbox are queued under one lock, as a batch.
  void SendLines(const wire::Message& msg, std::span<const uint8_t> lines,
                 std::span<const std::size_t> ends);
  // Any thread. Waits up to timeout_ms (negative: no limit) until the outbox
  // that takes `bulk` messages has room for a frame of `line_bytes`; true
  // when it has.
  bool WaitForRoom(bool bulk, std::size_t line_bytes, int timeout_ms);
  void Stop() override;
  // Stop, except that what the device accepted but has not sent yet gets up
  // to timeout_ns to leave before the device is closed by drain_and_close
  // (empty: CloseFdAfterDrain). Frames that ended in the bytes the close
  // threw away move from frames_written() to discarded(); returns how many.
  uint64_t StopLettingOutputDrain(int64_t timeout_ns,
                                  const DrainAndCloseFn& drain_and_close = nullptr);
  // Between Stop and Start: throws away every frame queued or partly written,
  // counting them in discarded(); returns how many.
  uint64_t DiscardPending();
  // Before Start and the first Send: gather output, holding frames behind a
  // recent write until `bytes` are queued or the oldest has waited hold_ns.
  // hold_ns 0 (the default) writes every frame as soon as the descriptor
  // takes it.
  void SetWriteCoalescing(std::size_t bytes, int64_t hold_ns);
  // Any thread: frames queued now are written without being held back,
  // until a pump finds nothing left to write. For a flush waiting on them.
  void RequestPromptWrite();
  void SetStreamPolicy(std::shared_ptr<const StreamPolicy> policy) override;
  void RequestBulkFlush() override;
  void RequestVideoDegrade() override;
  bool Stalled() const override;

  // Any thread: snapshots for monitoring.
  bool link_up() const { return link_up_unlocked(); }
  uint64_t door_dropped() const { return door_dropped_.load(std::memory_order_relaxed); }
  uint64_t degrade_dropped() const { return degrade_dropped_.load(std::memory_order_relaxed); }
  bool video_degraded() const {
    return degrade_hold_until_ns_.load(std::memory_order_relaxed) != 0;
  }
  // Both outboxes: queued bytes plus unwritten rest of in-flight frames.
  std::size_t pending_bytes() const { return outbox_pending(); }
  // Inbound segments that failed to decode, and overlong runs discarded.
  uint64_t corrupt_segments() const { return corrupt_segments_.load(std::memory_order_relaxed); }
  // Frames Send found too large for any receiver, and both outboxes' frames
  // that their policies refused, evicted or aged out.
  uint64_t dropped() const {
    return too_large_dropped_.load(std::memory_order_relaxed) + ctrl_outbox_.Dropped() +
           outbox_.Dropped();
  }
  // Both outboxes: frames thrown away unwritten because the link died or was
  // reopened, by a bulk flush or by DiscardPending, and written frames whose
  // bytes a close threw away unsent.
  uint64_t discarded() const { return ctrl_outbox_.Discarded() + outbox_.Discarded(); }
  // Frames whose last byte the descriptor accepted, less those whose bytes a
  // close threw away unsent.
  uint64_t frames_written() const {
    return ctrl_outbox_.FramesWritten() + outbox_.FramesWritten();
  }
  // Frames queued or partly written.
  std::size_t pending_frames() const {
    return ctrl_outbox_.PendingFrames() + outbox_.PendingFrames();
  }
  // Both outboxes' counts, each taken as one consistent snapshot: a frame
  // never shows in two of them, nor in none. Frames too large to send count
  // as dropped; they never move.
  FramedOutbox::Accounting outbound_accounting() const {
    const uint64_t too_large = too_large_dropped_.load(std::memory_order_relaxed);
    const FramedOutbox::Accounting ctrl = ctrl_outbox_.Account();
    const FramedOutbox::Accounting data = outbox_.Account();
    return {too_large + ctrl.dropped + data.dropped, ctrl.discarded + data.discarded,
            ctrl.written + data.written, ctrl.pending + data.pending};
  }
  // Bytes the descriptor accepted, frames and delimiters alike.
  uint64_t bytes_written() const { return accepted_total(); }
  // Bytes read from the link.
  uint64_t bytes_read() const { return bytes_read_.load(std::memory_order_relaxed); }
  // Descriptors the factory gave and the endpoint adopted, the first included.
  uint64_t opens() const { return opens_.load(std::memory_order_relaxed); }
  // The name the endpoint's diagnostic lines begin with; empty when none.
  const std::string& diagnostic_name() const { return diagnostic_name_; }

 protected:
  virtual void Tick(int64_t now_ns);
  // On the I/O thread, before its first pass and after its last.
  virtual void OnLoopStart(int64_t /*now_ns*/) {}
  virtual void OnLoopEnd() {}
  // One more descriptor the I/O thread polls for reading, so that it ticks
  // as soon as it is readable (Tick must then take what it reports, or the
  // loop spins); -1 for none. Asked on every pass.
  virtual int ExtraPollFd() const { return -1; }
  // I/O thread only, in Tick: whether this pass's poll found ExtraPollFd
  // readable. Reading it only then spares a failing read on almost every pass.
  bool ExtraPollFdReady() const { return extra_poll_fd_ready_; }
  // Just before a descriptor from the factory is closed, on whichever thread
  // closes it: the I/O thread, or Stop's after the join.
  virtual void BeforeClose(int /*fd*/) {}
  // What Start does before it creates the I/O thread, and one pass of that
  // thread's loop (poll, pump, read, tick); RunOnePass returns true when the
  // loop must end. Together they let a subclass drive the endpoint on its own
  // thread, without the I/O thread ever existing.
  void PrepareToRun(InboundFn on_inbound, ClosedFn on_closed);
  void PrepareToRun(InboundBatchFn on_inbound_batch, ClosedFn on_closed);
  bool RunOnePass(int poll_timeout_ms);
  void MarkLinkDead();
  bool Reopen();

  bool link_up_unlocked() const { return fd_.load(std::memory_order_relaxed) >= 0; }
  // errno of the factory's last failed call; 0 after a successful one.
  int last_open_error() const { return last_open_error_; }
  uint64_t accepted_total() const { return accepted_total_.load(std::memory_order_relaxed); }
  std::size_t outbox_pending() const {
    return ctrl_outbox_.PendingBytes() + outbox_.PendingBytes();
  }

  // Set at construction; called only by the I/O thread afterwards.
  FdFactory factory_;

 private:
  template <typename Close>
  void StopAndClose(Close close_fd);
  void Loop();
  void Pump();
  // I/O thread: the monotonic time until which output waits for more frames
  // to join it, or 0 when what is pending is written now.
  int64_t HoldOutputUntil(int64_t now_ns) const;
  bool ReadInbound(int fd);
  // Factory links: opens a new descriptor and adopts it; false when none.
  bool OpenLink();
  // The descriptor was closed under the endpoint (poll says POLLNVAL): drops
  // it without closing. True when the loop must end (a fixed link).
  bool ForgetInvalidLink();
  void AdoptFd(int fd);
  void Wake() { wake_.Signal(); }
  // Send's body; false only when only_if_room found no room. A non-empty
  // `line` is the frame's bytes, copied in place of msg.framed.
  bool SendTo(const wire::Message& msg, bool only_if_room, std::span<const uint8_t> line);
  void ReportClosedOnce();
  void UpdateStallState(int64_t accepted);
  const StreamRule* RuleFor(uint32_t stream_id) const;
  void DiscardOverlongRun();
  // Hands the read's segments (in `line`) to receive_tap_, if any, and forgets them.
  void TellReceiveTap(std::span<const uint8_t> line, int64_t rx_ns);
  void ResetReceiveBuffer();
  // A frame of the control (data: false) or data outbox ended `bytes_after`
  // bytes before the end of what the device has taken so far, `accepted` of
  // it in the current pump.
  void RecordFrameEnd(bool data, int64_t accepted, std::size_t bytes_after);
  // The close threw away the last `bytes` the descriptor accepted: the frames
  // that ended among them were never written. Returns how many.
  uint64_t DiscardFramesEndingInLast(std::size_t bytes);

  // Written by the I/O thread while it runs, and by the constructor and Stop
  // (after the join) otherwise. Atomic (relaxed) only so that link_up() may be
  // read from any thread.
  std::atomic<int> fd_{-1};
  // Control frames (non-bulk messages) and data frames (bulk). Any thread
  // enqueues; the I/O thread drains. Each outbox has its own mutex.
  FramedOutbox ctrl_outbox_;
  FramedOutbox outbox_;
  // Shared, relaxed: set by RequestBulkFlush from any thread, cleared by Pump.
  std::atomic<bool> bulk_flush_{false};
  // Shared, relaxed: set by RequestPromptWrite from any thread, cleared by
  // Pump once nothing is pending.
  std::atomic<bool> prompt_write_{false};
  // Set before Start and the first Send (SetWriteCoalescing); read without a
  // lock by senders and the I/O thread.
  std::size_t coalesce_bytes_ = kCoalesceBytes;
  int64_t coalesce_hold_ns_ = 0;
  // I/O thread only: monotonic time of the last pump the descriptor took
  // bytes in; 0 before the first.
  int64_t last_write_ns_ = 0;
  // Shared, relaxed: written by the I/O thread, read by Send and Stalled.
  std::atomic<bool> link_stalled_{false};
  // Shared, relaxed counters, cumulative since construction.
  std::atomic<uint64_t> door_dropped_{0};
  std::atomic<uint64_t> too_large_dropped_{0};
  std::atomic<uint64_t> accepted_total_{0};
  // Written by the I/O thread only (opens_ also by the constructor and Start).
  std::atomic<uint64_t> corrupt_segments_{0};
  std::atomic<uint64_t> bytes_read_{0};
  std::atomic<uint64_t> opens_{0};
  // Shared, relaxed: deadline of the keyframes-only gate, 0 when off.
  std::atomic<int64_t> degrade_hold_until_ns_{0};
  std::atomic<uint64_t> degrade_dropped_{0};
  // I/O thread only.
  uint64_t evictions_seen_ = 0;
  int64_t last_progress_ns_ = 0;
  const int64_t stall_ns_;
  const int64_t degrade_hold_ns_;
  // Sender's thread only (Send calls never overlap).
  std::shared_ptr<const StreamPolicy> policy_;
  std::unordered_map<uint32_t, int64_t> decim_last_us_;
  // Set at construction.
  const std::string diagnostic_name_;
  // I/O thread only (and the thread calling the constructor or Start, before
  // the I/O thread exists).
  int last_open_error_ = 0;
  int64_t reopen_backoff_ns_ = 0;
  int64_t next_reopen_ns_ = 0;
  int64_t opened_at_ns_ = 0;             // when the factory last gave a descriptor
  bool lead_delimiter_pending_ = false;  // a new factory descriptor gets a 0 first
  bool extra_poll_fd_ready_ = false;     // the latest poll's verdict on ExtraPollFd
  bool fd_is_socket_ = false;            // fd_ is written with send, not write
  std::vector<uint8_t> rx_buf_;  // unterminated bytes carried to the next read
  bool rx_discarding_ = false;   // dropping bytes up to the next delimiter
  std::vector<wire::Message> rx_messages_;  // one read's frames; kept for its capacity
  std::vector<ReceivedSegment> rx_segments_;  // one read's segments, for receive_tap_ only
  // Where frames written to the current descriptor ended (in bytes_written()
  // terms), oldest first, and whether each came from the data outbox; only
  // those ending within kTrackedLineBytes of the newest are kept. Emptied
  // whenever the descriptor is closed; read by Stop after the join.
  struct FrameEnd {
    uint64_t line_end;
    bool data;
  };
  std::deque<FrameEnd> recent_frame_ends_;
  // Opened by Start and closed by Stop while no I/O thread runs; signalled by any thread.
  WakeFd wake_;
  // Owned by the thread that calls Start, Stop and the destructor.
  std::thread thread_;
  // seq_cst: written by Start and Stop, read by Loop.
  std::atomic<bool> stop_{false};
  // Written by Start before the thread exists; read only by the I/O thread.
  InboundBatchFn on_inbound_batch_;
  ClosedFn on_closed_;
  ReceiveTap* receive_tap_ = nullptr;  // as on_inbound_batch_; outlives the I/O thread
  // I/O thread only; never reset.
  bool closed_reported_ = false;
};

}  // namespace zentha_schema::transport
