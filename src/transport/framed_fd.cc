#include "zentha_schema/transport/framed_fd.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "zentha_schema/transport/diagnostics.h"
#include "zentha_schema/transport/framing.h"
#include "zentha_schema/transport/link.h"
#include "zentha_schema/wire/time.h"

namespace zentha_schema::transport {
namespace {

// Poll timeout: the longest an idle loop goes without pumping and ticking.
constexpr int kTickMs = 200;
constexpr std::size_t kReadChunkBytes = 4096;
// How late the kernel may end a timed poll; its default, 50 us, is half the
// coalescing hold.
constexpr unsigned long kTimerSlackNs = 5'000;

// Control frames are small and latency-sensitive: the whole backlog goes out
// in one write, and the oldest give way when 512 are waiting.
WritePolicy ControlPolicy() {
  WritePolicy policy = WritePolicy::drop_oldest(512);
  policy.drain = WritePolicy::DrainMode::BatchAll;
  return policy;
}

// Delivers a batch as the per-message contract does; no callback, no delivery.
FramedFdEndpoint::InboundBatchFn OneByOne(Endpoint::InboundFn on_inbound) {
  if (!on_inbound) return nullptr;
  return [on_inbound = std::move(on_inbound)](std::vector<wire::Message>& batch, Endpoint* ep) {
    for (wire::Message& msg : batch) on_inbound(std::move(msg), ep);
  };
}

}  // namespace

FramedFdEndpoint::FramedFdEndpoint(int fd, WritePolicy policy, int64_t stall_ns,
                                   int64_t degrade_hold_ns)
    : ctrl_outbox_(ControlPolicy(), &FramedOutbox::SteadyNowUs),
      outbox_(policy, &FramedOutbox::SteadyNowUs),
      stall_ns_(stall_ns),
      degrade_hold_ns_(degrade_hold_ns) {
  AdoptFd(fd);
}

FramedFdEndpoint::FramedFdEndpoint(FdFactory factory, WritePolicy policy,
                                   int64_t reopen_backoff_ns, int64_t stall_ns,
                                   int64_t degrade_hold_ns, std::string diagnostic_name)
    : factory_(std::move(factory)),
      ctrl_outbox_(ControlPolicy(), &FramedOutbox::SteadyNowUs),
      outbox_(policy, &FramedOutbox::SteadyNowUs),
      stall_ns_(stall_ns),
      degrade_hold_ns_(degrade_hold_ns),
      diagnostic_name_(std::move(diagnostic_name)),
      reopen_backoff_ns_(reopen_backoff_ns) {
  if (factory_) OpenLink();
}

FramedFdEndpoint::~FramedFdEndpoint() { Stop(); }

void FramedFdEndpoint::Start(InboundFn on_inbound, ClosedFn on_closed) {
  StartBatched(OneByOne(std::move(on_inbound)), std::move(on_closed));
}

void FramedFdEndpoint::StartBatched(InboundBatchFn on_inbound_batch, ClosedFn on_closed) {
  if (thread_.joinable()) return;
  PrepareToRun(std::move(on_inbound_batch), std::move(on_closed));
  thread_ = std::thread(&FramedFdEndpoint::Loop, this);
}

void FramedFdEndpoint::PrepareToRun(InboundFn on_inbound, ClosedFn on_closed) {
  PrepareToRun(OneByOne(std::move(on_inbound)), std::move(on_closed));
}

void FramedFdEndpoint::PrepareToRun(InboundBatchFn on_inbound_batch, ClosedFn on_closed) {
  on_inbound_batch_ = std::move(on_inbound_batch);
  on_closed_ = std::move(on_closed);
  // A restart brings a device that exists back at once, as construction does,
  // so what is sent from now on is written to it rather than discarded by a
  // reopen the I/O thread would only try later.
  if (factory_ && !link_up_unlocked()) OpenLink();
  wake_.Open();
  stop_.store(false);
}

void FramedFdEndpoint::Stop() { StopAndClose(&CloseFd); }

uint64_t FramedFdEndpoint::StopLettingOutputDrain(int64_t timeout_ns,
                                                  const DrainAndCloseFn& drain_and_close) {
  uint64_t thrown_away = 0;
  StopAndClose([&](int fd) {
    const std::size_t bytes =
        drain_and_close ? drain_and_close(fd, timeout_ns) : CloseFdAfterDrain(fd, timeout_ns);
    thrown_away = DiscardFramesEndingInLast(bytes);
  });
  return thrown_away;
}

uint64_t FramedFdEndpoint::DiscardPending() {
  const uint64_t before = discarded();
  ctrl_outbox_.Clear();
  outbox_.Clear();
  return discarded() - before;
}

template <typename Close>
void FramedFdEndpoint::StopAndClose(Close close_fd) {
  stop_.store(true);
  Wake();
  if (thread_.joinable()) thread_.join();
  const int fd = fd_.load(std::memory_order_relaxed);
  if (fd >= 0) {
    BeforeClose(fd);
    close_fd(fd);
    fd_.store(-1, std::memory_order_relaxed);
  }
  recent_frame_ends_.clear();
  wake_.Close();
}

void FramedFdEndpoint::Loop() {
  SetCurrentThreadName("zs_ep_io");
  // Below the callers' threads: the link must not starve the application.
  setpriority(PRIO_PROCESS, 0, 5);
  prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
  {
    const DiagnosticSourceScope source(&diagnostic_name_);
    OnLoopStart(MonotonicNs());
  }
  while (!stop_.load()) {
    if (RunOnePass(kTickMs)) break;
  }
  OnLoopEnd();
}

bool FramedFdEndpoint::RunOnePass(int poll_timeout_ms) {
  const DiagnosticSourceScope source(&diagnostic_name_);
  const int fd = fd_.load(std::memory_order_relaxed);
  // The wake descriptor, the extra one (or a slot poll skips), the link's.
  pollfd fds[3] = {{wake_.poll_fd(), POLLIN, 0}, {ExtraPollFd(), POLLIN, 0}, {fd, POLLIN, 0}};
  nfds_t count = 2;
  int64_t wait_ns = poll_timeout_ms < 0 ? -1 : int64_t{poll_timeout_ms} * 1'000'000;
  if (fd >= 0) {
    const int64_t now_ns = MonotonicNs();
    const int64_t hold_until_ns = HoldOutputUntil(now_ns);
    if (hold_until_ns != 0) {
      // Room to write is no reason to wake while output waits for company.
      wait_ns = wait_ns < 0 ? hold_until_ns - now_ns : std::min(wait_ns, hold_until_ns - now_ns);
    } else if (lead_delimiter_pending_ || ctrl_outbox_.HasPending() || outbox_.HasPending()) {
      fds[2].events |= POLLOUT;
    }
    count = 3;
  }
  const timespec wait = {static_cast<time_t>(wait_ns / 1'000'000'000),
                         static_cast<long>(wait_ns % 1'000'000'000)};
  // Errors and interruptions leave revents at 0; the pass simply goes on.
  ppoll(fds, count, wait_ns < 0 ? nullptr : &wait, nullptr);

  if (fds[0].revents & POLLIN) wake_.Drain();
  extra_poll_fd_ready_ = fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  if (stop_.load()) return true;
  Pump();
  const bool still_polled = count == 3 && fd_.load(std::memory_order_relaxed) == fd;
  if (still_polled && (fds[2].revents & POLLNVAL)) {
    if (ForgetInvalidLink()) return true;
  } else if (still_polled && (fds[2].revents & (POLLIN | POLLERR | POLLHUP))) {
    if (ReadInbound(fd)) return true;
  }
  Tick(MonotonicNs());
  FlushSuppressedDiagnostics();
  return false;
}

int64_t FramedFdEndpoint::HoldOutputUntil(int64_t now_ns) const {
  if (coalesce_hold_ns_ <= 0 || now_ns - last_write_ns_ >= coalesce_hold_ns_) return 0;
  if (lead_delimiter_pending_ || bulk_flush_.load(std::memory_order_relaxed) ||
      prompt_write_.load(std::memory_order_relaxed)) {
    return 0;
  }
  // A begun write is finished as soon as the descriptor takes it.
  if (ctrl_outbox_.InFlightActive() || outbox_.InFlightActive()) return 0;
  const FramedOutbox::Queued ctrl = ctrl_outbox_.QueuedNow();
  const FramedOutbox::Queued data = outbox_.QueuedNow();
  if (ctrl.frames + data.frames == 0 || ctrl.bytes + data.bytes >= coalesce_bytes_) return 0;
  const int64_t oldest_us = ctrl.frames == 0   ? data.oldest_us
                            : data.frames == 0 ? ctrl.oldest_us
                                               : std::min(ctrl.oldest_us, data.oldest_us);
  const int64_t until_ns = oldest_us * 1000 + coalesce_hold_ns_;
  return until_ns > now_ns ? until_ns : 0;
}

void FramedFdEndpoint::Pump() {
  const int fd = fd_.load(std::memory_order_relaxed);
  if (fd < 0) return;
  const int64_t pump_ns = MonotonicNs();
  // A pass woken by a read, or by a send meanwhile, does not cut the hold short.
  if (HoldOutputUntil(pump_ns) != 0) return;

  int64_t accepted = 0;
  const FramedOutbox::WriteFn writer = [this, fd, &accepted](const uint8_t* data, std::size_t len) {
    const long n = WriteSome(fd, data, len, fd_is_socket_);
    if (n > 0) accepted += n;
    return n;
  };
  // Where each frame ends on the line: what the device took before this pump
  // plus what it took in it, less what the latest write took after the frame.
  const FramedOutbox::FrameEndFn ctrl_frame_end = [this, &accepted](std::size_t bytes_after) {
    RecordFrameEnd(/*data=*/false, accepted, bytes_after);
  };
  const FramedOutbox::FrameEndFn data_frame_end = [this, &accepted](std::size_t bytes_after) {
    RecordFrameEnd(/*data=*/true, accepted, bytes_after);
  };
  // What the device took before the link failed was still written.
  const auto link_died = [this, &accepted] {
    accepted_total_.fetch_add(static_cast<uint64_t>(accepted), std::memory_order_relaxed);
    MarkLinkDead();
  };

  // A newly opened device may have left half a frame on the host's side; one
  // delimiter ends it there, so it cannot swallow the first frame written now.
  if (lead_delimiter_pending_) {
    static constexpr uint8_t kDelimiter = 0;
    const long n = writer(&kDelimiter, 1);
    if (n < 0) {
      link_died();
      return;
    }
    if (n == 0) {
      UpdateStallState(accepted);
      return;
    }
    lead_delimiter_pending_ = false;
  }

  // A flush waits for the data frame on the line to finish, but no further
  // data frame may start first: on a link that stays busy there would never be
  // a pump that begins at a frame boundary. A frame taken up for writing but
  // with none of its bytes on the line yet goes with the rest.
  bool flush_waiting = false;
  if (bulk_flush_.load(std::memory_order_relaxed)) {
    if (outbox_.InFlightBegun() && !outbox_.FinishInFlight(writer, data_frame_end)) {
      link_died();
      return;
    }
    flush_waiting = outbox_.InFlightBegun();
    if (!flush_waiting) {
      outbox_.Clear();
      bulk_flush_.store(false, std::memory_order_relaxed);
    }
  }

  constexpr int kMaxFramesPerPump = 64;
  for (int step = 0; !flush_waiting && step < kMaxFramesPerPump; ++step) {
    // A begun frame is always finished first, so frames never interleave on
    // the line; between frames, control goes before data.
    FramedOutbox& box = outbox_.InFlightActive() ? outbox_
                        : ctrl_outbox_.HasPending() ? ctrl_outbox_
                                                    : outbox_;
    if (!box.Drain(writer, &box == &outbox_ ? data_frame_end : ctrl_frame_end)) {
      link_died();
      return;
    }
    if (box.InFlightActive()) break;  // the descriptor is full
    if (!ctrl_outbox_.HasPending() && !outbox_.HasPending()) {
      prompt_write_.store(false, std::memory_order_relaxed);
      break;
    }
  }
  if (accepted > 0) last_write_ns_ = pump_ns;
  UpdateStallState(accepted);
}

bool FramedFdEndpoint::ReadInbound(int fd) {
  uint8_t chunk[kReadChunkBytes];
  const long n = ReadSome(fd, chunk, sizeof chunk);
  if (n == 0) return false;
  if (n < 0) {
    const bool fixed_link = !factory_;
    MarkLinkDead();
    return fixed_link;
  }
  // One reading per read: every frame this read completes shares it.
  const int64_t rx_ns = WallClockNs();

  bytes_read_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  const uint8_t* bytes = chunk;
  std::size_t len = static_cast<std::size_t>(n);
  if (rx_discarding_) {
    const void* zero = std::memchr(bytes, 0, len);
    if (zero == nullptr) return false;
    const std::size_t skipped = static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - bytes);
    bytes += skipped + 1;
    len -= skipped + 1;
    rx_discarding_ = false;
  }
  uint64_t corrupt = 0;
  std::vector<ReceivedSegment>* const segments = receive_tap_ != nullptr ? &rx_segments_ : nullptr;
  if (rx_buf_.empty()) {
    // Nothing carried over: decode straight from the read, keep only its tail.
    const std::size_t consumed = ExtractFramesFrom({bytes, len}, &rx_messages_, &corrupt, segments);
    TellReceiveTap({bytes, len}, rx_ns);
    rx_buf_.assign(bytes + consumed, bytes + len);
  } else if (std::memchr(bytes, 0, len) != nullptr) {
    rx_buf_.insert(rx_buf_.end(), bytes, bytes + len);
    const std::size_t consumed = ExtractFramesFrom(rx_buf_, &rx_messages_, &corrupt, segments);
    TellReceiveTap(rx_buf_, rx_ns);
    rx_buf_.erase(rx_buf_.begin(), rx_buf_.begin() + static_cast<std::ptrdiff_t>(consumed));
  } else {
    // Nothing new can complete a frame; skip rescanning the buffer.
    rx_buf_.insert(rx_buf_.end(), bytes, bytes + len);
  }
  if (corrupt > 0) corrupt_segments_.fetch_add(corrupt, std::memory_order_relaxed);
  if (rx_buf_.size() > kMaxUnterminatedBytes) DiscardOverlongRun();
  if (!rx_messages_.empty()) {
    for (wire::Message& msg : rx_messages_) msg.rx_ns = rx_ns;
    if (on_inbound_batch_) on_inbound_batch_(rx_messages_, this);
    rx_messages_.clear();
  }
  return false;
}

void FramedFdEndpoint::RecordFrameEnd(bool data, int64_t accepted, std::size_t bytes_after) {
  const uint64_t line_end = accepted_total() + static_cast<uint64_t>(accepted) - bytes_after;
  recent_frame_ends_.push_back({line_end, data});
  while (recent_frame_ends_.front().line_end + kTrackedLineBytes < line_end) {
    recent_frame_ends_.pop_front();
  }
}

uint64_t FramedFdEndpoint::DiscardFramesEndingInLast(std::size_t bytes) {
  const uint64_t accepted = accepted_total();
  const uint64_t kept_end = accepted - std::min<uint64_t>(bytes, accepted);
  uint64_t ctrl = 0;
  uint64_t data = 0;
  for (auto it = recent_frame_ends_.rbegin();
       it != recent_frame_ends_.rend() && it->line_end > kept_end; ++it) {
    ++(it->data ? data : ctrl);
  }
  ctrl_outbox_.DiscardWritten(ctrl);
  outbox_.DiscardWritten(data);
  return ctrl + data;
}

void FramedFdEndpoint::TellReceiveTap(std::span<const uint8_t> line, int64_t rx_ns) {
  if (receive_tap_ == nullptr || rx_segments_.empty()) return;
  receive_tap_->OnSegments(line, rx_segments_, rx_messages_, rx_ns);
  rx_segments_.clear();
}

void FramedFdEndpoint::DiscardOverlongRun() {
  corrupt_segments_.fetch_add(1, std::memory_order_relaxed);
  if (receive_tap_ != nullptr) receive_tap_->OnOverlongRun(rx_buf_.size(), WallClockNs());
  Diagnose(DiagnosticKind::kReceiveOverflow, [&](std::ostream& line) {
    if (PlainDiagnosticWording()) {
      line << "received " << rx_buf_.size()
           << " bytes without a frame delimiter, more than any frame; discarding them up to "
              "the next delimiter";
    } else {
      line << "receive overflow (" << rx_buf_.size()
           << " bytes without a frame delimiter) — discarding up to the next delimiter";
    }
  });
  std::vector<uint8_t>().swap(rx_buf_);  // give the memory back, not just the size
  rx_discarding_ = true;
}

// A partly received frame, or a run being discarded, belongs to the old link.
void FramedFdEndpoint::ResetReceiveBuffer() {
  rx_buf_.clear();
  rx_discarding_ = false;
}

void FramedFdEndpoint::MarkLinkDead() {
  const bool fixed_link = !factory_;
  const int fd = fd_.load(std::memory_order_relaxed);
  if (fd >= 0) {
    BeforeClose(fd);
    CloseFd(fd);
    fd_.store(-1, std::memory_order_relaxed);
  }
  recent_frame_ends_.clear();
  ctrl_outbox_.Clear();
  outbox_.Clear();
  ResetReceiveBuffer();
  lead_delimiter_pending_ = false;
  // A link that dies as soon as it is opened (a server that accepts and
  // closes) would otherwise be reopened at loop speed.
  const int64_t now_ns = MonotonicNs();
  next_reopen_ns_ =
      now_ns - opened_at_ns_ < reopen_backoff_ns_ ? now_ns + reopen_backoff_ns_ : 0;
  link_stalled_.store(false, std::memory_order_relaxed);
  degrade_hold_until_ns_.store(0, std::memory_order_relaxed);
  evictions_seen_ = outbox_.Dropped();
  if (fixed_link) ReportClosedOnce();
  last_progress_ns_ = 0;
}

void FramedFdEndpoint::ReportClosedOnce() {
  if (closed_reported_) return;
  closed_reported_ = true;
  if (on_closed_) on_closed_(this);
}

bool FramedFdEndpoint::Reopen() {
  if (!factory_) return false;
  return OpenLink();
}

bool FramedFdEndpoint::OpenLink() {
  const int fd = factory_();
  last_open_error_ = fd < 0 ? errno : 0;
  if (fd < 0) return false;
  AdoptFd(fd);
  if (!link_up_unlocked()) return false;
  ResetReceiveBuffer();
  // A frame begun on the old descriptor (the link was stopped mid-frame)
  // cannot be finished on this one: its rest would reach the host as garbage.
  ctrl_outbox_.AbandonBegunInFlight();
  outbox_.AbandonBegunInFlight();
  lead_delimiter_pending_ = true;
  opened_at_ns_ = MonotonicNs();
  opens_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool FramedFdEndpoint::ForgetInvalidLink() {
  // The number is no longer ours: closing it could close whatever the process
  // opened under it since.
  fd_.store(-1, std::memory_order_relaxed);
  const bool fixed_link = !factory_;
  MarkLinkDead();
  return fixed_link;
}

void FramedFdEndpoint::Tick(int64_t now_ns) {
  if (link_up_unlocked() || !factory_ || now_ns < next_reopen_ns_) return;
  if (!Reopen()) next_reopen_ns_ = now_ns + reopen_backoff_ns_;
}

void FramedFdEndpoint::AdoptFd(int fd) {
  if (fd >= 0 && SetNonblocking(fd)) {
    fd_is_socket_ = IsSocket(fd);
    fd_.store(fd, std::memory_order_relaxed);
    return;
  }
  if (fd >= 0) {
    last_open_error_ = errno;
    BeforeClose(fd);
    CloseFd(fd);
  }
  fd_.store(-1, std::memory_order_relaxed);
}

void FramedFdEndpoint::Send(const wire::Message& msg) { SendTo(msg, /*only_if_room=*/false, {}); }

bool FramedFdEndpoint::SendIfRoom(const wire::Message& msg) {
  return SendTo(msg, /*only_if_room=*/true, {});
}

bool FramedFdEndpoint::SendLine(const wire::Message& msg, std::span<const uint8_t> line,
                                bool only_if_room) {
  return SendTo(msg, only_if_room, line);
}

void FramedFdEndpoint::SendLines(const wire::Message& msg, std::span<const uint8_t> lines,
                                 std::span<const std::size_t> ends) {
  FramedOutbox& box = msg.bulk ? outbox_ : ctrl_outbox_;
  const bool stalled = link_stalled_.load(std::memory_order_relaxed);
  // What a frame may meet on its way in (a door, a gate, a stream rule, a
  // length only its own copy takes) is met frame by frame.
  bool one_by_one = stalled || !box.CopiesInline() || RuleFor(msg.stream_id) != nullptr ||
                    (msg.bulk && degrade_hold_until_ns_.load(std::memory_order_relaxed) != 0);
  for (std::size_t i = 0, start = 0; !one_by_one && i < ends.size(); start = ends[i++]) {
    one_by_one = ends[i] - start > FramedOutbox::kInlineFrameBytes;
  }
  if (one_by_one) {
    for (std::size_t i = 0, start = 0; i < ends.size(); start = ends[i++]) {
      SendTo(msg, /*only_if_room=*/false, lines.subspan(start, ends[i] - start));
    }
    return;
  }
  bool queue_was_empty = false;
  std::size_t bytes_before = 0;
  std::size_t bytes_after = 0;
  box.EnqueueCopies(lines, ends, msg.keyframe, &queue_was_empty, &bytes_before, &bytes_after);
  // As SendTo: woken once for the batch, and once more if it made the queue
  // long enough to write without holding.
  const bool filled = bytes_before < coalesce_bytes_ && bytes_after >= coalesce_bytes_;
  if (queue_was_empty || filled) Wake();
}

bool FramedFdEndpoint::WaitForRoom(bool bulk, std::size_t line_bytes, int timeout_ms) {
  return (bulk ? outbox_ : ctrl_outbox_).WaitForRoom(line_bytes, timeout_ms);
}

bool FramedFdEndpoint::SendTo(const wire::Message& msg, bool only_if_room,
                              std::span<const uint8_t> given_line) {
  const DiagnosticSourceScope source(&diagnostic_name_);
  const bool stalled = link_stalled_.load(std::memory_order_relaxed);
  if (stalled && (msg.bulk || msg.decimatable)) {
    door_dropped_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (!stalled && msg.bulk && !msg.no_degrade) {
    int64_t hold = degrade_hold_until_ns_.load(std::memory_order_relaxed);
    if (hold != 0) {
      if (!msg.keyframe) {
        degrade_dropped_.fetch_add(1, std::memory_order_relaxed);
        return true;
      }
      if (MonotonicNs() >= hold &&
          degrade_hold_until_ns_.compare_exchange_strong(hold, 0, std::memory_order_relaxed)) {
        Diagnose(DiagnosticKind::kCongestionCleared, [&](std::ostream& line) {
          const uint64_t shed = degrade_dropped_.load(std::memory_order_relaxed);
          if (PlainDiagnosticWording()) {
            line << "the host keeps up again: sending every video frame again (" << shed
                 << " left out while only keyframes were sent)";
          } else {
            line << "link congestion cleared — resuming full-rate video (" << shed
                 << " frames shed at the keyframes-only gate)";
          }
        });
      }
    }
  }

  const StreamRule* rule = RuleFor(msg.stream_id);
  if (rule != nullptr && rule->drop) return true;
  if (rule != nullptr && rule->min_gap_us != 0 && !msg.bulk) {
    const int64_t now_us = FramedOutbox::SteadyNowUs();
    int64_t& last_us = decim_last_us_[msg.stream_id];
    if (now_us - last_us < rule->min_gap_us) return true;
    last_us = now_us;
  }

  const bool copied = !given_line.empty();
  if (!copied && !msg.framed) {
    msg.framed = std::make_shared<const std::vector<uint8_t>>(EncodeFramed(msg));
  }
  // A receiver may throw a longer frame away, so it would only hold the link
  // up. The line bytes include the delimiter.
  const std::size_t line_bytes = copied ? given_line.size() : msg.framed->size();
  if (line_bytes > kMaxFrameLineBytes + 1) {
    too_large_dropped_.fetch_add(1, std::memory_order_relaxed);
    Diagnose(DiagnosticKind::kFrameTooLarge, [&](std::ostream& line) {
      if (PlainDiagnosticWording()) {
        line << "a frame of " << line_bytes - 1 << " bytes on the line is more than the "
             << kMaxFrameLineBytes << " a receiver accepts; not sent";
      } else {
        line << "frame too large to send (" << line_bytes - 1
             << " bytes on the line before the delimiter, more than the " << kMaxFrameLineBytes
             << " a receiver accepts) — dropped";
      }
    });
    return true;
  }
  FramedOutbox& box = msg.bulk ? outbox_ : ctrl_outbox_;
  bool queue_was_empty = false;
  std::size_t queued_bytes = 0;
  if (copied) {
    if (!box.EnqueueCopy(given_line, msg.keyframe, only_if_room, &queue_was_empty, &queued_bytes) &&
        only_if_room) {
      return false;
    }
  } else if (only_if_room) {
    if (!box.EnqueueIfRoom(msg.framed, msg.keyframe, &queue_was_empty, &queued_bytes)) {
      return false;
    }
  } else {
    box.Enqueue(msg.framed, msg.keyframe, &queue_was_empty, &queued_bytes);
  }
  // A queue that already held a frame has the I/O thread's attention: its
  // next poll waits for room to write or for the end of the hold, or a wake
  // is pending from the send that filled it. Waking for each frame would
  // cost a system call apiece; a frame that makes the queue long enough to
  // write without holding wakes it once more. While stalled the loop's own
  // tick picks the frame up; waking it for every send would only spin a
  // thread that cannot write.
  const bool filled =
      queued_bytes >= coalesce_bytes_ && queued_bytes - line_bytes < coalesce_bytes_;
  if (!stalled && (queue_was_empty || filled)) Wake();
  return true;
}

void FramedFdEndpoint::SetWriteCoalescing(std::size_t bytes, int64_t hold_ns) {
  coalesce_bytes_ = bytes;
  coalesce_hold_ns_ = hold_ns;
}

void FramedFdEndpoint::RequestPromptWrite() {
  if (!prompt_write_.exchange(true, std::memory_order_relaxed)) Wake();
}

void FramedFdEndpoint::SetStreamPolicy(std::shared_ptr<const StreamPolicy> policy) {
  policy_ = std::move(policy);
}

void FramedFdEndpoint::RequestBulkFlush() {
  bulk_flush_.store(true, std::memory_order_relaxed);
  Wake();
}

void FramedFdEndpoint::RequestVideoDegrade() {
  degrade_hold_until_ns_.store(MonotonicNs() + degrade_hold_ns_, std::memory_order_relaxed);
}

bool FramedFdEndpoint::Stalled() const { return link_stalled_.load(std::memory_order_relaxed); }

const StreamRule* FramedFdEndpoint::RuleFor(uint32_t stream_id) const {
  if (!policy_) return nullptr;
  const auto it = policy_->find(stream_id);
  return it == policy_->end() ? nullptr : &it->second;
}

void FramedFdEndpoint::UpdateStallState(int64_t accepted) {
  const int64_t now = MonotonicNs();
  if (accepted > 0) {
    accepted_total_.fetch_add(static_cast<uint64_t>(accepted), std::memory_order_relaxed);
  }

  const uint64_t evicted = outbox_.Dropped();
  if (evicted != evictions_seen_) {
    evictions_seen_ = evicted;
    if (degrade_hold_until_ns_.exchange(now + degrade_hold_ns_, std::memory_order_relaxed) == 0) {
      Diagnose(DiagnosticKind::kLinkCongested, [](std::ostream& line) {
        if (PlainDiagnosticWording()) {
          line << "the host does not take video as fast as it is sent: sending only keyframes "
                  "for a while";
        } else {
          line << "link congested (video outbox evicting) — degrading to keyframes-only";
        }
      });
    }
  }

  const bool pending = ctrl_outbox_.HasPending() || outbox_.HasPending();
  if (accepted > 0 || !pending) {
    last_progress_ns_ = now;
    if (accepted > 0 && link_stalled_.load(std::memory_order_relaxed)) {
      link_stalled_.store(false, std::memory_order_relaxed);
      Diagnose(DiagnosticKind::kLinkRecovered, [&](std::ostream& line) {
        const uint64_t refused = door_dropped_.load(std::memory_order_relaxed);
        if (PlainDiagnosticWording()) {
          line << "the host is reading again (" << refused
               << " frames of bulk and skippable streams were not sent while it was not)";
        } else {
          line << "link recovered (" << refused << " frames door-dropped while stalled)";
        }
      });
      RequestBulkFlush();
    }
    return;
  }
  if (last_progress_ns_ == 0) {
    last_progress_ns_ = now;
    return;
  }
  if (now - last_progress_ns_ > stall_ns_ && !link_stalled_.load(std::memory_order_relaxed)) {
    link_stalled_.store(true, std::memory_order_relaxed);
    Diagnose(DiagnosticKind::kLinkStalled, [&](std::ostream& line) {
      if (PlainDiagnosticWording()) {
        line << "the host has read nothing for " << stall_ns_ / 1'000'000
             << " ms: frames of bulk and skippable streams are not sent until it reads again";
      } else {
        line << "link stalled (no reader for " << stall_ns_ / 1'000'000
             << " ms) — shedding bulk/decimatable";
      }
    });
  }
}

}  // namespace zentha_schema::transport
