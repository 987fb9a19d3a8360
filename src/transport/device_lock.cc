#include "zentha_schema/transport/device_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

namespace zentha_schema::transport {
namespace {

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    const std::size_t begin = line.find_first_not_of(" \t", start);
    if (begin == std::string_view::npos) break;
    std::size_t end = line.find_first_of(" \t", begin);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(begin, end - begin));
    start = end;
  }
  return fields;
}

template <typename Number>
bool ParseNumber(std::string_view text, int base, Number* out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  return error == std::errc() && end == text.data() + text.size();
}

// "major:minor:inode", the first two in hexadecimal as the kernel prints them.
bool SameFile(std::string_view id, unsigned dev_major, unsigned dev_minor, uint64_t inode) {
  const std::size_t first = id.find(':');
  const std::size_t second = id.find(':', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return false;
  unsigned major_number = 0;
  unsigned minor_number = 0;
  uint64_t inode_number = 0;
  return ParseNumber(id.substr(0, first), 16, &major_number) &&
         ParseNumber(id.substr(first + 1, second - first - 1), 16, &minor_number) &&
         ParseNumber(id.substr(second + 1), 10, &inode_number) && major_number == dev_major &&
         minor_number == dev_minor && inode_number == inode;
}

// The descriptors OpenKeptFromForks opened and CloseKeptFromForks has not
// closed, each with the file it was opened on, so that a stale entry (a
// descriptor closed some other way, its number since reused) is never taken
// for a device.
struct KeptDescriptor {
  int fd;
  dev_t dev;
  ino_t ino;
};
struct KeptFromForks {
  std::mutex mu;  // held by every open and close, and by the forking thread across fork()
  std::vector<KeptDescriptor> kept;  // guarded by mu
};
KeptFromForks* g_kept = nullptr;

void HoldForksOff() { g_kept->mu.lock(); }
void LetForksOn() { g_kept->mu.unlock(); }

// In the child, which has one thread: only async-signal-safe calls.
void LetGoOfKeptInChild() {
  for (const KeptDescriptor& entry : g_kept->kept) {
    struct stat st {};
    if (fstat(entry.fd, &st) != 0 || st.st_dev != entry.dev || st.st_ino != entry.ino) continue;
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
      close(entry.fd);
      continue;
    }
    dup3(null_fd, entry.fd, O_CLOEXEC);
    close(null_fd);
  }
  g_kept->kept.clear();
  new (&g_kept->mu) std::mutex;  // the parent's is locked; the child starts with a fresh one
}

// Never destroyed: I/O threads may still open and close while the process exits.
KeptFromForks& Kept() {
  static KeptFromForks* const kept = [] {
    g_kept = new KeptFromForks;
    pthread_atfork(HoldForksOff, LetForksOn, LetGoOfKeptInChild);
    return g_kept;
  }();
  return *kept;
}

void Forget(std::vector<KeptDescriptor>& kept, int fd) {
  std::erase_if(kept, [fd](const KeptDescriptor& entry) { return entry.fd == fd; });
}

}  // namespace

int OpenKeptFromForks(const std::function<int()>& open_fd) {
  KeptFromForks& kept = Kept();
  std::lock_guard lock(kept.mu);
  const int fd = open_fd();
  if (fd < 0) return fd;
  const int saved_errno = errno;
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    Forget(kept.kept, fd);  // a number closed some other way and reused
    kept.kept.push_back({fd, st.st_dev, st.st_ino});
  }
  errno = saved_errno;
  return fd;
}

int CloseKeptFromForks(int fd) {
  KeptFromForks& kept = Kept();
  std::lock_guard lock(kept.mu);
  const int result = close(fd);
  const int saved_errno = errno;
  Forget(kept.kept, fd);
  errno = saved_errno;
  return result;
}

bool TakeDeviceExclusively(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  // Root's opens still get through exclusive mode; the lock above is what
  // stops every exclusive link of this library, whoever runs it.
  if (isatty(fd)) ioctl(fd, TIOCEXCL);
  return true;
}

void ReleaseDevice(int fd) {
  if (isatty(fd)) ioctl(fd, TIOCNXCL);
}

pid_t LockHolderIn(std::string_view proc_locks, unsigned dev_major, unsigned dev_minor,
                   uint64_t inode) {
  pid_t other_lock_holder = 0;
  while (!proc_locks.empty()) {
    const std::size_t end = proc_locks.find('\n');
    const std::string_view line = proc_locks.substr(0, end);
    proc_locks.remove_prefix(end == std::string_view::npos ? proc_locks.size() : end + 1);
    // "1: FLOCK  ADVISORY  WRITE 4242 00:1a:3 0 EOF"; a waiter's line has
    // "->" after the number, and it holds nothing.
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < 6 || fields[1] == "->") continue;
    pid_t pid = 0;
    if (!ParseNumber(fields[4], 10, &pid) || pid <= 0) continue;
    if (!SameFile(fields[5], dev_major, dev_minor, inode)) continue;
    if (fields[1] == "FLOCK") return pid;
    if (other_lock_holder == 0) other_lock_holder = pid;
  }
  return other_lock_holder;
}

std::optional<DeviceHolder> FindDeviceHolder(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0) return std::nullopt;
  std::ifstream locks_file("/proc/locks");
  const std::string locks((std::istreambuf_iterator<char>(locks_file)),
                          std::istreambuf_iterator<char>());
  const pid_t pid = LockHolderIn(locks, major(st.st_dev), minor(st.st_dev), st.st_ino);
  if (pid <= 0) return std::nullopt;
  DeviceHolder holder;
  holder.pid = pid;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::getline(comm, holder.command);
  return holder;
}

}  // namespace zentha_schema::transport
