#include "zentha_schema/transport/serial_link.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "zentha_schema/transport/diagnostics.h"
#include "zentha_schema/transport/write_policy.h"
#include "zentha_schema/wire/time.h"

namespace zentha_schema::transport {

SerialLink::SerialLink(std::string path, std::size_t max_depth)
    : SerialLink(SerialEndpoint::MakeFactory(std::move(path)), max_depth,
                 &SerialEndpoint::ReadUsbState) {}

SerialLink::SerialLink(FdFactory factory, std::size_t max_depth,
                       SerialEndpoint::UsbStateFn usb_state, DrainAndCloseFn drain_and_close)
    : inbox_(WritePolicy::drop_oldest(max_depth)),
      endpoint_(std::move(factory), WritePolicy::drop_oldest(max_depth), std::move(usb_state)),
      drain_and_close_(std::move(drain_and_close)) {
  wake_.Open();
}

SerialLink::~SerialLink() { Stop(); }

bool SerialLink::Start() {
  std::lock_guard lock(lifecycle_mu_);
  if (inbox_.closed()) return false;
  if (started_) return true;
  endpoint_.StartBatched(
      [this](std::vector<wire::Message>& batch, Endpoint*) {
        // Counted first: the push may wake a consumer that reads the counters
        // before this thread runs again, and they must not lag what it got.
        frames_in_.fetch_add(batch.size(), std::memory_order_relaxed);
        inbox_.PushBatch(batch);
        wake_.Signal();
      },
      [](Endpoint*) {});
  started_ = true;
  return true;
}

uint64_t SerialLink::Stop() {
  std::lock_guard lock(lifecycle_mu_);
  if (inbox_.closed()) return 0;
  {
    std::lock_guard send_lock(send_mu_);
    stop_phase_.store(StopPhase::kStopping);
  }
  // Drops from before the stop get their usual line; the stop's own are the
  // caller's to report, with the count returned.
  ReportOutboundDrops();
  // A stop after flush() must not throw away what the device has accepted but
  // the host not yet read; a host that stopped reading delays it boundedly.
  const uint64_t dropped = endpoint_.StopLettingOutputDrain(kStopDrainNs, drain_and_close_) +
                           endpoint_.DiscardPending();
  {
    std::lock_guard episode_lock(episode_mu_);
    drops_seen_.store(DroppedOut(), std::memory_order_relaxed);
  }
  stop_dropped_.store(dropped);
  stop_phase_.store(StopPhase::kStopped);
  started_ = false;
  inbox_.Close();
  wake_.Signal();
  return dropped;
}

bool SerialLink::Send(const wire::Message& msg) {
  {
    std::lock_guard lock(send_mu_);
    if (stop_phase_.load() != StopPhase::kNotStopped) return false;
    endpoint_.Send(msg);
  }
  ReportOutboundDrops();
  return true;
}

std::vector<wire::Message> SerialLink::PopBatch(int timeout_ms, std::size_t max_frames) {
  return inbox_.PopBatch(timeout_ms, max_frames);
}

uint64_t SerialLink::DropMark() const { return DroppedOut(); }

FlushResult SerialLink::WaitDrained(int timeout_ms, uint64_t mark) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // The I/O thread has no hook for "drained"; polling with a growing pause
  // answers fast for a short queue and costs little for a long wait.
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    const StopPhase phase = stop_phase_.load();
    // Pending before drops: a frame leaves the pending count and enters a
    // drop count in one step under its outbox's lock, so once it is seen
    // gone, a drop count read after includes it if it was not written.
    const std::size_t pending = endpoint_.pending_frames();
    const bool dropped = DroppedOut() != mark;
    if (phase == StopPhase::kStopped) {
      return dropped || stop_dropped_.load() > 0 ? FlushResult::kFailed : FlushResult::kDrained;
    }
    if (dropped || (pending > 0 && phase == StopPhase::kStopping)) return FlushResult::kFailed;
    // While a stop lets the device drain, its close may yet throw frames away.
    if (pending == 0 && phase == StopPhase::kNotStopped) return FlushResult::kDrained;
    if (timeout_ms >= 0 && Clock::now() >= deadline) return FlushResult::kPending;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
}

uint64_t SerialLink::DroppedOut() const {
  return endpoint_.dropped() + endpoint_.discarded() + endpoint_.door_dropped() +
         endpoint_.degrade_dropped();
}

void SerialLink::ReportOutboundDrops() {
  const uint64_t dropped = DroppedOut();
  if (dropped == drops_seen_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(episode_mu_);
  if (dropped == drops_seen_.load(std::memory_order_relaxed)) return;
  const int64_t now = MonotonicNs();
  if (last_drop_ns_ == 0 || now - last_drop_ns_ > kDropEpisodeGapNs) {
    Diagnose(DiagnosticKind::kOutboundDrops, [&](std::ostream& line) {
      line << "outbound frames dropped (" << dropped
           << " so far) — the device does not take them as fast as they are sent";
    });
  }
  drops_seen_.store(dropped, std::memory_order_relaxed);
  last_drop_ns_ = now;
}

SerialLink::Stats SerialLink::GetStats() {
  ReportOutboundDrops();
  Stats stats;
  stats.link_up = endpoint_.link_up();
  stats.frames_in = frames_in_.load(std::memory_order_relaxed);
  stats.bytes_in = endpoint_.bytes_read();
  stats.decode_errors = endpoint_.corrupt_segments();
  stats.dropped = inbox_.Dropped();
  // Refusals at the door and the gate happen before a frame reaches an
  // outbox, so reading them apart from the outbox snapshot loses nothing.
  const uint64_t refused = endpoint_.door_dropped() + endpoint_.degrade_dropped();
  const FramedOutbox::Accounting outbound = endpoint_.outbound_accounting();
  stats.pending_out = outbound.pending;
  stats.frames_out = outbound.written;
  stats.dropped_out = outbound.dropped + outbound.discarded + refused;
  stats.bytes_out = endpoint_.bytes_written();
  stats.stalled = endpoint_.Stalled();
  const uint64_t opens = endpoint_.opens();
  stats.reopens = opens > 0 ? opens - 1 : 0;
  return stats;
}

}  // namespace zentha_schema::transport
