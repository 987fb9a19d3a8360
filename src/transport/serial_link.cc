#include "zentha_schema/transport/serial_link.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "zentha_schema/transport/diagnostics.h"
#include "zentha_schema/transport/write_policy.h"
#include "zentha_schema/wire/time.h"

namespace zentha_schema::transport {

namespace {

SerialEndpointOptions EndpointOptions(const SerialLinkOptions& options, std::string path,
                                      std::function<void(const LinkStateEvent&)> on_state) {
  SerialEndpointOptions endpoint_options;
  endpoint_options.exclusive = options.exclusive;
  endpoint_options.prompt_reopen = options.prompt_reopen;
  endpoint_options.serial_devices_only = options.serial_devices_only;
  endpoint_options.path = std::move(path);
  endpoint_options.name = options.name;
  endpoint_options.locate = options.locate;
  endpoint_options.node_directory = options.node_directory;
  endpoint_options.on_state = std::move(on_state);
  return endpoint_options;
}

}  // namespace

SerialLink::SerialLink(std::string path, std::size_t max_depth, SerialLinkOptions options)
    : inbox_(WritePolicy::drop_oldest(max_depth), MessageInbox::kCoalesceWindow),
      endpoint_(path, WritePolicy::drop_oldest(max_depth), &SerialEndpoint::ReadUsbState,
                EndpointOptions(options, path, [this](const LinkStateEvent& event) {
                  TellTap(event);
                  states_.Push(event);
                  state_wake_.Signal();
                  wake_.Signal();
                })) {
  // A link's sender gathers its frames into writes of about 4 KiB.
  endpoint_.SetWriteCoalescing(FramedFdEndpoint::kCoalesceBytes, FramedFdEndpoint::kCoalesceHoldNs);
  wake_.Open();
  state_wake_.Open();
}

SerialLink::SerialLink(FdFactory factory, std::size_t max_depth,
                       SerialEndpoint::UsbStateFn usb_state, DrainAndCloseFn drain_and_close,
                       SerialLinkOptions options)
    : inbox_(WritePolicy::drop_oldest(max_depth), MessageInbox::kCoalesceWindow),
      endpoint_(std::move(factory), WritePolicy::drop_oldest(max_depth), std::move(usb_state),
                EndpointOptions(options, std::string(), [this](const LinkStateEvent& event) {
                  TellTap(event);
                  states_.Push(event);
                  state_wake_.Signal();
                  wake_.Signal();
                })),
      drain_and_close_(std::move(drain_and_close)) {
  // A link's sender gathers its frames into writes of about 4 KiB.
  endpoint_.SetWriteCoalescing(FramedFdEndpoint::kCoalesceBytes, FramedFdEndpoint::kCoalesceHoldNs);
  wake_.Open();
  state_wake_.Open();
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
        if (!frames_to_inbox_) return;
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
    causes_seen_ = CurrentCauses();
  }
  stop_dropped_.store(dropped);
  stop_phase_.store(StopPhase::kStopped);
  started_ = false;
  inbox_.Close();
  states_.Close();
  state_wake_.Signal();
  wake_.Signal();
  return dropped;
}

bool SerialLink::SetReceiveTap(std::shared_ptr<ReceiveTap> tap, bool to_inbox) {
  std::lock_guard lock(lifecycle_mu_);
  if (started_ || inbox_.closed()) return false;
  receive_tap_ = std::move(tap);
  frames_to_inbox_ = to_inbox || !receive_tap_;
  endpoint_.SetReceiveTap(receive_tap_.get());
  return true;
}

void SerialLink::TellTap(const LinkStateEvent& event) {
  if (!receive_tap_) return;
  // The event carries the monotonic clock; a recording's times are the wall clock's.
  receive_tap_->OnState(event, WallClockNs() - (MonotonicNs() - event.at_ns));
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

bool SerialLink::SendLine(const wire::Message& msg, std::span<const uint8_t> line) {
  {
    std::lock_guard lock(send_mu_);
    if (stop_phase_.load() != StopPhase::kNotStopped) return false;
    endpoint_.SendLine(msg, line, /*only_if_room=*/false);
  }
  ReportOutboundDrops();
  return true;
}

bool SerialLink::SendLines(const wire::Message& msg, std::span<const uint8_t> lines,
                           std::span<const std::size_t> ends) {
  {
    std::lock_guard lock(send_mu_);
    if (stop_phase_.load() != StopPhase::kNotStopped) return false;
    endpoint_.SendLines(msg, lines, ends);
  }
  ReportOutboundDrops();
  return true;
}

SerialLink::SendOutcome SerialLink::SendIfRoom(const wire::Message& msg) {
  {
    std::lock_guard lock(send_mu_);
    if (stop_phase_.load() != StopPhase::kNotStopped) return SendOutcome::kStopped;
    if (!endpoint_.SendIfRoom(msg)) return SendOutcome::kNoRoom;
  }
  ReportOutboundDrops();
  return SendOutcome::kQueued;
}

bool SerialLink::WaitForRoom(const wire::Message& msg, int timeout_ms) {
  // A stop clears the queues, which wakes the wait.
  if (stop_phase_.load() != StopPhase::kNotStopped) return true;
  const std::size_t line_bytes = msg.framed ? msg.framed->size() : 0;
  return endpoint_.WaitForRoom(msg.bulk, line_bytes, timeout_ms) ||
         stop_phase_.load() != StopPhase::kNotStopped;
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
    // What a flush waits for is not held back for frames that may never come.
    if (phase == StopPhase::kNotStopped) endpoint_.RequestPromptWrite();
    if (timeout_ms >= 0 && Clock::now() >= deadline) return FlushResult::kPending;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
}

bool SerialLink::WaitUp(int timeout_ms) {
  return states_.WaitFor([this] { return endpoint_.link_up(); }, timeout_ms);
}

uint64_t SerialLink::DroppedOut() const {
  return endpoint_.dropped() + endpoint_.discarded() + endpoint_.door_dropped() +
         endpoint_.degrade_dropped();
}

SerialLink::DropCauses SerialLink::CurrentCauses() const {
  return {endpoint_.dropped(), endpoint_.discarded(),
          endpoint_.door_dropped() + endpoint_.degrade_dropped(), endpoint_.opens()};
}

void SerialLink::ReportOutboundDrops() {
  const uint64_t dropped = DroppedOut();
  if (dropped == drops_seen_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(episode_mu_);
  if (dropped == drops_seen_.load(std::memory_order_relaxed)) return;
  const int64_t now = MonotonicNs();
  const DropCauses causes = CurrentCauses();
  if (last_drop_ns_ == 0 || now - last_drop_ns_ > kDropEpisodeGapNs) {
    const DiagnosticSourceScope source(&endpoint_.diagnostic_name());
    Diagnose(DiagnosticKind::kOutboundDrops, [&](std::ostream& line) {
      line << "outbound frames dropped (" << dropped << " so far)";
      if (!PlainDiagnosticWording()) {
        line << " — the device does not take them as fast as they are sent";
        return;
      }
      const char* separator = ": ";
      const auto cause = [&](uint64_t count, const char* why) {
        if (count == 0) return;
        line << separator << count << " " << why;
        separator = "; ";
      };
      const bool device_gone = !endpoint_.link_up() || causes.opens != causes_seen_.opens;
      cause(causes.discarded - causes_seen_.discarded,
            device_gone ? "discarded because the device went away or was reopened"
                        : "queued bulk frames discarded after the host stopped reading");
      cause(causes.evicted - causes_seen_.evicted,
            "evicted because the device does not take them as fast as they are sent");
      cause(causes.refused - causes_seen_.refused, "not sent while the host was not reading");
    });
  }
  drops_seen_.store(dropped, std::memory_order_relaxed);
  causes_seen_ = causes;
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
  stats.busy = endpoint_.busy();
  return stats;
}

}  // namespace zentha_schema::transport
