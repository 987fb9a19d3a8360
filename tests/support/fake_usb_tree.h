// A sysfs and /dev tree made in a temporary directory, with USB serial
// devices plugged in and out as the kernel and udev would show them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zentha_schema::testing {

class FakeUsbTree {
 public:
  FakeUsbTree() {
    char name[] = "/tmp/zs_usb_tree_XXXXXX";
    EXPECT_NE(mkdtemp(name), nullptr);
    root_ = name;
    std::filesystem::create_directories(sys() + "/class/tty");
    std::filesystem::create_directories(dev());
  }
  ~FakeUsbTree() { std::filesystem::remove_all(root_); }
  FakeUsbTree(const FakeUsbTree&) = delete;
  FakeUsbTree& operator=(const FakeUsbTree&) = delete;

  std::string sys() const { return (root_ / "sys").string(); }
  std::string dev() const { return (root_ / "dev").string(); }

  // A USB device with one CDC-ACM interface whose tty is `tty`; its node
  // points at `node_target` (a pty, say) when given. The ids are written as
  // the kernel writes them: four hex digits.
  void Plug(const std::string& tty, const std::string& vendor, const std::string& product,
            const std::string& serial, const std::string& node_target = "") {
    namespace fs = std::filesystem;
    const fs::path usb = root_ / "sys/devices/usb1" / ("1-" + tty);
    const fs::path interface = usb / ("1-" + tty + ":1.0");
    fs::create_directories(interface / "tty" / tty);
    Write(usb / "idVendor", vendor);
    Write(usb / "idProduct", product);
    if (!serial.empty()) Write(usb / "serial", serial);
    const fs::path entry = root_ / "sys/class/tty" / tty;
    fs::create_directories(entry);
    fs::create_symlink(interface, entry / "device");
    if (!node_target.empty()) fs::create_symlink(node_target, root_ / "dev" / tty);
  }
  // A tty with no USB device behind it, as a UART's is.
  void PlugUart(const std::string& tty) {
    std::filesystem::create_directories(root_ / "sys/class/tty" / tty);
  }
  void Unplug(const std::string& tty) {
    namespace fs = std::filesystem;
    fs::remove(root_ / "dev" / tty);
    fs::remove_all(root_ / "sys/class/tty" / tty);
    fs::remove_all(root_ / "sys/devices/usb1" / ("1-" + tty));
  }

 private:
  static void Write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text << "\n";
  }

  std::filesystem::path root_;
};

}  // namespace zentha_schema::testing
