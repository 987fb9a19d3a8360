// The framed endpoint specialised for a serial device, typically the device
// side of a USB CDC-ACM gadget: opens the path raw and non-blocking, reads the
// gadget state from sysfs, and lets the serial watchdog decide when to close
// and reopen the device.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "zentha_schema/transport/framed_fd.h"
#include "zentha_schema/transport/serial_watchdog.h"
#include "zentha_schema/transport/write_policy.h"

namespace zentha_schema::transport {

class SerialEndpoint : public FramedFdEndpoint {
 public:
  // Current gadget state, upper case and trimmed; empty when unknown.
  using UsbStateFn = std::function<std::string()>;

  static constexpr int64_t kUsbStatePollNs = 200'000'000;

  SerialEndpoint(FdFactory factory, WritePolicy policy, UsbStateFn usb_state);
  explicit SerialEndpoint(std::string path, WritePolicy policy, UsbStateFn usb_state);
  // An already open descriptor cannot be reopened, so the watchdog stays off:
  // the endpoint behaves as a fixed-descriptor link and reports its close.
  explicit SerialEndpoint(int fd, WritePolicy policy);
  ~SerialEndpoint() override;

  // Each call opens path afresh: raw, non-blocking, close-on-exec, or -1.
  static FdFactory MakeFactory(std::string path);
  // The state of /sys/class/android_usb/android0, else of the first USB device
  // controller under /sys/class/udc that reports one; empty when none does.
  static std::string ReadUsbState();

 protected:
  void Tick(int64_t now_ns) override;

 private:
  // All I/O thread only, after construction.
  bool watchdog_enabled_ = true;
  SerialWatchdog watchdog_;
  UsbStateFn usb_state_fn_;
  int64_t last_usb_read_ns_ = -kUsbStatePollNs;  // so the first Tick reads the state
  std::string last_usb_state_;
};

}  // namespace zentha_schema::transport
