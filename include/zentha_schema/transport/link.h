// Descriptor helpers that fix the transport's conventions: every descriptor it
// creates is close-on-exec, link descriptors are non-blocking, serial devices
// run raw, and writes never raise SIGPIPE.
//
// Byte-moving calls return a count, 0 when the descriptor would block and -1
// when the link is gone. Nothing here throws or keeps state, and only a refused
// serial path is logged; errno is left as the failing system call set it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace zentha_schema::transport {

// True when O_NONBLOCK is set afterwards; the other status flags are kept.
bool SetNonblocking(int fd);

// Bytes written (possibly fewer than len), 0 if the descriptor would block,
// -1 on any other failure. Sockets are written with MSG_NOSIGNAL; terminals,
// pipes and files fall back to write. EINTR is retried.
long WriteSome(int fd, const uint8_t* data, size_t len);
// The same for a descriptor already known to be a socket (MSG_NOSIGNAL) or
// known not to be one (plain write): no send that fails with ENOTSOCK first.
long WriteSome(int fd, const uint8_t* data, size_t len, bool socket);
// Whether fd is a socket; false when fstat fails.
bool IsSocket(int fd);

// Bytes read (1..max_bytes), 0 if nothing is available now, -1 at end of file
// or on any other failure: a peer that hung up is as gone as a broken one.
// EINTR is retried.
long ReadSome(int fd, uint8_t* buf, size_t max_bytes);

// Discards unsent terminal output, then closes (see CloseKeptFromForks in
// device_lock.h). Negative fd: no-op.
void CloseFd(int fd);

// Bytes the descriptor has accepted but not yet sent (TIOCOUTQ), or -1 when it
// cannot tell. Pseudo-terminals always report 0.
long UnsentOutputBytes(int fd);
using UnsentBytesFn = std::function<long(int fd)>;

// Waits up to timeout_ns for the output the descriptor has accepted to leave
// (`unsent` reaching 0), then closes it, discarding only what is still unsent
// so that closing never blocks on a host that stopped reading. Returns the
// bytes discarded: those still unsent when a terminal's output was flushed,
// 0 for a descriptor that cannot be flushed (its peer may still read them).
// Negative fd: no-op, 0.
std::size_t CloseFdAfterDrain(int fd, int64_t timeout_ns,
                              const UnsentBytesFn& unsent = UnsentOutputBytes);

// cfmakeraw on a terminal; speed and everything cfmakeraw leaves alone stay as
// they are. A descriptor that is not a terminal is left untouched, silently.
void SetRawMode(int fd);

// How OpenSerialFd opens a device; the defaults are what it has always done.
struct SerialOpenOptions {
  // Take the device for this descriptor alone (see TakeDeviceExclusively in
  // device_lock.h) before touching its settings; a device already held so
  // is let go at once: -1, errno EWOULDBLOCK or EBUSY.
  bool exclusive = false;
  // Report a refused path with a diagnostic line; off for a caller that
  // tells its users in its own way.
  bool report_refusal = true;
  // Open nothing but a serial device: a terminal that is not the console
  // (SerialDeviceRefusal), refusing everything else without opening it.
  bool serial_devices_only = false;
};

// Opens read-write without becoming the controlling terminal, raw and
// non-blocking, close-on-exec, kept from forked children (OpenKeptFromForks
// in device_lock.h). A regular file or a directory is refused without being
// opened (-1, errno ENODEV) with one diagnostic line; so, with
// serial_devices_only, is whatever SerialDeviceRefusal refuses (errno ENODEV,
// or ENOTTY for a device found not to be a terminal once open). Otherwise a
// FIFO, socket or other non-terminal device that opens read-write still
// yields a descriptor. -1 on failure.
int OpenSerialFd(const char* path, const SerialOpenOptions& options = {});

// Why the node at `path` (symbolic links followed) is no serial device, as
// words that follow its name: "is a FIFO, not a serial device". Empty when it
// may be one (a terminal that is not the console, as /proc/tty/drivers lists
// the terminals; where that list cannot be read, any character device but the
// console's), or does not exist.
std::string SerialDeviceRefusal(const char* path);

// Connects to a dotted-decimal IPv4 address (no name lookup). timeout_ms <= 0
// connects blocking; otherwise the connect gives up after timeout_ms. The
// result is non-blocking, close-on-exec, with TCP_NODELAY and SO_KEEPALIVE.
// -1 on failure.
int DialTcpFd(const char* host, uint16_t port, int timeout_ms);

// A connected AF_UNIX stream pair, both ends non-blocking and close-on-exec,
// or {-1, -1}.
std::pair<int, int> MakeFdPair();

// Listens on 0.0.0.0:port (SO_REUSEADDR, backlog 4); blocking, close-on-exec.
// -1 on failure.
int OpenTcpListenSocket(uint16_t port);

// Accepts one connection, close-on-exec but blocking; -1 on failure.
int AcceptCloexec(int listen_fd);

// Names the calling thread; the kernel keeps at most 15 characters.
void SetCurrentThreadName(const char* name);

}  // namespace zentha_schema::transport
