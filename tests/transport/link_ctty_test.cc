// Opening a serial device must never make it the process's controlling
// terminal: a session leader without one would otherwise acquire the device,
// and be killed by SIGHUP when the host side hangs up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "zentha_schema/transport/link.h"

namespace zentha_schema::transport {
namespace {

// What the child reports through its exit status.
enum ChildResult : int {
  kSurvived = 42,
  kSetsidFailed = 10,
  kOpenFailed = 11,
  kNoGoSignal = 12,
  kTerminalAfterHangup = 13,
};
// What it reports right after opening the device.
constexpr char kNoTerminal = 'n';
constexpr char kAcquiredTheDevice = 'a';

// True when the calling process has a controlling terminal.
bool HasControllingTerminal() {
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) {
    close(tty);
    return true;
  }
  return errno != ENXIO;
}

// Runs in the forked child: only async-signal-safe calls until _exit.
[[noreturn]] void BecomeSessionLeaderAndOpen(const char* device_path, int ready_fd, int go_fd) {
  // SIGHUP must be able to kill us, whatever the test runner inherited.
  signal(SIGHUP, SIG_DFL);
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  sigprocmask(SIG_UNBLOCK, &hup, nullptr);

  if (setsid() < 0) _exit(kSetsidFailed);
  const int fd = OpenSerialFd(device_path);
  if (fd < 0) _exit(kOpenFailed);
  // Reported rather than acted on, so the hangup below still happens.
  const bool acquired = HasControllingTerminal() || tcgetsid(fd) == getsid(0);
  const char report = acquired ? kAcquiredTheDevice : kNoTerminal;
  if (write(ready_fd, &report, 1) != 1) _exit(kNoGoSignal);

  // The parent closes its end once it has hung up the host side.
  pollfd go{go_fd, POLLIN, 0};
  if (poll(&go, 1, 5000) != 1) _exit(kNoGoSignal);
  const timespec settle{0, 300'000'000};
  nanosleep(&settle, nullptr);
  if (HasControllingTerminal()) _exit(kTerminalAfterHangup);
  close(fd);
  _exit(kSurvived);
}

std::string Describe(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

TEST(OpenSerialFdControllingTerminal, SessionLeaderDoesNotAcquireTheDeviceAndSurvivesHangup) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string device_path = ptsname(master);
  int ready[2];
  int go[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(master);
    close(ready[0]);
    close(go[1]);
    BecomeSessionLeaderAndOpen(device_path.c_str(), ready[1], go[0]);
  }
  close(ready[1]);
  close(go[0]);

  pollfd ready_poll{ready[0], POLLIN, 0};
  char report = 0;
  if (poll(&ready_poll, 1, 5000) == 1 && read(ready[0], &report, 1) != 1) report = 0;
  // The host hangs up: the kernel signals the device's session, if any.
  close(master);
  close(go[1]);
  close(ready[0]);

  int status = 0;
  pid_t waited = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((waited = waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (waited == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child did not finish";
  }
  EXPECT_EQ(report, kNoTerminal) << "after opening the device; the child then " << Describe(status);
  const bool survived = WIFEXITED(status) && WEXITSTATUS(status) == kSurvived;
  EXPECT_TRUE(survived) << "the child " << Describe(status);
}

}  // namespace
}  // namespace zentha_schema::transport
