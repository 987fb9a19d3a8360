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

#include <chrono>
#include <cstring>
#include <string>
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
  close(fd);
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

}  // namespace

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
  close(fd);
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
  close(fd);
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
  const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Frames written over a regular file would destroy its contents.
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    if (options.report_refusal) {
      Diagnose(DiagnosticKind::kRefusedPath, [&](std::ostream& line) {
        line << "refusing to open " << QuotedPath(path) << ": not a device, FIFO or socket";
      });
    }
    close(fd);
    errno = ENODEV;
    return -1;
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
