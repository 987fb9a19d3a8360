#include "zentha_schema/transport/link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/sysmacros.h>
#include <thread>

#include "zentha_schema/transport/device_lock.h"
#include "zentha_schema/transport/diagnostics.h"

namespace zentha_schema::transport {
namespace {

void SetCloexec(int fd) {
  if (fd < 0) return;
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void SetIntOption(int fd, int level, int name, int value) {
  setsockopt(fd, level, name, &value, sizeof value);
}

// Waits for a non-blocking connect to finish; false on time-out, an
// interrupted poll, or a connect that failed.
bool AwaitConnect(int fd, int timeout_ms) {
  pollfd pfd{fd, POLLOUT, 0};
  if (poll(&pfd, 1, timeout_ms) <= 0) return false;
  int pending_error = 0;
  socklen_t len = sizeof pending_error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending_error, &len) != 0) return false;
  return pending_error == 0;
}

// Fails without leaving the descriptor open, keeping the errno that explains
// the failure rather than whatever close sets.
int CloseAndFail(int fd) {
  const int saved_errno = errno;
  CloseKeptFromForks(fd);
  errno = saved_errno;
  return -1;
}

// The path as text that cannot break the diagnostic line: printable ASCII
// kept, everything else escaped.
std::string QuotedPath(const char* path) {
  std::string quoted = "\"";
  for (const char* p = path; *p != '\0'; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      quoted += static_cast<char>(byte);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      quoted += "\\x";
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 0xF];
    }
  }
  quoted += '"';
  return quoted;
}

// What a character device is as a terminal.
enum class TerminalKind : uint8_t {
  kTerminal,     // a serial port, a pseudo-terminal's device side, a USB gadget's...
  kConsole,      // a virtual console or the system console
  kSystem,       // the controlling terminal (/dev/tty), the pseudo-terminal multiplexer, a master side
  kNotTerminal,  // no terminal at all (/dev/null)
  kUnknown,      // no list of terminals to ask: opening it tells
};

// "64" or "64-95": whether `minor_number` is in it.
bool InMinors(std::string_view minors, unsigned minor_number) {
  const std::size_t dash = minors.find('-');
  const std::string_view first_text = minors.substr(0, dash);
  const std::string_view last_text = dash == std::string_view::npos ? first_text : minors.substr(dash + 1);
  unsigned first = 0;
  unsigned last = 0;
  const auto parse = [](std::string_view text, unsigned* out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return error == std::errc() && end == text.data() + text.size();
  };
  return parse(first_text, &first) && parse(last_text, &last) && first <= minor_number &&
         minor_number <= last;
}

// Asks /proc/tty/drivers, where each line is one terminal driver: its name,
// node, major number, minors and type ("serial", "pty:slave", "console",
// "system:/dev/tty", ...). Without that list, only the console's numbers
// (major 4 below minor 64, major 5) are known.
TerminalKind TerminalKindOf(dev_t device) {
  const unsigned device_major = major(device);
  const unsigned device_minor = minor(device);
  std::ifstream drivers("/proc/tty/drivers");
  std::string line;
  bool listed_any = false;
  while (std::getline(drivers, line)) {
    listed_any = true;
    std::istringstream fields(line);
    std::string name, node, major_text, minors, type;
    if (!(fields >> name >> node >> major_text >> minors >> type)) continue;
    if (major_text != std::to_string(device_major) || !InMinors(minors, device_minor)) continue;
    if (type == "console" || type == "system:console" || type == "system:vtmaster") {
      return TerminalKind::kConsole;
    }
    if (type.starts_with("system") || type == "pty:master") return TerminalKind::kSystem;
    return TerminalKind::kTerminal;
  }
  if (listed_any) return TerminalKind::kNotTerminal;
  if ((device_major == 4 && device_minor < 64) || (device_major == 5 && device_minor == 1)) {
    return TerminalKind::kConsole;
  }
  return device_major == 5 ? TerminalKind::kSystem : TerminalKind::kUnknown;
}

constexpr const char* kNotATerminal = "is not a terminal, so not a serial device";

// SerialDeviceRefusal for a node whose stat is `st`.
std::string RefusalOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "is a directory, not a serial device";
  if (S_ISREG(st.st_mode)) return "is a regular file, not a serial device";
  if (S_ISFIFO(st.st_mode)) return "is a FIFO, not a serial device";
  if (S_ISSOCK(st.st_mode)) return "is a socket, not a serial device";
  if (!S_ISCHR(st.st_mode)) return "is a block device, not a serial device";
  switch (TerminalKindOf(st.st_rdev)) {
    case TerminalKind::kConsole:
      return "is the console, not a serial device";
    case TerminalKind::kSystem:
      return "is a terminal of the system, not a serial device";
    case TerminalKind::kNotTerminal:
      return kNotATerminal;
    case TerminalKind::kTerminal:
    case TerminalKind::kUnknown:
      break;
  }
  return {};
}

// Frames written over a regular file would destroy its contents.
std::string PlainRefusalOf(const struct stat& st) {
  return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ? "not a device, FIFO or socket" : "";
}

// Refuses `path` for `reason` (-1, errno as given), with one line if asked.
int Refuse(const char* path, const SerialOpenOptions& options, const std::string& reason,
           int error) {
  if (options.report_refusal) {
    Diagnose(DiagnosticKind::kRefusedPath, [&](std::ostream& line) {
      line << "refusing to open " << QuotedPath(path) << ": "
           << (options.serial_devices_only ? "it " : "") << reason;
    });
  }
  errno = error;
  return -1;
}

}  // namespace

std::string SerialDeviceRefusal(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0) return {};
  return RefusalOf(st);
}

bool SetNonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

long WriteSome(int fd, const uint8_t* data, size_t len) {
  for (;;) {
    long written = send(fd, data, len, MSG_NOSIGNAL);
    if (written >= 0) return written;
    if (errno == ENOTSOCK) {
      written = write(fd, data, len);
      if (written >= 0) return written;
    }
    // Back to send on EINTR, even for a non-socket: the descriptor is not
    // remembered between attempts.
    if (errno == EINTR) continue;
    return errno == EAGAIN ? 0 : -1;
  }
}

long WriteSome(int fd, const uint8_t* data, size_t len, bool socket) {
  for (;;) {
    const long written = socket ? send(fd, data, len, MSG_NOSIGNAL) : write(fd, data, len);
    if (written >= 0) return written;
    if (errno == EINTR) continue;
    return errno == EAGAIN ? 0 : -1;
  }
}

bool IsSocket(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

long ReadSome(int fd, uint8_t* buf, size_t max_bytes) {
  for (;;) {
    const long got = read(fd, buf, max_bytes);
    if (got > 0) return got;
    if (got == 0) return -1;
    if (errno == EINTR) continue;
    return errno == EAGAIN ? 0 : -1;
  }
}

void CloseFd(int fd) {
  if (fd < 0) return;
  tcflush(fd, TCOFLUSH);
  CloseKeptFromForks(fd);
}

long UnsentOutputBytes(int fd) {
  int unsent = 0;
  return ioctl(fd, TIOCOUTQ, &unsent) == 0 ? unsent : -1;
}

std::size_t CloseFdAfterDrain(int fd, int64_t timeout_ns, const UnsentBytesFn& unsent) {
  if (fd < 0) return 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout_ns);
  long left = unsent(fd);
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    left = unsent(fd);
  }
  // A socket's queue cannot be flushed: its peer still reads every byte.
  const bool discarded = left > 0 && tcflush(fd, TCOFLUSH) == 0;
  CloseKeptFromForks(fd);
  return discarded ? static_cast<std::size_t>(left) : 0;
}

void SetRawMode(int fd) {
  termios tio;
  std::memset(&tio, 0, sizeof tio);
  if (tcgetattr(fd, &tio) != 0) return;
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);
}

int OpenSerialFd(const char* path, const SerialOpenOptions& options) {
  // Looked at before it is opened: opening a FIFO, the console or some other
  // device is not without effects of its own.
  struct stat st {};
  if (stat(path, &st) != 0) return -1;
  std::string refusal = options.serial_devices_only ? RefusalOf(st) : PlainRefusalOf(st);
  if (!refusal.empty()) return Refuse(path, options, refusal, ENODEV);
  // Non-blocking from the start: a terminal without carrier would otherwise
  // hold the open, and every fork of the process with it.
  const int fd = OpenKeptFromForks(
      [path] { return open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) return -1;
  // What was opened, should the node have changed since it was looked at.
  if (fstat(fd, &st) != 0) return CloseAndFail(fd);
  refusal = options.serial_devices_only ? RefusalOf(st) : PlainRefusalOf(st);
  if (refusal.empty() && options.serial_devices_only && !isatty(fd)) refusal = kNotATerminal;
  if (!refusal.empty()) {
    CloseKeptFromForks(fd);
    return Refuse(path, options, refusal, refusal == kNotATerminal ? ENOTTY : ENODEV);
  }
  // Before raw mode: a device another program holds keeps its settings.
  if (options.exclusive && !TakeDeviceExclusively(fd)) return CloseAndFail(fd);
  SetRawMode(fd);
  if (!SetNonblocking(fd)) {
    if (options.exclusive) ReleaseDevice(fd);
    return CloseAndFail(fd);
  }
  return fd;
}

int DialTcpFd(const char* host, uint16_t port, int timeout_ms) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) return -1;

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  SetCloexec(fd);

  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  if (timeout_ms <= 0) {
    if (connect(fd, sa, sizeof addr) != 0) return CloseAndFail(fd);
    if (!SetNonblocking(fd)) return CloseAndFail(fd);
  } else {
    if (!SetNonblocking(fd)) return CloseAndFail(fd);
    if (connect(fd, sa, sizeof addr) != 0) {
      if (errno != EINPROGRESS) return CloseAndFail(fd);
      if (!AwaitConnect(fd, timeout_ms)) return CloseAndFail(fd);
    }
  }

  SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  return fd;
}

std::pair<int, int> MakeFdPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {-1, -1};
  for (const int fd : fds) {
    SetNonblocking(fd);
    SetCloexec(fd);
  }
  return {fds[0], fds[1]};
}

int OpenTcpListenSocket(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  SetCloexec(fd);
  SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return CloseAndFail(fd);
  }
  if (listen(fd, 4) != 0) return CloseAndFail(fd);
  return fd;
}

int AcceptCloexec(int listen_fd) { return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }

void SetCurrentThreadName(const char* name) {
  prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(name), 0, 0, 0);
}

}  // namespace zentha_schema::transport
