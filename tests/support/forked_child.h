// Runs a check in a forked child and reports how it ended, so a test can
// show that something still works after fork() without the child's hang
// becoming the test program's.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace zentha_schema::testing {

enum class ChildOutcome { kPassed, kFailed, kHung };

// Forks; the child runs check() and exits at once: no destructors, no atexit
// handlers, and no sanitizer's exit-time checks, which would report the
// parent's threads (absent in the child) as leaked. A child still running
// after `limit` is killed.
inline ChildOutcome RunInForkedChild(const std::function<bool()>& check,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const pid_t pid = fork();
  if (pid == 0) syscall(SYS_exit_group, check() ? 0 : 1);
  if (pid < 0) return ChildOutcome::kFailed;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return ChildOutcome::kHung;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ChildOutcome::kPassed
                                                       : ChildOutcome::kFailed;
}

}  // namespace zentha_schema::testing
