// Decides when a serial endpoint must close and reopen its device: when the
// USB host configures the gadget again, when a proven reader stops draining,
// and while the device is not open. Pure: no I/O, no clock, no lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace zentha_schema::transport {

class SerialWatchdog {
 public:
  enum class Action : int { None = 0, ReopenEdge = 1, ReopenStalled = 2, ReopenRetry = 3 };

  // Bytes accepted after a reopen before the host side counts as a reader.
  static constexpr uint64_t kReaderProofBytes = 256 * 1024;
  // Consecutive ticks with output pending and none accepted that make a stall.
  static constexpr int kStallTicks = 3;
  // The shortest gap between two counted stall ticks: the USB state cadence.
  // The endpoint ticks on every loop pass, and every send wakes the loop, so
  // counting passes would call a host that pauses a few ms stalled.
  static constexpr int64_t kStallTickMs = 200;
  // Minimum interval between two reopens.
  static constexpr int64_t kBaseRetryMs = 10'000;
  // Ceiling of the retry backoff.
  static constexpr int64_t kMaxRetryMs = 300'000;
  // Failed reopens in a row from which the retry interval doubles.
  static constexpr int kBackoffStartAt = 3;

  // One observation per tick. usb_state is upper case, trimmed, empty when
  // unknown; pending counts bytes queued or in flight; accepted is cumulative
  // bytes the device took. After any action but None the caller reopens the
  // device and reports the outcome with on_reopen_result before the next tick.
  // A reopen held back by the minimum interval is not remembered: a lost edge
  // stays lost, while a stall or a closed device shows again on later ticks.
  Action tick(const std::string& usb_state, size_t pending, uint64_t accepted, bool client_open,
              int64_t now_ms) {
    const bool edge = !prev_usb_state_.empty() && prev_usb_state_ != kConfigured &&
                      usb_state == kConfigured;
    // An unknown reading neither makes nor breaks an edge.
    if (!usb_state.empty()) prev_usb_state_ = usb_state;
    const bool stalled = TrackStall(usb_state, pending, accepted, client_open, now_ms);
    last_accepted_ = accepted;
    const bool retry = !client_open;
    if (!edge && !stalled && !retry) return Action::None;

    if (now_ms - last_reopen_ms_ < MinReopenIntervalMs(retry && !edge)) return Action::None;
    last_reopen_ms_ = now_ms;
    no_drain_ticks_ = 0;
    had_reader_ = false;
    accepted_at_open_ = accepted;
    if (edge) return Action::ReopenEdge;
    if (stalled) return Action::ReopenStalled;
    return Action::ReopenRetry;
  }

  // Every reopen counts, whatever its reason: a failed edge or stall reopen
  // also grows the retry backoff.
  void on_reopen_result(bool succeeded) {
    consec_retry_failures_ = succeeded ? 0 : consec_retry_failures_ + 1;
  }

  int consec_retry_failures() const { return consec_retry_failures_; }

  // The device was opened by someone else's decision (an endpoint's open
  // policy), `accepted` bytes into the link's life: a reader has to prove
  // itself again on the new descriptor before a stall counts.
  void OnOpened(uint64_t accepted) {
    no_drain_ticks_ = 0;
    had_reader_ = false;
    accepted_at_open_ = accepted;
  }

 private:
  static constexpr std::string_view kConfigured = "CONFIGURED";

  // True when a proven reader has left output pending for kStallTicks ticks,
  // each at least kStallTickMs after the one before it (the first after the
  // last progress), while the host still has the gadget configured. A device
  // never drained since it was opened is never called stalled.
  bool TrackStall(const std::string& usb_state, size_t pending, uint64_t accepted,
                  bool client_open, int64_t now_ms) {
    if (!client_open) {
      no_drain_ticks_ = 0;
      return false;
    }
    if (accepted - accepted_at_open_ >= kReaderProofBytes) had_reader_ = true;
    if (pending == 0 || accepted != last_accepted_) {
      no_drain_ticks_ = 0;
      last_counted_ms_ = now_ms;
      return false;
    }
    if (!had_reader_) return false;
    if (now_ms - last_counted_ms_ >= kStallTickMs) {
      ++no_drain_ticks_;
      last_counted_ms_ = now_ms;
    }
    return no_drain_ticks_ >= kStallTicks && usb_state == kConfigured;
  }

  // Backoff applies to retries of a closed device only; an edge or a stall
  // always gets the base interval.
  int64_t MinReopenIntervalMs(bool backing_off) const {
    if (!backing_off || consec_retry_failures_ < kBackoffStartAt) return kBaseRetryMs;
    const int shift = std::min(consec_retry_failures_ - 2, 5);
    return std::min(kBaseRetryMs << shift, kMaxRetryMs);
  }

  // Owned by one serial endpoint and used only on its I/O thread; no lock.
  std::string prev_usb_state_;  // last non-empty reading
  uint64_t last_accepted_ = 0;
  uint64_t accepted_at_open_ = 0;
  bool had_reader_ = false;
  int no_drain_ticks_ = 0;
  int64_t last_counted_ms_ = 0;  // last progress, or last tick counted in no_drain_ticks_
  // -2^62: far enough in the past that the first reopen is never held back,
  // near enough that now_ms - last_reopen_ms_ cannot overflow.
  int64_t last_reopen_ms_ = std::numeric_limits<int64_t>::min() / 2;
  int consec_retry_failures_ = 0;
};

}  // namespace zentha_schema::transport
