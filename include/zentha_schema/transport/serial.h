// The framed endpoint specialised for a serial device, typically the device
// side of a USB CDC-ACM gadget: opens the path raw and non-blocking, reads the
// gadget state from sysfs, and lets the serial watchdog decide when to close
// and reopen the device. Options add what a program's link needs: the device
// taken exclusively, a device that appears opened at once, and every change
// of state reported.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zentha_schema/transport/framed_fd.h"
#include "zentha_schema/transport/link.h"
#include "zentha_schema/transport/link_state.h"
#include "zentha_schema/transport/node_watch.h"
#include "zentha_schema/transport/open_policy.h"
#include "zentha_schema/transport/serial_watchdog.h"
#include "zentha_schema/transport/write_policy.h"

namespace zentha_schema::transport {

// What a program's link adds to a serial endpoint; the defaults keep the
// behaviour _creader documents.
struct SerialEndpointOptions {
  // The path constructor opens the device for this endpoint alone (see
  // device_lock.h), leaving one that another open holds so, and releases
  // it before every close.
  bool exclusive = false;
  // A missing device is opened as soon as its node appears (NodeWatch), a
  // busy one is tried every OpenPolicy::kBusyRetryNs, and only a node that
  // exists and fails to open is retried with growing pauses; each change
  // of state goes to on_state and to a diagnostic line. Off: the watchdog
  // retries a closed device 10 s apart, backing off to 5 minutes, silently.
  bool prompt_reopen = false;
  // The device's path: its node is watched, and a lock on it looked up to
  // name a busy device's holder. The path constructor sets it.
  std::string path;
  // For a device named by what identifies it rather than by its node (see
  // usb_selector.h), given to the path constructor with `path` as the name:
  // finds the node's path now, empty when no device matches; called before
  // every open, on the thread that opens. New nodes are then awaited in
  // node_directory (prompt_reopen).
  std::function<std::string()> locate;
  std::string node_directory;
  // Opens nothing but a serial device (SerialOpenOptions::serial_devices_only):
  // a FIFO, a file, /dev/null or the console is told as failing to open, in
  // words that say what it is instead.
  bool serial_devices_only = false;
  // Names the endpoint in its diagnostic lines (see FramedFdEndpoint).
  std::string name;
  // Told each change of state, on the I/O thread; must not block or throw.
  std::function<void(const LinkStateEvent&)> on_state;
};

class SerialEndpoint : public FramedFdEndpoint {
 public:
  // Current gadget state, upper case and trimmed; empty when unknown.
  using UsbStateFn = std::function<std::string()>;

  static constexpr int64_t kUsbStatePollNs = 200'000'000;

  SerialEndpoint(FdFactory factory, WritePolicy policy, UsbStateFn usb_state,
                 SerialEndpointOptions options = {});
  explicit SerialEndpoint(std::string path, WritePolicy policy, UsbStateFn usb_state,
                          SerialEndpointOptions options = {});
  // An already open descriptor cannot be reopened, so the watchdog stays off:
  // the endpoint behaves as a fixed-descriptor link and reports its close.
  explicit SerialEndpoint(int fd, WritePolicy policy);
  ~SerialEndpoint() override;

  // Each call opens path afresh with OpenSerialFd, or returns -1.
  static FdFactory MakeFactory(std::string path, SerialOpenOptions open_options = {});
  // The state of /sys/class/android_usb/android0, else of the first USB device
  // controller under /sys/class/udc that reports one; empty when none does.
  static std::string ReadUsbState();

  // Any thread: the last attempt to open the device found it held exclusively
  // by another open (prompt_reopen only).
  bool busy() const { return busy_.load(std::memory_order_relaxed); }

 protected:
  void Tick(int64_t now_ns) override;
  void OnLoopStart(int64_t now_ns) override;
  void OnLoopEnd() override;
  int ExtraPollFd() const override;
  void BeforeClose(int fd) override;

 private:
  // What the endpoint last told on_state about, so that it tells each change once.
  enum class Told : uint8_t { kNothing, kUp, kDown, kMissing, kBusy, kFailing };

  SerialWatchdog::Action TickWatchdog(int64_t now_ns);
  void TickPromptly(int64_t now_ns);
  void TryOpen(int64_t now_ns);
  void TellOutcome(OpenOutcome outcome);
  void TellDown(const char* reason);
  void Tell(LinkState state, std::string reason);
  std::string BusyReason() const;
  std::string FailureReason() const;
  bool NodeGone() const;
  bool NodeWatched() const;
  // The node opened last or to be opened next: the path, or where locate
  // last found the device.
  const std::string& NodePath() const;

  SerialEndpoint(std::string path, WritePolicy policy, UsbStateFn usb_state,
                 SerialEndpointOptions options, std::shared_ptr<std::string> located);

  // Set at construction.
  const SerialEndpointOptions options_;
  // With options_.locate: where it last found the device. Written by the
  // factory (on the thread that starts the endpoint, then the I/O thread),
  // read by the I/O thread.
  const std::shared_ptr<std::string> located_;
  // All I/O thread only, after construction.
  bool watchdog_enabled_ = true;
  SerialWatchdog watchdog_;
  UsbStateFn usb_state_fn_;
  int64_t last_usb_read_ns_ = -kUsbStatePollNs;  // so the first Tick reads the state
  std::string last_usb_state_;
  // prompt_reopen only, I/O thread only. The watch exists while the thread
  // runs, and not for a link without a path.
  std::unique_ptr<NodeWatch> node_watch_;
  OpenPolicy open_policy_;
  Told told_ = Told::kNothing;
  bool ever_up_ = false;
  // Written by the I/O thread, read by anyone.
  std::atomic<bool> busy_{false};
};

}  // namespace zentha_schema::transport
