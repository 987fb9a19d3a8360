#include "zentha_schema/transport/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/endpoint_harness.h"
#include "support/pty.h"
#include "zentha_schema/transport/framing.h"
#include "zentha_schema/transport/link.h"

namespace zentha_schema::transport {
namespace {

using zentha_schema::testing::MakeMessage;
using zentha_schema::testing::MessageSink;
using zentha_schema::testing::PeerReader;
using zentha_schema::testing::Pty;
using zentha_schema::testing::WaitUntil;

constexpr int64_t kSecondNs = 1'000'000'000;

// Runs ReadUsbState in a child process whose /sys/class is a private tmpfs
// holding exactly `files` (path relative to /sys/class -> content). Returns
// false when this machine does not allow a private mount namespace.
bool ReadUsbStateWith(const std::map<std::string, std::string>& files, std::string* state) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=0755") != 0) {
      _exit(3);
    }
    for (const auto& [path, content] : files) {
      const std::filesystem::path full = std::filesystem::path("/sys/class") / path;
      std::error_code ec;
      std::filesystem::create_directories(full.parent_path(), ec);
      if (content == "<dir>") {
        std::filesystem::create_directories(full, ec);
        continue;
      }
      std::ofstream(full, std::ios::binary) << content;
    }
    const std::string result = SerialEndpoint::ReadUsbState();
    if (write(pipe_fds[1], result.data(), result.size()) != static_cast<ssize_t>(result.size())) {
      _exit(4);
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 3) return false;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  *state = out;
  return true;
}

TEST(SerialEndpointUsbState, ReadsTheRealSysfsPaths) {
  const std::string android = "android_usb/android0/state";
  const struct {
    const char* name;
    std::map<std::string, std::string> files;
    std::string expected;
  } kCases[] = {
      {"no gadget at all", {}, ""},
      {"android gadget", {{android, "configured\n"}}, "CONFIGURED"},
      {"android state wins over udc", {{android, "CONFIGURED"}, {"udc/ci/state", "suspended\n"}}, "CONFIGURED"},
      {"newline-only android state falls through", {{android, "\n"}, {"udc/musb-hdrc.0/state", "configured\n"}}, "CONFIGURED"},
      {"only newlines and spaces are stripped", {{"udc/a/state", "  configured\t \n \n"}}, "  CONFIGURED\t"},
      {"unreadable first entry", {{"udc/a", "<dir>"}, {"udc/b/state", "addressed\n"}}, "ADDRESSED"},
      {"dot entries are ignored", {{"udc/.hidden/state", "configured\n"}}, ""},
      {"empty udc directory", {{"udc", "<dir>"}}, ""},
      {"one fread of at most 63 bytes", {{android, std::string(100, 'x')}}, std::string(63, 'X')},
  };
  for (const auto& c : kCases) {
    std::string state;
    if (!ReadUsbStateWith(c.files, &state)) {
      GTEST_SKIP() << "no private mount namespace here (needs root and unshare); sysfs reading not exercised";
    }
    EXPECT_EQ(state, c.expected) << c.name;
  }
}

// Exposes the I/O thread's Tick so the watchdog can be driven with a fake clock.
class TickableSerialEndpoint : public SerialEndpoint {
 public:
  using SerialEndpoint::SerialEndpoint;
  using SerialEndpoint::Tick;
};

TEST(SerialEndpointTick, ReadsTheUsbStateAtMostEvery200Ms) {
  int reads = 0;
  TickableSerialEndpoint ep([] { return -1; }, WritePolicy::drop_oldest(4), [&] {
    ++reads;
    return std::string("CONFIGURED");
  });
  const int64_t t0 = 1'000 * kSecondNs;
  ep.Tick(t0);
  EXPECT_EQ(reads, 1);
  ep.Tick(t0 + 150'000'000);
  EXPECT_EQ(reads, 1);
  ep.Tick(t0 + 199'999'999);
  EXPECT_EQ(reads, 1);
  ep.Tick(t0 + 200'000'000);
  EXPECT_EQ(reads, 2);
}

TEST(SerialEndpointTick, MissingDeviceIsRetriedOnTheWatchdogSchedule) {
  std::vector<int64_t> attempts_ns;
  int64_t now_ns = 5'000 * kSecondNs;
  TickableSerialEndpoint ep(
      [&] {
        attempts_ns.push_back(now_ns);
        return -1;
      },
      WritePolicy::drop_oldest(4), nullptr);  // an empty state function means "unknown"
  ASSERT_EQ(attempts_ns.size(), 1u);  // the constructor's own attempt
  attempts_ns.clear();
  for (int tick = 0; tick < 12'000; ++tick, now_ns += 100'000'000) ep.Tick(now_ns);

  const std::vector<int64_t> expected_gaps_s = {10, 10, 20, 40, 80, 160, 300, 300};
  ASSERT_GE(attempts_ns.size(), expected_gaps_s.size() + 1);
  EXPECT_EQ(attempts_ns[0], 5'000 * kSecondNs);  // the first Tick retries at once
  for (std::size_t i = 0; i < expected_gaps_s.size(); ++i) {
    EXPECT_EQ(attempts_ns[i + 1] - attempts_ns[i], expected_gaps_s[i] * kSecondNs) << "gap " << i;
  }
}

TEST(SerialEndpointTick, ReopenOnUsbEdgeDiscardsQueuedFrames) {
  std::vector<int> peers;
  int reads = 0;
  TickableSerialEndpoint ep(
      [&] {
        const auto [a, b] = MakeFdPair();
        peers.push_back(b);
        return a;
      },
      WritePolicy::drop_oldest(16), [&] { return std::string(reads++ == 0 ? "SUSPENDED" : "CONFIGURED"); });
  for (uint32_t i = 0; i < 3; ++i) ep.Send(MakeMessage(1, i, "queued for the old descriptor"));
  ep.Send(MakeMessage(2, 9, "bulk", /*bulk=*/true));
  EXPECT_GT(ep.pending_bytes(), 0u);

  const int64_t t0 = 100 * kSecondNs;
  ep.Tick(t0);
  EXPECT_EQ(peers.size(), 1u);
  ep.Tick(t0 + 200'000'000);  // SUSPENDED -> CONFIGURED: the host configured us again
  EXPECT_EQ(peers.size(), 2u);
  EXPECT_TRUE(ep.link_up());
  EXPECT_EQ(ep.pending_bytes(), 0u);
  // The old descriptor was closed by the reopen.
  const uint8_t byte = 0;
  EXPECT_EQ(WriteSome(peers[0], &byte, 1), -1);
  for (int fd : peers) close(fd);
}

// Points the device path at another pseudo-terminal, as udev does after the
// gadget is re-enumerated.
void PointLink(const std::string& link, const std::string& target) {
  const std::string tmp = link + ".new";
  ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0);
  ASSERT_EQ(rename(tmp.c_str(), link.c_str()), 0);
}

TEST(SerialEndpointPty, FramesFlowBothWaysAndSurviveTheDeviceComingBack) {
  char dir_template[] = "/tmp/zs_serial_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string link = std::string(dir_template) + "/ttyGS0";
  auto first = std::make_unique<Pty>();
  PointLink(link, first->slave_path);

  MessageSink inbound;
  SerialEndpoint ep(link, WritePolicy::drop_oldest(64), nullptr);
  ASSERT_TRUE(ep.link_up());
  ep.Start([&](wire::Message m, Endpoint*) { inbound.Add(std::move(m)); }, nullptr);
  {
    PeerReader host(first->master);
    first->WriteFrame(MakeMessage(1, 1, std::string("to python\0with zero", 19)));
    ASSERT_TRUE(inbound.WaitForCount(1));
    EXPECT_EQ(inbound.Snapshot()[0].payload.str(), std::string("to python\0with zero", 19));
    ep.Send(MakeMessage(2, 1, "to host"));
    ASSERT_TRUE(host.sink().WaitForCount(1));
    EXPECT_EQ(host.sink().Snapshot()[0].payload.str(), "to host");
  }

  // The device goes away and a new one appears behind the same path.
  auto second = std::make_unique<Pty>();
  PointLink(link, second->slave_path);
  first.reset();

  PeerReader host(second->master);
  ASSERT_TRUE(WaitUntil([&] {
    ep.Send(MakeMessage(2, 2, "after reopen"));
    return host.sink().size() > 0;
  }));
  EXPECT_EQ(host.sink().Snapshot()[0].payload.str(), "after reopen");
  second->WriteFrame(MakeMessage(1, 2, "back again"));
  ASSERT_TRUE(inbound.WaitForCount(2));
  EXPECT_EQ(inbound.Snapshot()[1].payload.str(), "back again");
  ep.Stop();
  std::filesystem::remove_all(dir_template);
}

TEST(SerialEndpointPty, OpenDescriptorConstructorActsAsAFixedLink) {
  Pty pty;
  const int fd = OpenSerialFd(pty.slave_path.c_str());
  ASSERT_GE(fd, 0);
  std::atomic<int> closed{0};
  SerialEndpoint ep(fd, WritePolicy::drop_oldest(4));
  ep.Start(nullptr, [&](Endpoint*) { ++closed; });
  close(pty.master);
  pty.master = -1;
  ASSERT_TRUE(WaitUntil([&] { return closed.load() == 1; }));
  EXPECT_FALSE(ep.link_up());
  ep.Stop();
}


// A host that proved itself a reader and then pauses: the device must be
// reopened only when the pause outlasts three state-cadence ticks, however
// often sends wake the loop meanwhile.
class StalledHostTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kFrameBytes = 1024;

  StalledHostTest()
      : ep_(
            [this] {
              ++opens_;
              return OpenSerialFd(pty_.slave_path.c_str());
            },
            WritePolicy::drop_oldest(64), [] { return std::string("CONFIGURED"); }),
        host_(pty_.master) {
    ep_.Start(nullptr, nullptr);
  }
  ~StalledHostTest() override { ep_.Stop(); }

  void SendFrames(int count) {
    for (int i = 0; i < count; ++i) ep_.Send(MakeMessage(1, next_seq_++, std::string(kFrameBytes, 'p')));
  }
  bool HostHasEverySeqBelow(uint32_t end) {
    return WaitUntil([&] { return host_.sink().size() >= end; }) && [&] {
      const auto got = host_.sink().Snapshot();
      for (uint32_t i = 0; i < end; ++i) {
        if (got[i].seq != i) return false;
      }
      return true;
    }();
  }
  // Proves the host a reader (more than the watchdog's proof in bytes),
  // without ever outrunning the control queue.
  void ProveReader() {
    while (next_seq_ * kFrameBytes <= SerialWatchdog::kReaderProofBytes + 16 * kFrameBytes) {
      SendFrames(100);
      ASSERT_TRUE(HostHasEverySeqBelow(next_seq_));
    }
  }
  // Pauses the host for `pause` while the line is full and a send wakes the
  // loop every few milliseconds.
  void PauseHostWhileSending(std::chrono::milliseconds pause) {
    host_.Pause();
    SendFrames(150);  // far more than a pty buffers
    const auto until = testing::Clock::now() + pause;
    while (testing::Clock::now() < until) {
      SendFrames(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    host_.Resume();
  }

  Pty pty_;
  std::atomic<int> opens_{0};
  SerialEndpoint ep_;
  PeerReader host_;
  uint32_t next_seq_ = 0;
};

TEST_F(StalledHostTest, ShortPauseIsNoStallAndLosesNothing) {
  ProveReader();
  PauseHostWhileSending(std::chrono::milliseconds(150));
  EXPECT_TRUE(HostHasEverySeqBelow(next_seq_)) << "frames were lost to a reopen";
  EXPECT_EQ(opens_.load(), 1);
}

TEST_F(StalledHostTest, LongPauseReopensTheDeviceOnce) {
  ProveReader();
  PauseHostWhileSending(std::chrono::milliseconds(1000));
  EXPECT_EQ(opens_.load(), 2);
  // The reopened device carries traffic again, its first frame intact
  // although the old one was cut off mid-frame.
  const uint32_t first_after = next_seq_;
  SendFrames(3);
  ASSERT_TRUE(WaitUntil([&] {
    const auto got = host_.sink().Snapshot();
    return !got.empty() && got.back().seq == first_after + 2;
  }));
  const auto got = host_.sink().Snapshot();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[got.size() - 3].seq, first_after);
  EXPECT_EQ(got[got.size() - 2].seq, first_after + 1);
  EXPECT_EQ(opens_.load(), 2);
}

// Restarting brings an existing device back at once (not after the
// watchdog's reopen interval) and keeps what was sent meanwhile; the device's
// first byte ends any half frame a previous writer left on the host's side.
TEST(SerialEndpointRestart, DeviceIsBackAtOnceAndFramesSentAcrossStopArrive) {
  Pty pty;
  PeerReader host(pty.master);
  int opens = 0;
  SerialEndpoint ep(
      [&] {
        ++opens;
        return OpenSerialFd(pty.slave_path.c_str());
      },
      WritePolicy::drop_oldest(64), [] { return std::string("CONFIGURED"); });

  uint32_t seq = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      // Half a frame from some earlier writer, never finished.
      const auto cut = EncodeFramed(MakeMessage(7, 7, std::string(200, 'h')));
      const int fd = OpenSerialFd(pty.slave_path.c_str());
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, cut.data(), cut.size() / 2), static_cast<ssize_t>(cut.size() / 2));
      close(fd);
    }
    ep.Send(MakeMessage(1, seq++, "sent while stopped"));
    const auto started = testing::Clock::now();
    ep.Start(nullptr, nullptr);
    ep.Send(MakeMessage(1, seq++, "sent right after start"));
    ASSERT_TRUE(WaitUntil([&] { return host.sink().size() == seq; }, std::chrono::seconds(2)))
        << "restart waited for the reopen interval";
    EXPECT_LT(testing::Clock::now() - started, std::chrono::seconds(2));
    ep.Stop();
  }
  const auto got = host.sink().Snapshot();
  for (uint32_t i = 0; i < seq; ++i) EXPECT_EQ(got[i].seq, i);
  EXPECT_EQ(opens, 3);  // construction, then one per restart
}

}  // namespace
}  // namespace zentha_schema::transport
