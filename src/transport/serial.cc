/*
 * A serial-device endpoint built on FramedFdEndpoint that opens a tty, reads the USB gadget state
 * and reopens the device when it is lost. Tick takes one of three paths: the base Tick for an
 * endpoint built around an open fd, the watchdog's immediate reopen, or, with prompt_reopen,
 * TickPromptly. That path lets the watchdog judge an open device and OpenPolicy time attempts on a
 * closed one, and uses a NodeWatch made in OnLoopStart and dropped in OnLoopEnd. Prompt-path opens
 * go through TryOpen, which feeds OpenPolicy and the watchdog and reports through TellOutcome,
 * where told_ keeps repeated busy, missing or failing outcomes from being told twice. With locate
 * set, the factory finds the node again before each open and leaves its name in located_ for
 * NodePath.
 */
#include "zentha_schema/transport/serial.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include "zentha_schema/transport/device_lock.h"
#include "zentha_schema/transport/diagnostics.h"
#include "zentha_schema/transport/link.h"
#include "zentha_schema/wire/time.h"

namespace zentha_schema::transport {
namespace {

// The reopen pause handed to the base endpoint by both path and factory constructors; the fd
// constructor passes none.
constexpr int64_t kSerialReopenBackoffNs = 500'000'000;
static_assert(SerialWatchdog::kStallTickMs * 1'000'000 == SerialEndpoint::kUsbStatePollNs,
              "stall ticks are counted at the USB state cadence");

// Copies: the delegating constructor also reads both for the factory, in
// an order of its own.
SerialEndpointOptions WithPath(SerialEndpointOptions options, const std::string& path) {
  options.path = path;
  return options;
}

// One sysfs state file: at most 63 bytes, trailing newlines and spaces
// stripped, ASCII upper-cased (the UDC files hold lower-case kernel words).
std::string ReadStateFile(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return {};
  char buf[64] = {};
  // At most 63 bytes are read, so the buffer always keeps a final zero.
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, file);
  std::fclose(file);
  std::string state(buf, n);
  while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
  for (char& c : state) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return state;
}

SerialOpenOptions OpenOptions(const SerialEndpointOptions& options) {
  return {.exclusive = options.exclusive,
          .report_refusal = !options.prompt_reopen,
          .serial_devices_only = options.serial_devices_only};
}

// Finds the device afresh before each open, so that a renumbered device is
// opened under its new name.
FdFactory LocatingFactory(const SerialEndpointOptions& options,
                          std::shared_ptr<std::string> located) {
  return [locate = options.locate, located = std::move(located),
          open_options = OpenOptions(options)] {
    *located = locate();
    // ENOENT is an error OutcomeOfOpenError maps to kMissing, so a device the locator cannot find
    // counts as missing, not as a failure.
    if (located->empty()) {
      errno = ENOENT;
      return -1;
    }
    return OpenSerialFd(located->c_str(), open_options);
  };
}

}  // namespace

SerialEndpoint::SerialEndpoint(FdFactory factory, WritePolicy policy, UsbStateFn usb_state,
                               SerialEndpointOptions options)
    : FramedFdEndpoint(std::move(factory), policy, kSerialReopenBackoffNs, kDefaultStallNs,
                       kDefaultDegradeHoldNs, options.name),
      options_(std::move(options)),
      usb_state_fn_(std::move(usb_state)) {}

SerialEndpoint::SerialEndpoint(std::string path, WritePolicy policy, UsbStateFn usb_state,
                               SerialEndpointOptions options)
    : SerialEndpoint(std::move(path), policy, std::move(usb_state), std::move(options),
                     std::make_shared<std::string>()) {}

// located is shared by the factory lambda and located_, so NodePath reports the name the most
// recent open found.
SerialEndpoint::SerialEndpoint(std::string path, WritePolicy policy, UsbStateFn usb_state,
                               SerialEndpointOptions options, std::shared_ptr<std::string> located)
    : FramedFdEndpoint(options.locate ? LocatingFactory(options, located)
                                      : MakeFactory(path, OpenOptions(options)),
                       policy, kSerialReopenBackoffNs, kDefaultStallNs, kDefaultDegradeHoldNs,
                       options.name),
      options_(WithPath(options, path)),
      located_(std::move(located)),
      usb_state_fn_(std::move(usb_state)) {}

// Built around an fd that is already open: there is no factory or USB state function, so
// watchdog_enabled_ is false and Tick runs only the base Tick.
SerialEndpoint::SerialEndpoint(int fd, WritePolicy policy)
    : FramedFdEndpoint(fd, policy, kDefaultStallNs, kDefaultDegradeHoldNs),
      watchdog_enabled_(false) {}

// Stop here, before the members that Tick uses are destroyed; the base
// destructor's own Stop then finds nothing left to do.
SerialEndpoint::~SerialEndpoint() { Stop(); }

FdFactory SerialEndpoint::MakeFactory(std::string path, SerialOpenOptions open_options) {
  return [path = std::move(path), open_options] {
    return OpenSerialFd(path.c_str(), open_options);
  };
}

std::string SerialEndpoint::ReadUsbState() {
  // The android_usb state file is tried first; only when it is empty or unreadable is each non-dot
  // entry under /sys/class/udc tried in turn, stopping at the first non-empty state.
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
  if (options_.prompt_reopen) {
    TickPromptly(now_ns);
    return;
  }
  // On this path any watchdog action reopens at once, and the watchdog then learns whether the
  // reopen brought the link up.
  if (TickWatchdog(now_ns) == SerialWatchdog::Action::None) return;
  MarkLinkDead();
  Reopen();
  watchdog_.on_reopen_result(link_up_unlocked());
}

SerialWatchdog::Action SerialEndpoint::TickWatchdog(int64_t now_ns) {
  // The USB state is read at most once per kUsbStatePollNs; the minus one makes a gap of exactly
  // kUsbStatePollNs count. Between reads the watchdog sees the cached last_usb_state_, and it gets
  // the time in milliseconds.
  if (now_ns - last_usb_read_ns_ > kUsbStatePollNs - 1) {
    last_usb_read_ns_ = now_ns;
    last_usb_state_ = usb_state_fn_ ? usb_state_fn_() : std::string();
  }
  return watchdog_.tick(last_usb_state_, outbox_pending(), accepted_total(), link_up_unlocked(),
                        now_ns / 1'000'000);
}

// The watchdog still decides when an open device must be reopened (the host
// reconfigured the gadget, or stalled); the open policy decides when a
// closed one is tried, and is not ticked while the device is open.
void SerialEndpoint::TickPromptly(int64_t now_ns) {
  // A change at the watched node clears the policy's failure count and next attempt time, so the
  // device is not left waiting out a backoff once it reappears.
  if (node_watch_ != nullptr && ExtraPollFdReady() && node_watch_->TakeChanges()) {
    open_policy_.OnNodeChanged();
  }
  if (link_up_unlocked()) {
    const SerialWatchdog::Action action = TickWatchdog(now_ns);
    if (action == SerialWatchdog::Action::None) return;
    MarkLinkDead();
    TellDown(action == SerialWatchdog::Action::ReopenEdge
                 ? "the host reconfigured the gadget"
                 : "the host stalled (it stopped reading with frames waiting)");
    // After a watchdog action the device is tried again at once, not after the policy's wait.
    TryOpen(now_ns);
    watchdog_.on_reopen_result(link_up_unlocked());
    return;
  }
  if (told_ == Told::kUp) {  // a read or write found the device gone
    TellDown(NodeGone() ? "unplugged (the device node is gone)"
                        : "hung up (the host closed the port or went away)");
    // OnClosed counts an open shorter than kShortestHealthyOpenNs as a failure with a pause;
    // otherwise a new attempt is due at once.
    open_policy_.OnClosed(now_ns);
  }
  if (open_policy_.Due(now_ns)) TryOpen(now_ns);
}

// The node is watched only while the I/O thread runs, so a stopped link
// holds no inotify descriptor.
void SerialEndpoint::OnLoopStart(int64_t now_ns) {
  if (!options_.prompt_reopen || !watchdog_enabled_) return;
  if (options_.locate) {
    node_watch_ = std::make_unique<NodeWatch>(options_.node_directory, NodeWatch::Awaits::kAnyEntry);
  } else if (!options_.path.empty()) {
    node_watch_ = std::make_unique<NodeWatch>(options_.path);
  }
  if (!link_up_unlocked()) {
    // Start has just tried, but a node that appeared since then, before the
    // watch, would tell nobody.
    TryOpen(now_ns);
    return;
  }
  // The device was already open when the loop started, so the policy and the state listeners learn
  // of that open here.
  open_policy_.OnAttempt(OpenOutcome::kOpened, now_ns, NodeWatched());
  TellOutcome(OpenOutcome::kOpened);
}

void SerialEndpoint::OnLoopEnd() { node_watch_.reset(); }

void SerialEndpoint::TryOpen(int64_t now_ns) {
  const bool opened = Reopen();
  // A failed open is sorted by its errno: ENOENT or ENOTDIR is missing, EWOULDBLOCK or EBUSY is
  // busy, anything else is a failure.
  const OpenOutcome outcome = opened ? OpenOutcome::kOpened : OutcomeOfOpenError(last_open_error());
  open_policy_.OnAttempt(outcome, now_ns, NodeWatched());
  if (opened) watchdog_.OnOpened(accepted_total());
  TellOutcome(outcome);
}

void SerialEndpoint::TellOutcome(OpenOutcome outcome) {
  // busy_ is atomic because busy() may be read from other threads, as the link's stats do.
  busy_.store(outcome == OpenOutcome::kBusy, std::memory_order_relaxed);
  const Told before = told_;
  switch (outcome) {
    case OpenOutcome::kOpened:
      told_ = Told::kUp;
      // The first successful open is told as opened, every later one as reopened.
      Tell(LinkState::kUp, ever_up_ ? "reopened" : "opened");
      ever_up_ = true;
      return;
    case OpenOutcome::kBusy:
      told_ = Told::kBusy;
      // Repeated busy outcomes are told once, until some other outcome or a link down comes
      // between.
      if (before != Told::kBusy) Tell(LinkState::kBusy, BusyReason());
      return;
    case OpenOutcome::kMissing:
      told_ = Told::kMissing;
      // After a link down, or while failing, the wait was already told of.
      if (before == Told::kNothing || before == Told::kBusy) {
        Tell(LinkState::kWaiting, "does not exist yet; waiting for it to appear");
      }
      return;
    case OpenOutcome::kFailed:
      told_ = Told::kFailing;
      // A run of failures is told once, with the reason of the first; the backoff then keeps
      // retrying quietly.
      if (before != Told::kFailing) Tell(LinkState::kWaiting, FailureReason());
      return;
  }
}

void SerialEndpoint::TellDown(const char* reason) {
  busy_.store(false, std::memory_order_relaxed);
  told_ = Told::kDown;
  Tell(LinkState::kDown, reason);
}

void SerialEndpoint::Tell(LinkState state, std::string reason) {
  // Every state other than up, down and busy is reported as waiting.
  const DiagnosticKind kind = state == LinkState::kUp     ? DiagnosticKind::kLinkUp
                              : state == LinkState::kDown ? DiagnosticKind::kLinkDown
                              : state == LinkState::kBusy ? DiagnosticKind::kLinkBusy
                                                          : DiagnosticKind::kLinkWaiting;
  Diagnose(kind, [&](std::ostream& line) {
    // Up and down lines start with "link ", and every state but waiting with its name, so a
    // waiting line is the reason alone.
    if (state == LinkState::kUp || state == LinkState::kDown) line << "link ";
    if (state != LinkState::kWaiting) line << LinkStateName(state) << ": ";
    line << reason;
  });
  // reason is moved only after Diagnose has written it, and each event is stamped with the
  // monotonic clock.
  if (options_.on_state) options_.on_state({state, std::move(reason), MonotonicNs()});
}

std::string SerialEndpoint::BusyReason() const {
  // The holder is looked up only when a node path is known; without one, the reason names no
  // process.
  const std::optional<DeviceHolder> holder =
      NodePath().empty() ? std::nullopt : FindDeviceHolder(NodePath().c_str());
  std::ostringstream reason;
  // A holder with this process's own pid means another link of this same program has the device.
  const bool this_program = holder && holder->pid == getpid();
  reason << "in use by another " << (this_program ? "link of this program" : "program");
  if (holder) {
    reason << " (pid " << holder->pid;
    if (!holder->command.empty()) reason << ", " << holder->command;
    reason << ")";
  }
  reason << "; opening it once it is released";
  return reason.str();
}

std::string SerialEndpoint::FailureReason() const {
  struct stat st {};
  const int error = last_open_error();
  constexpr const char* kWaiting = "; waiting for one in its place";
  // ENODEV is explained by SerialDeviceRefusal when only serial devices are allowed, and otherwise
  // as not a device when a regular file or directory sits at the path. An empty refusal, or any
  // other error, falls through to the generic message.
  if (error == ENODEV && options_.serial_devices_only) {
    const std::string refusal = SerialDeviceRefusal(NodePath().c_str());
    if (!refusal.empty()) return refusal + kWaiting;
  } else if (error == ENODEV && stat(NodePath().c_str(), &st) == 0 &&
             (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    return std::string("is not a device, FIFO or socket") + kWaiting;
  }
  if (error == ENOTTY && options_.serial_devices_only) {
    return std::string("is not a terminal, so not a serial device") + kWaiting;
  }
  return "cannot be opened (" + std::error_code(error, std::generic_category()).message() +
         "); trying again, less often while it keeps failing";
}

// The node counts as gone only when its path is known and stat fails with ENOENT or ENOTDIR; any
// other stat error counts as still there, and the caller then reports a hang-up.
bool SerialEndpoint::NodeGone() const {
  struct stat st {};
  return !NodePath().empty() && stat(NodePath().c_str(), &st) != 0 &&
         (errno == ENOENT || errno == ENOTDIR);
}

const std::string& SerialEndpoint::NodePath() const {
  // With locate, this is what the factory last found, empty before any find succeeds or after one
  // fails.
  return options_.locate ? *located_ : options_.path;
}

bool SerialEndpoint::NodeWatched() const {
  return node_watch_ != nullptr && node_watch_->watching();
}

// -1 stands for no extra descriptor when no node is watched.
int SerialEndpoint::ExtraPollFd() const { return node_watch_ != nullptr ? node_watch_->fd() : -1; }

void SerialEndpoint::BeforeClose(int fd) {
  // An exclusively opened device is released before its fd is closed.
  if (options_.exclusive) ReleaseDevice(fd);
}

}  // namespace zentha_schema::transport
