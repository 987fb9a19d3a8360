#include "zentha_schema/transport/usb_selector.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace zentha_schema::transport {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "usb:";
// USB string descriptors often carry padding ("A1B2 "), which the kernel
// keeps in sysfs and `creader ports` leaves out of the selector it shows.
constexpr std::string_view kSerialPadding = " \t\n\v\f\r";

std::optional<uint16_t> ParseId(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  uint16_t id = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// The first line of a sysfs attribute, without its newline; nullopt when
// it cannot be read.
std::optional<std::string> ReadAttribute(const fs::path& path) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) return std::nullopt;
  return line;
}

// The USB device a tty hangs off: the nearest directory holding idVendor at
// or above where its `device` link leads, not above sys_root.
std::optional<fs::path> UsbDeviceOf(const fs::path& tty_entry, const fs::path& sys_root) {
  std::error_code error;
  fs::path dir = fs::canonical(tty_entry / "device", error);
  if (error) return std::nullopt;
  const fs::path top = fs::canonical(sys_root, error);
  if (error) return std::nullopt;
  for (; dir != top && dir.has_relative_path(); dir = dir.parent_path()) {
    if (fs::is_regular_file(dir / "idVendor", error)) return dir;
  }
  return std::nullopt;
}

std::string_view WithoutPadding(std::string_view serial) {
  const std::size_t first = serial.find_first_not_of(kSerialPadding);
  if (first == std::string_view::npos) return {};
  return serial.substr(first, serial.find_last_not_of(kSerialPadding) - first + 1);
}

bool Matches(const UsbSelector& selector, const fs::path& usb_device) {
  const std::optional<std::string> vendor = ReadAttribute(usb_device / "idVendor");
  const std::optional<std::string> product = ReadAttribute(usb_device / "idProduct");
  if (!vendor || !product || ParseId(*vendor) != selector.vendor_id ||
      ParseId(*product) != selector.product_id) {
    return false;
  }
  if (selector.serial.empty()) return true;
  const std::optional<std::string> serial = ReadAttribute(usb_device / "serial");
  return serial && WithoutPadding(*serial) == selector.serial;
}

}  // namespace

bool UsbSelector::Names(std::string_view text) { return text.starts_with(kPrefix); }

std::optional<UsbSelector> UsbSelector::Parse(std::string_view text) {
  if (!Names(text)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  const std::size_t first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find(':', first + 1);
  const std::optional<uint16_t> vendor = ParseId(text.substr(0, first));
  const std::optional<uint16_t> product = ParseId(text.substr(first + 1, second - first - 1));
  if (!vendor || !product) return std::nullopt;
  UsbSelector selector{.vendor_id = *vendor, .product_id = *product, .serial = {}};
  if (second != std::string_view::npos) {
    selector.serial = WithoutPadding(text.substr(second + 1));
    if (selector.serial.empty()) return std::nullopt;
  }
  return selector;
}

std::string FindUsbTty(const UsbSelector& selector, const std::string& sys_root,
                       const std::string& dev_root) {
  // Stepped with error codes: a tty that goes away while listed is no fault.
  std::error_code error;
  std::vector<fs::path> ttys;
  for (fs::directory_iterator it(fs::path(sys_root) / "class" / "tty", error), end;
       !error && it != end; it.increment(error)) {
    ttys.push_back(it->path());
  }
  std::sort(ttys.begin(), ttys.end());
  for (const fs::path& tty : ttys) {
    const std::optional<fs::path> usb = UsbDeviceOf(tty, sys_root);
    if (usb && Matches(selector, *usb)) return (fs::path(dev_root) / tty.filename()).string();
  }
  return {};
}

}  // namespace zentha_schema::transport
