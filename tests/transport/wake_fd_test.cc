#include "zentha_schema/transport/wake_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zentha_schema::transport {
namespace {

size_t OpenDescriptorCount() {
  const std::filesystem::directory_iterator fds("/proc/self/fd");
  return static_cast<size_t>(std::distance(begin(fds), end(fds)));
}

bool Readable(int fd, int timeout_ms = 0) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, timeout_ms) == 1 && (pfd.revents & POLLIN) != 0;
}

// Reads the eventfd counter behind WakeFd's back: the number of 8-byte writes
// of 1 since the last read, or 0 when none.
uint64_t TakeCounter(int fd) {
  uint64_t value = 0;
  if (read(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return 0;
  return value;
}

TEST(WakeFd, OpenMakesNonblockingCloexecEventfd) {
  WakeFd wake;
  EXPECT_FALSE(wake.is_open());
  EXPECT_EQ(wake.poll_fd(), -1);

  ASSERT_TRUE(wake.Open());
  ASSERT_TRUE(wake.is_open());
  const int fd = wake.poll_fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(),
            "anon_inode:[eventfd]");
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(Readable(fd)) << "a fresh eventfd must start at 0";
}

TEST(WakeFd, SignalsCoalesceUntilDrain) {
  WakeFd wake;
  ASSERT_TRUE(wake.Open());
  const int fd = wake.poll_fd();

  wake.Signal();
  wake.Signal();
  wake.Signal();
  EXPECT_EQ(TakeCounter(fd), 1u) << "three signals without a drain must write once";

  // The flag is still set, so nothing more is written until a Drain clears it.
  wake.Signal();
  EXPECT_FALSE(Readable(fd));

  wake.Drain();
  wake.Signal();
  EXPECT_EQ(TakeCounter(fd), 1u) << "after Drain the next signal must write again";
}

TEST(WakeFd, DrainEmptiesTheDescriptor) {
  WakeFd wake;
  ASSERT_TRUE(wake.Open());
  wake.Signal();
  ASSERT_TRUE(Readable(wake.poll_fd()));
  wake.Drain();
  EXPECT_FALSE(Readable(wake.poll_fd()));
}

TEST(WakeFd, DrainOfEmptyDescriptorReturnsAndClearsFlag) {
  WakeFd wake;
  ASSERT_TRUE(wake.Open());
  wake.Drain();  // would hang here if the descriptor were blocking
  wake.Signal();
  EXPECT_EQ(TakeCounter(wake.poll_fd()), 1u);
}

TEST(WakeFd, OpenWhenOpenKeepsDescriptorAndPendingSignal) {
  WakeFd wake;
  ASSERT_TRUE(wake.Open());
  const int fd = wake.poll_fd();
  wake.Signal();
  const size_t before = OpenDescriptorCount();

  EXPECT_TRUE(wake.Open());
  EXPECT_EQ(wake.poll_fd(), fd);
  EXPECT_EQ(OpenDescriptorCount(), before);
  wake.Signal();  // still coalesced with the first one
  EXPECT_EQ(TakeCounter(fd), 1u);
}

TEST(WakeFd, CloseReleasesDescriptorAndReopenStartsFresh) {
  const size_t before = OpenDescriptorCount();
  WakeFd wake;
  ASSERT_TRUE(wake.Open());
  const int first_fd = wake.poll_fd();
  wake.Signal();  // leaves the flag set and the counter at 1

  wake.Close();
  EXPECT_FALSE(wake.is_open());
  EXPECT_EQ(wake.poll_fd(), -1);
  errno = 0;
  EXPECT_EQ(fcntl(first_fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(OpenDescriptorCount(), before);

  wake.Close();  // a second Close finds nothing to close
  EXPECT_EQ(OpenDescriptorCount(), before);

  ASSERT_TRUE(wake.Open());
  EXPECT_FALSE(Readable(wake.poll_fd())) << "the old counter must not carry over";
  wake.Signal();
  EXPECT_EQ(TakeCounter(wake.poll_fd()), 1u) << "Close must clear the coalescing flag";
}

TEST(WakeFd, SignalAndDrainWhenClosedDoNothing) {
  const size_t before = OpenDescriptorCount();
  WakeFd wake;
  wake.Signal();
  wake.Drain();
  wake.Close();
  EXPECT_FALSE(wake.is_open());
  EXPECT_EQ(OpenDescriptorCount(), before);

  ASSERT_TRUE(wake.Open());
  wake.Signal();
  EXPECT_EQ(TakeCounter(wake.poll_fd()), 1u) << "a signal while closed must not set the flag";
}

TEST(WakeFd, DestructorClosesDescriptor) {
  const size_t before = OpenDescriptorCount();
  {
    WakeFd wake;
    ASSERT_TRUE(wake.Open());
    EXPECT_EQ(OpenDescriptorCount(), before + 1);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

// Producers queue work under a mutex and then signal, as an endpoint's Send
// does; the consumer polls, drains, then takes the queued work. Every item must
// be taken without the consumer ever waiting out its poll time-out: a lost
// wake-up would leave work queued while the descriptor stays quiet.
TEST(WakeFd, ConcurrentSignalsNeverLoseWork) {
  constexpr int kProducers = 4;
  constexpr int kItemsPerProducer = 20'000;
  constexpr int kTotal = kProducers * kItemsPerProducer;

  WakeFd wake;
  ASSERT_TRUE(wake.Open());
  std::mutex mu;
  int queued = 0;  // guarded by mu

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kItemsPerProducer; ++i) {
        {
          std::lock_guard<std::mutex> lock(mu);
          ++queued;
        }
        wake.Signal();
      }
    });
  }

  int taken = 0;
  bool lost_wakeup = false;
  while (taken < kTotal) {
    if (!Readable(wake.poll_fd(), 2'000)) {
      lost_wakeup = true;
      break;
    }
    wake.Drain();
    std::lock_guard<std::mutex> lock(mu);
    taken += queued;
    queued = 0;
  }
  for (auto& t : producers) t.join();

  EXPECT_FALSE(lost_wakeup) << "work queued but no wake-up within 2 s; taken " << taken;
  EXPECT_EQ(taken, kTotal);
}

// A sender may signal while the endpoint's owner stops it and closes the
// descriptor. The signal must never land in whatever the process opens next
// under the same number (and, under ThreadSanitizer, must not race the close).
TEST(WakeFd, SignalRacingCloseNeverWritesIntoAReusedDescriptor) {
  WakeFd wake;
  std::atomic<bool> done{false};
  std::thread signaller([&] {
    while (!done.load()) wake.Signal();
  });
  int stray_writes = 0;
  for (int round = 0; round < 2'000; ++round) {
    wake.Open();
    wake.Drain();
    wake.Close();
    // Takes the lowest free number: usually the one the eventfd just had.
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
    uint8_t buf[16];
    if (read(pipe_fds[0], buf, sizeof buf) > 0) ++stray_writes;
    for (int fd : pipe_fds) close(fd);
  }
  done = true;
  signaller.join();
  EXPECT_EQ(stray_writes, 0);
}

}  // namespace
}  // namespace zentha_schema::transport
