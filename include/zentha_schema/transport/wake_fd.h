// An eventfd that any thread signals to wake one consumer out of poll, with a
// flag that coalesces a burst of signals into one write.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace zentha_schema::transport {

class WakeFd {
 public:
  WakeFd() = default;
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  ~WakeFd() { Close(); }

  // Creates the eventfd unless already open. Returns whether it is open; if
  // not, Signal and Drain do nothing and the consumer relies on its poll tick.
  bool Open() {
    std::lock_guard lock(write_mu_);
    if (read_fd_ >= 0) return true;
    signalled_.store(false, std::memory_order_release);
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    read_fd_ = fd;
    write_fd_ = fd;
    return fd >= 0;
  }

  // For the consumer's poll set; -1 when closed, which poll ignores.
  int poll_fd() const { return read_fd_; }
  bool is_open() const { return read_fd_ >= 0; }

  // Any thread, even while another closes the object. Only the first signal
  // after a Drain reaches the descriptor; later ones are folded into it at the
  // cost of one atomic exchange.
  void Signal() {
    if (signalled_.exchange(true, std::memory_order_acq_rel)) return;
    // The write happens under the lock that Close takes, so it can never land
    // in a descriptor number that Close has released and the process reused.
    std::lock_guard lock(write_mu_);
    if (write_fd_ < 0) {
      signalled_.store(false, std::memory_order_release);
      return;
    }
    const uint64_t one = 1;
    // A lost wake-up only delays the consumer until its next poll tick.
    [[maybe_unused]] const ssize_t written = write(write_fd_, &one, sizeof one);
  }

  // Consumer thread only. Empties the descriptor before clearing the flag, so
  // the consumer must do its work after Drain: work announced by a signal that
  // was folded into the drained one is then still seen.
  void Drain() {
    if (read_fd_ < 0) return;
    uint8_t buf[256];
    while (read(read_fd_, buf, sizeof buf) > 0) {
    }
    signalled_.store(false, std::memory_order_release);
  }

  // While no consumer uses the object; signalling threads may. Closes a shared
  // descriptor once; the object can be opened again afterwards.
  void Close() {
    std::lock_guard lock(write_mu_);
    if (write_fd_ >= 0 && write_fd_ != read_fd_) close(write_fd_);
    if (read_fd_ >= 0) close(read_fd_);
    read_fd_ = -1;
    write_fd_ = -1;
    signalled_.store(false, std::memory_order_release);
  }

 private:
  // Taken by Open, Close and the writing part of Signal; never while a
  // descriptor call can block.
  std::mutex write_mu_;
  // Written only by Open and Close under write_mu_, while no consumer runs;
  // read by the consumer without the lock.
  int read_fd_ = -1;
  // Guarded by write_mu_. Equal to read_fd_ when one eventfd serves both
  // ends, as Open makes it.
  int write_fd_ = -1;
  // Shared: exchanged by Signal (acq_rel), cleared by Drain, Open and Close
  // (release). True from the first Signal after a Drain until the next Drain.
  std::atomic<bool> signalled_{false};
};

}  // namespace zentha_schema::transport
