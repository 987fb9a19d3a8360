// A serial device named by what stays the same when the kernel renumbers it
// (ttyACM0 becoming ttyACM1): its USB vendor and product ids and, where
// several such devices are plugged in, its serial number. Written
// "usb:VID:PID" or "usb:VID:PID:SERIAL", ids in hex, as `creader ports` shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentha_schema::transport {

struct UsbSelector {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  // Empty: any serial number. Serial numbers compare without leading or
  // trailing ASCII whitespace, on both sides: as `creader ports` shows them.
  std::string serial;

  // Whether `text` is meant as a selector (it starts "usb:"), well formed or not.
  static bool Names(std::string_view text);
  // The selector `text` writes; nullopt unless it is one, well formed: two
  // ids of one to four hex digits, then optionally a serial number that is
  // not empty once its surrounding whitespace is removed (it may hold ':').
  static std::optional<UsbSelector> Parse(std::string_view text);
};

// The device node, under dev_root, of the first tty (by name) under
// sys_root/class/tty whose USB device matches; empty when none does. Each
// call looks afresh: what it finds changes as devices come and go.
std::string FindUsbTty(const UsbSelector& selector, const std::string& sys_root = "/sys",
                       const std::string& dev_root = "/dev");

}  // namespace zentha_schema::transport
