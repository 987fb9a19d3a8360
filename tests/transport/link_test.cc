/*
 * Runs the link's descriptor helpers against real kernel objects: pipes, socket pairs,
 * pseudo-terminals, FIFOs, temporary files and loopback TCP. UniqueFd owns each descriptor, so
 * every exit from a test closes what it opened. OpenDescriptorCount, taken before and after a
 * failing call, shows the failure left nothing open. RunInterrupted forces EINTR into blocking
 * reads and writes, and DefaultSigpipe shows that writes to a vanished peer return errors instead
 * of killing the process.
 */
#include "zentha_schema/transport/link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/endpoint_harness.h"

namespace zentha_schema::transport {
namespace {

using std::chrono::milliseconds;

// Move-only owner of one descriptor; declaring the move constructor deletes the implicit copy, so
// two owners can never close the same number.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    // Takes other's descriptor first, then closes its own old one in Reset.
    Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { Reset(); }
  int get() const { return fd_; }
  // Hands the descriptor out without closing it. The caller then owns it, as tests that pass a
  // descriptor to CloseFd need.
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    // Negative values mean empty, so nothing is closed for them.
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct FdPair {
  UniqueFd a;
  UniqueFd b;
};

// The directory iterator holds a descriptor of its own while counting. That adds the same one
// entry to both counts, so before-and-after comparisons stay exact.
size_t OpenDescriptorCount() {
  const std::filesystem::directory_iterator fds("/proc/self/fd");
  return static_cast<size_t>(std::distance(begin(fds), end(fds)));
}

bool IsNonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
bool IsCloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
// F_GETFD fails with EBADF only when the number is not open, so this tells closed from merely
// misconfigured.
bool IsClosed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

bool WaitReadable(int fd, int timeout_ms = 2'000) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, timeout_ms) == 1;
}

// The value starts at -1 and getsockopt's result is ignored, so a caller sees -1 if the call does
// not fill it in.
int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  getsockopt(fd, level, name, &value, &len);
  return value;
}

// Returns the port the kernel picked for a socket bound to port 0, in host byte order.
uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Both ends are non-blocking and close-on-exec by default. Tests that need a call to sleep pass
// O_CLOEXEC alone.
FdPair Pipe(int flags = O_NONBLOCK | O_CLOEXEC) {
  int fds[2] = {-1, -1};
  EXPECT_EQ(pipe2(fds, flags), 0);
  // fds[0] is the read end and fds[1] the write end, so a is read and b is written.
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};  // read end, write end
}

FdPair SocketPair() {
  int fds[2] = {-1, -1};
  // Both ends are non-blocking, so an empty read returns at once instead of waiting.
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A pseudo-terminal: the master stands in for the USB host, the slave path for
// the serial device.
struct Pty {
  UniqueFd master;
  std::string slave_path;
};

// grantpt and unlockpt must succeed before the slave can be opened. ptsname then names that slave.
Pty OpenPty() {
  Pty pty{UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)), {}};
  EXPECT_GE(pty.master.get(), 0);
  EXPECT_EQ(grantpt(pty.master.get()), 0);
  EXPECT_EQ(unlockpt(pty.master.get()), 0);
  pty.slave_path = ptsname(pty.master.get());
  return pty;
}

UniqueFd OpenSlave(const Pty& pty) {
  // O_NOCTTY keeps this test process from taking the slave as its controlling terminal.
  return UniqueFd(open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the XXXXXX in place, which is why the pattern is a mutable string passed
    // through data().
    std::string pattern = (std::filesystem::temp_directory_path() / "link_test.XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr) << std::strerror(errno);
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    // Removes the directory and everything the test created in it, even when a check failed.
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  std::string operator/(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Keeps reading until 200 ms pass with nothing readable, or read reports end or error, so output
// that arrives in bursts is collected whole.
std::string ReadAvailable(int fd) {
  std::string out;
  char buf[4096];
  // Each read takes at most 4096 bytes; larger output takes more turns of the loop.
  while (WaitReadable(fd, 200)) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Views a string's characters as the bytes WriteSome takes; the string must outlive the pointer.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// ---------------------------------------------------------------------------
// Bad descriptors

TEST(LinkBadDescriptor, ReportsFailureWithoutThrowing) {
  // Opened first so that its numbers are taken before closed_fd is chosen.
  FdPair not_a_listener = SocketPair();
  // Nothing may open a descriptor from here on, or it could take this number.
  int closed_fd;
  {
    FdPair p = Pipe();
    // The pipe closes when the block ends, so closed_fd names a number that is free, not one in
    // use.
    closed_fd = p.a.get();
  }
  // -1 and a closed number must both fail cleanly. SetRawMode and CloseFd return nothing, so
  // reaching the next iteration is their check.
  for (const int fd : {-1, closed_fd}) {
    SCOPED_TRACE(fd);
    uint8_t buf[8] = {};
    EXPECT_FALSE(SetNonblocking(fd));
    EXPECT_EQ(WriteSome(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(ReadSome(fd, buf, sizeof buf), -1);
    EXPECT_EQ(AcceptCloexec(fd), -1);
    SetRawMode(fd);
    CloseFd(fd);
  }
  // A socket pair end is open but was never listening, so accept on it fails too.
  EXPECT_EQ(AcceptCloexec(not_a_listener.a.get()), -1);
}

// ---------------------------------------------------------------------------
// SetNonblocking

TEST(SetNonblocking, AddsFlagAndKeepsOthers) {
  TempDir dir;
  // O_APPEND is set first so the test can see that SetNonblocking adds its flag to the others
  // instead of replacing them.
  UniqueFd file(open((dir / "f").c_str(), O_CREAT | O_RDWR | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_GE(file.get(), 0);
  ASSERT_FALSE(IsNonblocking(file.get()));

  EXPECT_TRUE(SetNonblocking(file.get()));
  const int flags = fcntl(file.get(), F_GETFL);
  EXPECT_NE(flags & O_NONBLOCK, 0);
  // The earlier flag survives, so the helper reads the flags, adds O_NONBLOCK and writes them
  // back.
  EXPECT_NE(flags & O_APPEND, 0);
}

// ---------------------------------------------------------------------------
// ReadSome

TEST(ReadSome, CountsThenZeroWhenEmptyThenMinusOneAtEof) {
  FdPair pipe = Pipe();
  uint8_t buf[4];
  // errno is cleared so the EAGAIN check below can only come from this read.
  errno = 0;
  // An empty non-blocking pipe gives 0, meaning nothing yet, not a failure.
  EXPECT_EQ(ReadSome(pipe.a.get(), buf, sizeof buf), 0) << "empty non-blocking pipe";
  EXPECT_EQ(errno, EAGAIN);

  ASSERT_EQ(write(pipe.b.get(), "0123456789", 10), 10);
  // Ten bytes through a four-byte buffer come back as 4, then 4, then 2.
  EXPECT_EQ(ReadSome(pipe.a.get(), buf, sizeof buf), 4);
  EXPECT_EQ(std::memcmp(buf, "0123", 4), 0);
  EXPECT_EQ(ReadSome(pipe.a.get(), buf, sizeof buf), 4);
  EXPECT_EQ(ReadSome(pipe.a.get(), buf, sizeof buf), 2);
  EXPECT_EQ(std::memcmp(buf, "89", 2), 0);
  // The pipe is empty again, but its writer is still open, so the answer is 0, not -1.
  EXPECT_EQ(ReadSome(pipe.a.get(), buf, sizeof buf), 0);

  ASSERT_EQ(write(pipe.b.get(), "xy", 2), 2);
  // Closing the writer ends the pipe once its remaining two bytes are read.
  pipe.b.Reset();
  EXPECT_EQ(ReadSome(pipe.a.get(), buf, sizeof buf), 2) << "data before EOF is still read";
  EXPECT_EQ(ReadSome(pipe.a.get(), buf, sizeof buf), -1) << "EOF is a gone link, not 'nothing yet'";
}

TEST(ReadSome, SocketPeerClosedIsMinusOne) {
  FdPair sock = SocketPair();
  // Closing one end of the pair makes the other see end of stream.
  sock.b.Reset();
  uint8_t buf[4];
  EXPECT_EQ(ReadSome(sock.a.get(), buf, sizeof buf), -1);
}

// ---------------------------------------------------------------------------
// EINTR: a blocking call interrupted by a signal whose handler does not
// restart system calls must be retried, not reported as a dead link.

std::atomic<int> g_sigusr1_count{0};
// Counts the deliveries in an atomic, so a waiting thread can tell when the handler has run.
void CountSigusr1(int) { g_sigusr1_count.fetch_add(1); }

class InterruptingSignal {
 public:
  InterruptingSignal() {
    // No signal is masked while the handler runs.
    struct sigaction sa {};
    sa.sa_handler = CountSigusr1;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the kernel returns EINTR
    // The previous action is saved, so the destructor can restore it for later tests.
    sigaction(SIGUSR1, &sa, &old_);
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

// The fifth line of a thread's stat names its state. The state letter follows the ") " that ends
// the command name, and rfind finds the last parenthesis in case the name itself holds one.
char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t paren = line.rfind(')');
  // A missing or cut-short line gives '?', which never matches 'S', so the caller keeps polling.
  return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
}

// Runs blocking_call on a thread, waits until that thread sleeps in the
// kernel, interrupts it with SIGUSR1, then calls unblock so that a retried
// call can complete. Returns blocking_call's result.
long RunInterrupted(const std::function<long()>& blocking_call,
                    const std::function<void()>& unblock) {
  // The handler is installed before the thread starts: under SIGUSR1's default action, a signal on
  // a stray path would end the process.
  InterruptingSignal handler;
  std::atomic<pid_t> tid{0};
  long result = 0;
  std::thread caller([&] {
    // The thread publishes its id so that its state can be read from /proc while it is blocked.
    tid.store(gettid());
    result = blocking_call();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  bool blocked = false;
  // Polls for up to 2 s, once a millisecond, until the thread is in 'S', sleeping in the kernel,
  // so that the signal lands inside the blocking call.
  while (!blocked && std::chrono::steady_clock::now() < deadline) {
    blocked = tid.load() != 0 && ThreadState(tid.load()) == 'S';
    if (!blocked) std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_TRUE(blocked) << "the call never blocked, so the signal may not interrupt it";
  // The count taken before the signal lets the loop below see this delivery, whatever earlier
  // tests left in the counter.
  const int before = g_sigusr1_count.load();
  // pthread_kill aims at the caller thread alone, so only its system call is interrupted.
  pthread_kill(caller.native_handle(), SIGUSR1);
  while (g_sigusr1_count.load() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_GT(g_sigusr1_count.load(), before) << "signal not delivered";
  // Unblocking only after the handler has run means the first attempt already failed with EINTR,
  // so the result that comes back must be from a retry.
  unblock();
  caller.join();
  return result;
}

TEST(ReadSome, RetriesAfterInterruption) {
  // The read end must block so that the read sleeps and can be interrupted.
  FdPair pipe = Pipe(O_CLOEXEC);  // blocking, so the read sleeps
  uint8_t buf[8];
  const long got = RunInterrupted([&] { return ReadSome(pipe.a.get(), buf, sizeof buf); },
                                  [&] { ASSERT_EQ(write(pipe.b.get(), "abc", 3), 3); });
  EXPECT_EQ(got, 3);
}

TEST(WriteSome, RetriesAfterInterruption) {
  FdPair pipe = Pipe(O_CLOEXEC);
  // Fill the pipe while non-blocking, then let the write end block again.
  ASSERT_EQ(fcntl(pipe.b.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string chunk(4096, 'f');
  while (write(pipe.b.get(), chunk.data(), chunk.size()) > 0) {
  }
  // Setting the status flags to 0 clears O_NONBLOCK, so the 100-byte write below sleeps on the
  // full pipe.
  ASSERT_EQ(fcntl(pipe.b.get(), F_SETFL, 0), 0);

  const std::string data(100, 'w');
  const long wrote = RunInterrupted(
      [&] { return WriteSome(pipe.b.get(), Bytes(data), data.size()); },
      [&] {
        // One read of up to 1 MiB frees room, so the retried write of 100 bytes completes in full.
        std::vector<char> sink(1 << 20);
        ASSERT_GT(read(pipe.a.get(), sink.data(), sink.size()), 0);
      });
  EXPECT_EQ(wrote, 100);
}

// ---------------------------------------------------------------------------
// WriteSome

TEST(WriteSome, NonSocketsFallBackToWrite) {
  const std::string data = "hello";
  {
    SCOPED_TRACE("pipe");
    FdPair pipe = Pipe();
    // All five bytes are accepted at once on a pipe, a terminal and a regular file alike.
    EXPECT_EQ(WriteSome(pipe.b.get(), Bytes(data), data.size()), 5);
    EXPECT_EQ(ReadAvailable(pipe.a.get()), data);
  }
  {
    SCOPED_TRACE("terminal");
    Pty pty = OpenPty();
    UniqueFd slave = OpenSlave(pty);
    ASSERT_GE(slave.get(), 0);
    EXPECT_EQ(WriteSome(slave.get(), Bytes(data), data.size()), 5);
    EXPECT_EQ(ReadAvailable(pty.master.get()), data);
  }
  {
    SCOPED_TRACE("regular file");
    TempDir dir;
    UniqueFd file(open((dir / "f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
    EXPECT_EQ(WriteSome(file.get(), Bytes(data), data.size()), 5);
    char back[8] = {};
    // pread reads at offset 0, because the file offset already sits past the written bytes.
    EXPECT_EQ(pread(file.get(), back, sizeof back, 0), 5);
    EXPECT_EQ(std::string(back), data);
  }
}

// A write larger than the buffer returns the part that fit; once full, 0.
TEST(WriteSome, PartialThenZeroWhenFull) {
  // 4 MiB is more than the first write can take, so the first write is partial.
  const std::string data(4 << 20, 'x');
  const struct {
    const char* kind;
    FdPair (*make)();
    // Which end of the pair writes: index 0 is a and 1 is b. The pipe has to use its write end.
    int write_end;
  } kCases[] = {
      {"socket pair", [] { return SocketPair(); }, 0},
      {"pipe", [] { return Pipe(); }, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    FdPair ends = c.make();
    const int writer = c.write_end == 0 ? ends.a.get() : ends.b.get();
    const int reader = c.write_end == 0 ? ends.b.get() : ends.a.get();

    const long first = WriteSome(writer, Bytes(data), data.size());
    EXPECT_GT(first, 0);
    EXPECT_LT(first, static_cast<long>(data.size()));
    long more = 1;
    // Keeps writing, up to 1000 times, until a write returns 0 because the buffer is full.
    for (int i = 0; i < 1000 && more > 0; ++i) more = WriteSome(writer, Bytes(data), data.size());
    errno = 0;
    // A single byte is refused once the buffer is full: the result is 0 with EAGAIN, not -1, so a
    // full buffer never reads as a lost link.
    EXPECT_EQ(WriteSome(writer, Bytes(data), 1), 0);
    EXPECT_EQ(errno, EAGAIN);

    uint8_t buf[16];
    // The reader end gets the bytes that were accepted, so the writes above really queued data.
    ASSERT_EQ(ReadSome(reader, buf, sizeof buf), 16);
    EXPECT_EQ(buf[0], 'x');
  }
}

// SIGPIPE keeps its default disposition here: if WriteSome raised it, the
// test process would die.
class DefaultSigpipe : public ::testing::Test {
 protected:
  // Forces the default action and keeps the previous one, which TearDown restores.
  void SetUp() override { old_ = signal(SIGPIPE, SIG_DFL); }
  void TearDown() override { signal(SIGPIPE, old_); }

 private:
  sighandler_t old_ = SIG_DFL;
};

TEST_F(DefaultSigpipe, WriteToSocketPairWithPeerGoneIsMinusOne) {
  FdPair sock = SocketPair();
  sock.b.Reset();
  const std::string data = "ping";
  EXPECT_EQ(WriteSome(sock.a.get(), Bytes(data), data.size()), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST_F(DefaultSigpipe, WriteToTcpWithPeerGoneIsMinusOne) {
  // Port 0 lets the kernel choose a free port; LocalPort reads it back for the dial.
  UniqueFd listener(OpenTcpListenSocket(0));
  ASSERT_GE(listener.get(), 0);
  UniqueFd client(DialTcpFd("127.0.0.1", LocalPort(listener.get()), 2'000));
  ASSERT_GE(client.get(), 0);
  UniqueFd server(AcceptCloexec(listener.get()));
  ASSERT_GE(server.get(), 0);
  // Closing the accepted end makes the client's peer go away.
  server.Reset();

  // The first write may still be accepted locally; the peer's reset then
  // turns the next ones into EPIPE (or ECONNRESET).
  const std::string data = "ping";
  long result = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Writes every 5 ms for up to 2 s, until the kernel reports the broken connection as -1.
  while (result >= 0 && std::chrono::steady_clock::now() < deadline) {
    result = WriteSome(client.get(), Bytes(data), data.size());
    if (result >= 0) std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(result, -1);
}

// ---------------------------------------------------------------------------
// CloseFd

TEST(CloseFd, NegativeDoesNothing) {
  errno = 0;
  CloseFd(-1);
  EXPECT_EQ(errno, 0) << "no system call expected";
}

TEST(CloseFd, ClosesNonTerminalDespiteFailedFlush) {
  FdPair pipe = Pipe();
  // Released first, so the UniqueFd will not close the number a second time after CloseFd.
  const int write_end = pipe.b.Release();
  CloseFd(write_end);
  EXPECT_TRUE(IsClosed(write_end));
  uint8_t buf[1];
  // The reader sees end of stream, so the descriptor really was closed even though its flush
  // failed.
  EXPECT_EQ(ReadSome(pipe.a.get(), buf, 1), -1) << "reader must see the writer gone";
}

// ---------------------------------------------------------------------------
// UnsentOutputBytes and CloseFdAfterDrain

TEST(UnsentOutputBytes, PseudoTerminalReportsNothingAndAPipeCannotTell) {
  const Pty pty = OpenPty();
  const UniqueFd slave = OpenSlave(pty);
  ASSERT_GE(slave.get(), 0);
  // Six bytes sit unread on the master.
  ASSERT_EQ(write(slave.get(), "unread", 6), 6);
  // The query still reports 0 for the slave.
  EXPECT_EQ(UnsentOutputBytes(slave.get()), 0);
  const FdPair pipe = Pipe();
  // A pipe has no such query, so it answers -1 rather than a count.
  EXPECT_EQ(UnsentOutputBytes(pipe.b.get()), -1);
}

// The close waits while output is reported unsent, up to its timeout, then
// throws away what is left: counted when a terminal's output was flushed,
// not for a socket, whose peer still reads every byte.
TEST(CloseFdAfterDrain, WaitsForTheOutputQueueThenCountsWhatItFlushed) {
  // Each case gives the query's successive answers; once they run out, the last answer repeats.
  const struct {
    const char* what;
    bool terminal;
    std::vector<long> reports;  // the query's successive answers; the last repeats
    std::size_t discarded;
  } kCases[] = {
      {"terminal, nothing unsent", true, {0}, 0},
      {"terminal, drained while the close waits", true, {300, 200, 0}, 0},
      {"terminal, output stuck", true, {300, 120}, 120},
      {"terminal, the query fails", true, {-1}, 0},
      {"socket, output stuck", false, {300, 120}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Pty pty = OpenPty();
    FdPair socket = SocketPair();
    // Released so that CloseFdAfterDrain alone closes the descriptor, and IsClosed can check that
    // it did.
    const int fd = c.terminal ? OpenSlave(pty).Release() : socket.b.Release();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "accepted", 8), 8);
    std::size_t queries = 0;
    const auto unsent = [&](int queried) {
      EXPECT_EQ(queried, fd);
      // std::min clamps the index at the last answer, so that answer repeats for as long as the
      // close keeps asking.
      return c.reports[std::min(queries++, c.reports.size() - 1)];
    };
    EXPECT_EQ(CloseFdAfterDrain(fd, 200'000'000, unsent), c.discarded);
    EXPECT_TRUE(IsClosed(fd));
    // At least one query per listed answer shows the close kept asking while output was still
    // unsent.
    EXPECT_GE(queries, c.reports.size());
    if (!c.terminal) {
      EXPECT_EQ(ReadAvailable(socket.a.get()), "accepted");
    }
  }
  // -1 is accepted with the default query and discards nothing.
  EXPECT_EQ(CloseFdAfterDrain(-1, 200'000'000), 0u);
}

// ---------------------------------------------------------------------------
// SetRawMode and OpenSerialFd

// cfmakeraw's result applied to the terminal's own settings: the speed and the
// bits cfmakeraw leaves alone must survive.
TEST(SetRawMode, AppliesCfmakerawAndNothingElse) {
  Pty pty = OpenPty();
  UniqueFd slave = OpenSlave(pty);
  ASSERT_GE(slave.get(), 0);
  termios cooked{};
  ASSERT_EQ(tcgetattr(slave.get(), &cooked), 0);
  // Canonical mode, echo and CLOCAL are set first, so each of raw mode's changes would show.
  cooked.c_lflag |= ICANON | ECHO;
  cooked.c_cflag |= CLOCAL;
  // A speed is set that raw mode must keep.
  cfsetspeed(&cooked, B9600);
  ASSERT_EQ(tcsetattr(slave.get(), TCSANOW, &cooked), 0);

  SetRawMode(slave.get());

  // The expected settings are cfmakeraw applied to the terminal's own settings, so any extra
  // change made by SetRawMode fails one of the comparisons below.
  termios want = cooked;
  cfmakeraw(&want);
  termios got{};
  ASSERT_EQ(tcgetattr(slave.get(), &got), 0);
  EXPECT_EQ(got.c_iflag, want.c_iflag);
  EXPECT_EQ(got.c_oflag, want.c_oflag);
  EXPECT_EQ(got.c_cflag, want.c_cflag);
  EXPECT_EQ(got.c_lflag, want.c_lflag);
  EXPECT_EQ(got.c_cc[VMIN], want.c_cc[VMIN]);
  EXPECT_EQ(got.c_cc[VTIME], want.c_cc[VTIME]);
  EXPECT_EQ(cfgetospeed(&got), B9600);
}

TEST(SetRawMode, NonTerminalIsLeftAlone) {
  FdPair pipe = Pipe();
  const int flags = fcntl(pipe.a.get(), F_GETFL);
  // errno is cleared so that ENOTTY can only come from SetRawMode's attempt.
  errno = 0;
  SetRawMode(pipe.a.get());
  EXPECT_EQ(errno, ENOTTY);
  // The descriptor's status flags are unchanged, so the pipe was left alone.
  EXPECT_EQ(fcntl(pipe.a.get(), F_GETFL), flags);
}

TEST(OpenSerialFd, TerminalIsRawNonblockingCloexec) {
  Pty pty = OpenPty();
  UniqueFd fd(OpenSerialFd(pty.slave_path.c_str()));
  ASSERT_GE(fd.get(), 0);
  EXPECT_TRUE(IsNonblocking(fd.get()));
  EXPECT_TRUE(IsCloexec(fd.get()));

  uint8_t buf[16];
  // Nothing has been written by the master yet, so a non-blocking read gives 0.
  EXPECT_EQ(ReadSome(fd.get(), buf, sizeof buf), 0);

  // Cooked mode would hold a line without a newline back and turn CR into NL.
  ASSERT_EQ(write(pty.master.get(), "a\rb", 3), 3);
  ASSERT_TRUE(WaitReadable(fd.get()));
  ASSERT_EQ(ReadSome(fd.get(), buf, sizeof buf), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "a\rb");

  // Nor may output gain a CR before NL.
  const std::string line = "x\n";
  // Both bytes go out, and the master reads exactly "x\n" with no CR added.
  EXPECT_EQ(WriteSome(fd.get(), Bytes(line), line.size()), 2);
  EXPECT_EQ(ReadAvailable(pty.master.get()), line);
}

TEST(OpenSerialFd, FifoOpensReadWrite) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  UniqueFd fd(OpenSerialFd(fifo.c_str()));
  ASSERT_GE(fd.get(), 0);
  EXPECT_TRUE(IsNonblocking(fd.get()));
  EXPECT_TRUE(IsCloexec(fd.get()));
  // A FIFO is opened read-write, not read-only.
  EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_ACCMODE, O_RDWR);

  // A FIFO opened read-write is its own writer, so an empty one would block
  // rather than end.
  uint8_t buf[4];
  EXPECT_EQ(ReadSome(fd.get(), buf, sizeof buf), 0);
  const std::string data = "ab";
  // The same descriptor writes two bytes and then reads them back.
  EXPECT_EQ(WriteSome(fd.get(), Bytes(data), data.size()), 2);
  EXPECT_EQ(ReadSome(fd.get(), buf, sizeof buf), 2);
}

// A link writes frames over whatever it opens: a regular file would lose its
// contents, so it is refused, with one line saying why.
TEST(OpenSerialFd, RefusesRegularFilesUntouched) {
  TempDir dir;
  const std::string file = dir / "notes.txt";
  const std::string contents = "keep me\n";
  std::ofstream(file) << contents;
  zentha_schema::testing::StderrCapture err;

  // Counted before the call, to show a refusal opens nothing.
  const size_t before = OpenDescriptorCount();
  errno = 0;
  EXPECT_EQ(OpenSerialFd(file.c_str()), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(OpenDescriptorCount(), before);
  std::ifstream in(file);
  // The file still holds exactly what it held before the call.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), contents);
  // The refusal is reported exactly once, naming the path in quotes.
  EXPECT_EQ(err.Count("zentha-schema: refusing to open \"" + file +
                      "\": not a device, FIFO or socket\n"),
            1u);
}

TEST(OpenSerialFd, FailsWithoutLeaking) {
  TempDir dir;
  const struct {
    std::string path;
    int err;
  } kCases[] = {
      {dir / "missing", ENOENT},
      {dir / ".", ENODEV},  // refused before it is opened, as a regular file is
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const size_t before = OpenDescriptorCount();
    errno = 0;
    EXPECT_EQ(OpenSerialFd(c.path.c_str()), -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
}

// What a program's link asks for: nothing opened but a terminal that is not
// the console. Everything else is refused before it is opened (a FIFO opened
// read-write would read back its own frames), with the words that say what
// it is; a terminal opens as before.
TEST(OpenSerialFd, SerialDevicesOnlyOpensATerminalAndNothingElse) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string file = dir / "file";
  std::ofstream(file) << "keep me\n";
  // No refusal text is printed; the open accepts only terminals that are not the console.
  const SerialOpenOptions only{.report_refusal = false, .serial_devices_only = true};
  const struct {
    std::string path;
    std::string refusal;
  } kCases[] = {
      {fifo, "is a FIFO, not a serial device"},
      {file, "is a regular file, not a serial device"},
      {dir / ".", "is a directory, not a serial device"},
      {"/dev/null", "is not a terminal, so not a serial device"},
      {"/dev/tty0", "is the console, not a serial device"},
      {"/dev/console", "is the console, not a serial device"},
      {"/dev/tty", "is a terminal of the system, not a serial device"},
      {"/dev/ptmx", "is a terminal of the system, not a serial device"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    if (access(c.path.c_str(), F_OK) != 0) continue;  // not every system has every node
    // SerialDeviceRefusal gives the same words that the refusal reports, one for each kind of
    // node.
    EXPECT_EQ(SerialDeviceRefusal(c.path.c_str()), c.refusal);
    const size_t before = OpenDescriptorCount();
    errno = 0;
    // Each of these paths is refused with ENODEV, and the descriptor count shows it was never
    // opened.
    EXPECT_EQ(OpenSerialFd(c.path.c_str(), only), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
  // Never opened: a FIFO with a reader would take a writer that does not wait.
  errno = 0;
  EXPECT_EQ(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), -1);
  // ENXIO shows that no descriptor still holds the FIFO for reading, so the refused open left no
  // reader behind.
  EXPECT_EQ(errno, ENXIO);
  EXPECT_EQ(SerialDeviceRefusal((dir / "missing").c_str()), "");

  Pty pty = OpenPty();
  EXPECT_EQ(SerialDeviceRefusal(pty.slave_path.c_str()), "");
  // A pseudo-terminal slave passes the serial-only check, and it opens non-blocking and
  // close-on-exec like any other terminal.
  UniqueFd fd(OpenSerialFd(pty.slave_path.c_str(), only));
  ASSERT_GE(fd.get(), 0);
  EXPECT_TRUE(IsNonblocking(fd.get()));
  EXPECT_TRUE(IsCloexec(fd.get()));
}

// ---------------------------------------------------------------------------
// TCP and socket pairs

TEST(DialTcpFd, RejectsAnythingButDottedIpv4) {
  // A name, an empty string, three parts, an octet above 255, an IPv6 address and a trailing space
  // are all rejected; each must leave the descriptor count unchanged.
  const char* const kHosts[] = {"localhost", "", "127.0.0", "256.0.0.1", "::1", "127.0.0.1 "};
  for (const char* host : kHosts) {
    SCOPED_TRACE(host);
    const size_t before = OpenDescriptorCount();
    EXPECT_EQ(DialTcpFd(host, 9, 500), -1);
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
}

TEST(DialTcpFd, RefusedFailsWithoutLeaking) {
  // Bound but not listening: a connect to it is refused, and no other
  // process can take the port meanwhile.
  UniqueFd holder(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound to loopback on a port the kernel picks. The socket is never told to listen, so connects
  // to it are refused while it holds the port.
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const uint16_t port = LocalPort(holder.get());

  // Both timeout values must fail the same way and leave the same count.
  for (const int timeout_ms : {0, 2'000}) {
    SCOPED_TRACE(timeout_ms);
    const size_t before = OpenDescriptorCount();
    EXPECT_EQ(DialTcpFd("127.0.0.1", port, timeout_ms), -1);
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
}

TEST(DialTcpFd, ConnectsNonblockingCloexecWithOptions) {
  UniqueFd listener(OpenTcpListenSocket(0));
  ASSERT_GE(listener.get(), 0);
  const uint16_t port = LocalPort(listener.get());

  for (const int timeout_ms : {0, 2'000}) {
    SCOPED_TRACE(timeout_ms);
    UniqueFd client(DialTcpFd("127.0.0.1", port, timeout_ms));
    ASSERT_GE(client.get(), 0);
    EXPECT_TRUE(IsNonblocking(client.get()));
    EXPECT_TRUE(IsCloexec(client.get()));
    // The dialled socket gets TCP_NODELAY and keepalive.
    EXPECT_EQ(IntOption(client.get(), IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(IntOption(client.get(), SOL_SOCKET, SO_KEEPALIVE), 1);

    UniqueFd server(AcceptCloexec(listener.get()));
    ASSERT_GE(server.get(), 0);
    EXPECT_TRUE(IsCloexec(server.get()));
    EXPECT_FALSE(IsNonblocking(server.get()));
    // The accepted socket has neither option and is left blocking, so AcceptCloexec adds
    // close-on-exec and nothing more.
    EXPECT_EQ(IntOption(server.get(), IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_EQ(IntOption(server.get(), SOL_SOCKET, SO_KEEPALIVE), 0);

    uint8_t buf[8];
    // The connection is fresh and nothing has been sent, so the non-blocking read gives 0.
    EXPECT_EQ(ReadSome(client.get(), buf, sizeof buf), 0);
    const std::string up = "up", down = "down";
    EXPECT_EQ(WriteSome(client.get(), Bytes(up), up.size()), 2);
    EXPECT_EQ(ReadSome(server.get(), buf, sizeof buf), 2);
    EXPECT_EQ(WriteSome(server.get(), Bytes(down), down.size()), 4);
    ASSERT_TRUE(WaitReadable(client.get()));
    EXPECT_EQ(ReadSome(client.get(), buf, sizeof buf), 4);
  }
}

// With the listener's accept queue full the kernel drops new SYNs, so a
// connect can only end by the dialler's time-out.
TEST(DialTcpFd, TimesOutWithoutLeaking) {
  UniqueFd listener(OpenTcpListenSocket(0));
  ASSERT_GE(listener.get(), 0);
  const uint16_t port = LocalPort(listener.get());

  std::vector<UniqueFd> queued;
  bool timed_out = false;
  // Dials up to 16 times and stops at the first failure. Each success is kept open so the accept
  // queue stays full.
  for (int i = 0; i < 16 && !timed_out; ++i) {
    const size_t before = OpenDescriptorCount();
    const int fd = DialTcpFd("127.0.0.1", port, 300);
    if (fd < 0) {
      timed_out = true;
      // A failed dial has already closed its own socket.
      EXPECT_EQ(OpenDescriptorCount(), before);
    } else {
      queued.emplace_back(fd);
    }
  }
  EXPECT_TRUE(timed_out) << queued.size() << " connects succeeded";
}

TEST(MakeFdPair, ConnectedNonblockingCloexecEnds) {
  const auto [a, b] = MakeFdPair();
  // Owned at once, so both ends close even if an assertion below fails.
  UniqueFd ua(a), ub(b);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(a, b);
  for (const int fd : {a, b}) {
    EXPECT_TRUE(IsNonblocking(fd));
    EXPECT_TRUE(IsCloexec(fd));
  }
  const std::string ab = "a->b", ba = "b->a";
  uint8_t buf[8];
  ASSERT_EQ(WriteSome(a, Bytes(ab), ab.size()), 4);
  ASSERT_EQ(ReadSome(b, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), ab);
  ASSERT_EQ(WriteSome(b, Bytes(ba), ba.size()), 4);
  ASSERT_EQ(ReadSome(a, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), ba);
}

// Room for exactly one more descriptor: socketpair needs two.
TEST(MakeFdPair, OutOfDescriptorsGivesMinusOnesWithoutLeaking) {
  // dup returns the lowest free number. Closing it again leaves that number as the next one to be
  // handed out.
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const size_t before = OpenDescriptorCount();

  rlimit tight = old;
  // The limit is one above that number, so exactly one more descriptor fits. If the lowest free
  // number were 5, the limit would be 6 and only 5 could open, so socketpair's second end fails.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const auto [a, b] = MakeFdPair();
  // errno is saved before setrlimit runs, since that call may change it.
  const int err = errno;
  setrlimit(RLIMIT_NOFILE, &old);

  EXPECT_EQ(a, -1);
  EXPECT_EQ(b, -1);
  EXPECT_EQ(err, EMFILE);
  // Counted after the limit is restored: the pair left no half open.
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(OpenTcpListenSocket, ListensBlockingCloexecOnAllAddresses) {
  UniqueFd listener(OpenTcpListenSocket(0));
  ASSERT_GE(listener.get(), 0);
  EXPECT_TRUE(IsCloexec(listener.get()));
  EXPECT_FALSE(IsNonblocking(listener.get()));
  // SO_ACCEPTCONN reads 1 only on a socket that is listening.
  EXPECT_EQ(IntOption(listener.get(), SOL_SOCKET, SO_ACCEPTCONN), 1);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Bound to every address, not only loopback.
  EXPECT_EQ(addr.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_NE(addr.sin_port, 0);
}

TEST(OpenTcpListenSocket, PortHeldByListenerFailsWithoutLeaking) {
  UniqueFd first(OpenTcpListenSocket(0));
  ASSERT_GE(first.get(), 0);
  const size_t before = OpenDescriptorCount();
  errno = 0;
  // A second listener on a port that is already listening fails with EADDRINUSE and keeps no
  // descriptor.
  EXPECT_EQ(OpenTcpListenSocket(LocalPort(first.get())), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_EQ(OpenDescriptorCount(), before);
}

// After the listener closed a connection first, its side lingers in
// TIME_WAIT; a new listener on the same port must still come up at once.
TEST(OpenTcpListenSocket, RebindsWhileOldConnectionLingers) {
  UniqueFd listener(OpenTcpListenSocket(0));
  ASSERT_GE(listener.get(), 0);
  const uint16_t port = LocalPort(listener.get());
  UniqueFd client(DialTcpFd("127.0.0.1", port, 2'000));
  ASSERT_GE(client.get(), 0);
  UniqueFd server(AcceptCloexec(listener.get()));
  ASSERT_GE(server.get(), 0);

  // The accepted side closes first, so it is the side left in TIME_WAIT on the port.
  server.Reset();
  ASSERT_TRUE(WaitReadable(client.get()));
  uint8_t buf[1];
  // The client reads end of stream, shown as -1, before it closes too.
  ASSERT_EQ(ReadSome(client.get(), buf, 1), -1);
  client.Reset();
  // Closing the old listener frees the port except for the lingering connection.
  listener.Reset();

  UniqueFd again(OpenTcpListenSocket(port));
  EXPECT_GE(again.get(), 0) << std::strerror(errno);
}

// ---------------------------------------------------------------------------
// SetCurrentThreadName

std::string CurrentThreadName() {
  // PR_GET_NAME fills at most 16 bytes including the terminator; the zeroed 32-byte buffer is
  // larger than it needs to be.
  char name[32] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

TEST(SetCurrentThreadName, NamesOnlyTheCallingThread) {
  const struct {
    const char* name;
    const char* kept;
  } kCases[] = {
      {"zs_ep_io", "zs_ep_io"},
      {"a_name_longer_than_fifteen", "a_name_longer_t"},
  };
  const std::string main_name = CurrentThreadName();
  for (const auto& c : kCases) {
    std::string seen;
    // Each name is set on a new thread, which ends right after.
    std::thread([&] {
      SetCurrentThreadName(c.name);
      seen = CurrentThreadName();
    }).join();
    EXPECT_EQ(seen, c.kept);
  }
  // The main thread's name is unchanged, so only the calling thread was renamed.
  EXPECT_EQ(CurrentThreadName(), main_name);
}

}  // namespace
}  // namespace zentha_schema::transport
