#include "zentha_schema/transport/device_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "support/pty.h"
#include "zentha_schema/transport/link.h"

namespace zentha_schema::transport {
namespace {

using zentha_schema::testing::Pty;

int OpenDevice(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

// Whether the terminal is in exclusive mode; nullopt where the kernel (or an
// emulator) cannot say.
std::optional<bool> ExclusiveMode(int fd) {
  int exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) != 0) return std::nullopt;
  return exclusive != 0;
}

TEST(DeviceLock, OneOpenOfADeviceHoldsItUntilItIsClosed) {
  Pty pty;
  const int first = OpenDevice(pty.slave_path);
  const int second = OpenDevice(pty.slave_path);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);

  ASSERT_TRUE(TakeDeviceExclusively(first));
  if (const auto mode = ExclusiveMode(first)) {
    EXPECT_TRUE(*mode);
  }
  errno = 0;
  EXPECT_FALSE(TakeDeviceExclusively(second));
  EXPECT_EQ(errno, EWOULDBLOCK);

  ReleaseDevice(first);
  if (const auto mode = ExclusiveMode(second)) {
    EXPECT_FALSE(*mode) << "exclusive mode outlives a close while the terminal is open elsewhere";
  }
  close(first);
  EXPECT_TRUE(TakeDeviceExclusively(second));
  close(second);
}

TEST(DeviceLock, ADeviceThatIsNotATerminalIsLockedToo) {
  char dir[] = "/tmp/zs_device_lock_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int first = OpenDevice(fifo);
  const int second = OpenDevice(fifo);
  EXPECT_TRUE(TakeDeviceExclusively(first));
  EXPECT_FALSE(TakeDeviceExclusively(second));
  close(first);
  EXPECT_TRUE(TakeDeviceExclusively(second));
  close(second);
  unlink(fifo.c_str());
  rmdir(dir);
}

TEST(LockHolderIn, FindsTheHolderOfTheFilesLock) {
  const struct {
    const char* what;
    const char* proc_locks;
    pid_t holder;
  } kCases[] = {
      {"a whole-file lock", "1: FLOCK  ADVISORY  WRITE 4242 00:1a:3 0 EOF\n", 4242},
      {"hexadecimal device numbers", "1: FLOCK  ADVISORY  WRITE 77 fd:1b:3 0 EOF\n", 0},
      {"another file's lock", "1: FLOCK  ADVISORY  WRITE 4242 00:1a:4 0 EOF\n", 0},
      {"another file system's", "1: FLOCK  ADVISORY  WRITE 4242 00:1b:3 0 EOF\n", 0},
      {"a waiter holds nothing",
       "1: FLOCK  ADVISORY  WRITE 10 00:1a:3 0 EOF\n"
       "1: -> FLOCK  ADVISORY  WRITE 11 00:1a:3 0 EOF\n",
       10},
      {"a whole-file lock before a range lock",
       "1: POSIX  ADVISORY  WRITE 20 00:1a:3 0 EOF\n"
       "2: FLOCK  ADVISORY  WRITE 21 00:1a:3 0 EOF\n",
       21},
      {"a range lock when there is nothing else", "1: POSIX  ADVISORY  READ 20 00:1a:3 0 9\n", 20},
      {"a lock whose holder the system does not show",
       "1: OFDLCK ADVISORY  WRITE -1 00:1a:3 0 EOF\n", 0},
      {"no last newline, blank lines and junk",
       "garbage\n\n1: FLOCK ADVISORY WRITE x 00:1a:3 0 EOF\n"
       "2: FLOCK ADVISORY WRITE 5 00:1a:3 0 EOF",
       5},
      {"nothing locked", "", 0},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LockHolderIn(c.proc_locks, 0x00, 0x1a, 3), c.holder) << c.what;
  }
  EXPECT_EQ(LockHolderIn("1: FLOCK  ADVISORY  WRITE 77 fd:1b:3 0 EOF\n", 0xfd, 0x1b, 3), 77);
}

TEST(FindDeviceHolder, NamesTheProcessThatHoldsTheDevice) {
  Pty pty;
  const std::string link = std::string("/tmp/zs_holder_link_") + std::to_string(getpid());
  ASSERT_EQ(symlink(pty.slave_path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(FindDeviceHolder(link.c_str())) << "nobody holds it yet";

  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(release[1]);  // so that the parent's close ends the wait below
    prctl(PR_SET_NAME, reinterpret_cast<unsigned long>("zs_holder"), 0, 0, 0);
    const int fd = OpenDevice(pty.slave_path);
    const char ok = fd >= 0 && TakeDeviceExclusively(fd) ? 'y' : 'n';
    char done = 0;
    if (write(ready[1], &ok, 1) != 1 || read(release[0], &done, 1) < 0) _exit(2);
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');

  // Looked up through the link, as a device path often is one.
  const std::optional<DeviceHolder> holder = FindDeviceHolder(link.c_str());
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, child);
  EXPECT_EQ(holder->command, "zs_holder");

  close(release[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(FindDeviceHolder(link.c_str())) << "the lock ends with its holder";
  for (const int fd : {ready[0], ready[1], release[0]}) close(fd);
  unlink(link.c_str());
}

// A child forked without exec while a device is open and locked holds none
// of it: its copy of the descriptor is let go at the fork, the parent's open
// and lock stay, and once the parent closes the device it is free while the
// child still lives.
TEST(KeptFromForks, AForkedChildHoldsNoneOfTheDeviceAndTheParentKeepsItsLock) {
  Pty pty;
  const SerialOpenOptions exclusive{.exclusive = true, .report_refusal = false};
  const int fd = OpenSerialFd(pty.slave_path.c_str(), exclusive);
  ASSERT_GE(fd, 0);
  struct stat device {};
  ASSERT_EQ(fstat(fd, &device), 0);
  int verdict[2];
  int release[2];
  ASSERT_EQ(pipe2(verdict, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  const pid_t child = fork();
  if (child == 0) {
    // Whatever the descriptor's number now refers to, it is not the device.
    struct stat st {};
    const bool holds = fstat(fd, &st) == 0 && st.st_rdev == device.st_rdev && S_ISCHR(st.st_mode);
    const char answer = holds ? 'h' : 'n';
    char go = 0;
    close(release[1]);  // so that the parent's close ends the read below
    const bool told = write(verdict[1], &answer, 1) == 1;
    const bool released = read(release[0], &go, 1) >= 0;
    _exit(told && released ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  char answer = 0;
  ASSERT_EQ(read(verdict[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'n') << "the child holds the parent's device";

  // The parent's lock is as it was: another exclusive open is refused...
  errno = 0;
  EXPECT_EQ(OpenSerialFd(pty.slave_path.c_str(), exclusive), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  // ...until the parent closes, the child alive or not.
  ReleaseDevice(fd);
  CloseFd(fd);
  const int again = OpenSerialFd(pty.slave_path.c_str(), exclusive);
  EXPECT_GE(again, 0) << "the device is still held: errno " << errno;
  if (again >= 0) {
    ReleaseDevice(again);
    CloseFd(again);
  }

  close(release[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const int end : {verdict[0], verdict[1], release[0]}) close(end);
}

}  // namespace
}  // namespace zentha_schema::transport
