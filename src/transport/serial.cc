#include "zentha_schema/transport/serial.h"

#include <dirent.h>

#include <cstdio>
#include <utility>

#include "zentha_schema/transport/link.h"

namespace zentha_schema::transport {
namespace {

constexpr int64_t kSerialReopenBackoffNs = 500'000'000;
static_assert(SerialWatchdog::kStallTickMs * 1'000'000 == SerialEndpoint::kUsbStatePollNs,
              "stall ticks are counted at the USB state cadence");

// One sysfs state file: at most 63 bytes, trailing newlines and spaces
// stripped, ASCII upper-cased (the UDC files hold lower-case kernel words).
std::string ReadStateFile(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return {};
  char buf[64] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, file);
  std::fclose(file);
  std::string state(buf, n);
  while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
  for (char& c : state) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return state;
}

}  // namespace

SerialEndpoint::SerialEndpoint(FdFactory factory, WritePolicy policy, UsbStateFn usb_state)
    : FramedFdEndpoint(std::move(factory), policy, kSerialReopenBackoffNs, kDefaultStallNs,
                       kDefaultDegradeHoldNs),
      usb_state_fn_(std::move(usb_state)) {}

SerialEndpoint::SerialEndpoint(std::string path, WritePolicy policy, UsbStateFn usb_state)
    : SerialEndpoint(MakeFactory(std::move(path)), policy, std::move(usb_state)) {}

SerialEndpoint::SerialEndpoint(int fd, WritePolicy policy)
    : FramedFdEndpoint(fd, policy, kDefaultStallNs, kDefaultDegradeHoldNs),
      watchdog_enabled_(false) {}

// Stop here, before the members that Tick uses are destroyed; the base
// destructor's own Stop then finds nothing left to do.
SerialEndpoint::~SerialEndpoint() { Stop(); }

FdFactory SerialEndpoint::MakeFactory(std::string path) {
  return [path = std::move(path)] { return OpenSerialFd(path.c_str()); };
}

std::string SerialEndpoint::ReadUsbState() {
  std::string state = ReadStateFile("/sys/class/android_usb/android0/state");
  if (!state.empty()) return state;
  DIR* dir = opendir("/sys/class/udc");
  if (dir == nullptr) return {};
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char path[300];
    std::snprintf(path, sizeof path, "/sys/class/udc/%s/state", entry->d_name);
    state = ReadStateFile(path);
    if (!state.empty()) break;
  }
  closedir(dir);
  return state;
}

void SerialEndpoint::Tick(int64_t now_ns) {
  if (!watchdog_enabled_) {
    FramedFdEndpoint::Tick(now_ns);
    return;
  }
  if (now_ns - last_usb_read_ns_ > kUsbStatePollNs - 1) {
    last_usb_read_ns_ = now_ns;
    last_usb_state_ = usb_state_fn_ ? usb_state_fn_() : std::string();
  }
  const SerialWatchdog::Action action = watchdog_.tick(
      last_usb_state_, outbox_pending(), accepted_total(), link_up_unlocked(), now_ns / 1'000'000);
  if (action == SerialWatchdog::Action::None) return;
  MarkLinkDead();
  Reopen();
  watchdog_.on_reopen_result(link_up_unlocked());
}

}  // namespace zentha_schema::transport
