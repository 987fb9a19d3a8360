#include "zentha_schema/transport/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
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
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

// ---- prompt reopening, exclusivity and state reports ----------------------------

// The changes of state an endpoint tells, as (state, reason), collected from
// the I/O thread.
class ToldStates {
 public:
  std::function<void(const LinkStateEvent&)> Listener() {
    return [this](const LinkStateEvent& event) {
      std::lock_guard lock(mu_);
      told_.emplace_back(LinkStateName(event.state), event.reason);
    };
  }
  std::vector<std::pair<std::string, std::string>> Snapshot() const {
    std::lock_guard lock(mu_);
    return told_;
  }
  std::vector<std::string> States() const {
    std::vector<std::string> states;
    for (const auto& [state, reason] : Snapshot()) states.push_back(state);
    return states;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> told_;  // guarded by mu_
};

SerialEndpointOptions PromptOptions(ToldStates& told, std::string name = {},
                                    bool exclusive = false) {
  SerialEndpointOptions options;
  options.prompt_reopen = true;
  options.exclusive = exclusive;
  options.name = std::move(name);
  options.on_state = told.Listener();
  return options;
}

// Every `gap_ms` from 0 to below `until_ms`.
std::vector<int64_t> Every(int64_t gap_ms, int64_t until_ms) {
  std::vector<int64_t> times;
  for (int64_t t = 0; t < until_ms; t += gap_ms) times.push_back(t);
  return times;
}

// A device that cannot be opened, ticked with a fake clock: how often each
// kind of failure is tried again, and that it is told of once.
TEST(SerialEndpointPrompt, EachKindOfFailedOpenIsRetriedAtItsOwnPaceAndToldOnce) {
  const struct {
    const char* what;
    int error;
    std::vector<int64_t> attempts_ms;
    std::pair<std::string, std::string> told;
  } kCases[] = {
      {"a node that fails to open: growing pauses", EACCES, {0, 500, 1500, 3500, 7500},
       {"waiting", "cannot be opened (Permission denied); trying again, less often while it keeps "
                   "failing"}},
      {"a device held exclusively: every 0.5 s", EWOULDBLOCK, Every(500, 10'000),
       {"busy", "in use by another program; opening it once it is released"}},
      {"a missing node, nothing watched: every 0.1 s", ENOENT, Every(100, 10'000),
       {"waiting", "does not exist yet; waiting for it to appear"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ToldStates told;
    const int64_t t0 = 1'000 * kSecondNs;
    int64_t now_ns = t0;
    std::vector<int64_t> attempts_ms;
    TickableSerialEndpoint ep(
        [&] {
          attempts_ms.push_back((now_ns - t0) / 1'000'000);
          errno = c.error;
          return -1;
        },
        WritePolicy::drop_oldest(4), nullptr, PromptOptions(told));
    attempts_ms.clear();  // the constructor's
    for (; now_ns < t0 + 10 * kSecondNs; now_ns += 100'000'000) ep.Tick(now_ns);
    EXPECT_EQ(attempts_ms, c.attempts_ms);
    EXPECT_EQ(told.Snapshot(), (std::vector<std::pair<std::string, std::string>>{c.told}));
    EXPECT_EQ(ep.busy(), c.error == EWOULDBLOCK);
  }
}

// A device held by another program that then goes away is waited for as
// any missing device is, and told so: not left showing busy.
TEST(SerialEndpointPrompt, ABusyDeviceThatVanishesIsToldAsWaitedFor) {
  ToldStates told;
  int error = EWOULDBLOCK;
  TickableSerialEndpoint ep(
      [&] {
        errno = error;
        return -1;
      },
      WritePolicy::drop_oldest(4), nullptr, PromptOptions(told));
  int64_t now_ns = 1'000 * kSecondNs;
  for (int tick = 0; tick < 10; ++tick, now_ns += 100'000'000) ep.Tick(now_ns);
  EXPECT_TRUE(ep.busy());
  error = ENOENT;
  for (int tick = 0; tick < 10; ++tick, now_ns += 100'000'000) ep.Tick(now_ns);
  EXPECT_FALSE(ep.busy());
  EXPECT_EQ(told.Snapshot(),
            (std::vector<std::pair<std::string, std::string>>{
                {"busy", "in use by another program; opening it once it is released"},
                {"waiting", "does not exist yet; waiting for it to appear"}}));
}

// A link without prompt reopening tells nothing and keeps the watchdog's pace.
TEST(SerialEndpointPrompt, OffByDefault) {
  testing::StderrCapture err;
  char dir_template[] = "/tmp/zs_serial_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  SerialEndpoint ep(std::string(dir_template) + "/ttyGS0", WritePolicy::drop_oldest(4), nullptr);
  ep.Start(nullptr, nullptr);
  // Past the watchdog's first retry, which comes at once; the next is 10 s on.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Pty pty;
  PointLink(std::string(dir_template) + "/ttyGS0", pty.slave_path);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(ep.link_up()) << "opened before the watchdog's retry";
  ep.Stop();
  EXPECT_EQ(err.text(), "");
  std::filesystem::remove_all(dir_template);
}

// The device appears, goes away and comes back behind a path whose directory
// does not exist at first: each time it is opened as soon as it is there, and
// each change is told, as an event and as a line naming the link.
TEST(SerialEndpointPrompt, ADeviceIsOpenedAsSoonAsItsNodeAppearsAndEveryChangeIsTold) {
  testing::StderrCapture err;
  char dir_template[] = "/tmp/zs_serial_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = std::string(dir_template) + "/by-id";
  const std::string path = dir + "/usb-gadget";
  ToldStates told;
  MessageSink inbound;
  SerialEndpoint ep(path, WritePolicy::drop_oldest(64), nullptr, PromptOptions(told, "gadget"));
  ep.Start([&](wire::Message m, Endpoint*) { inbound.Add(std::move(m)); }, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return told.States().size() == 1; }));

  // Well within the 5 s a missing node waits for its last-resort look.
  constexpr auto kPrompt = std::chrono::seconds(2);
  uint32_t seq = 0;
  std::filesystem::create_directories(dir);
  // Time for the watch to move down to the new directory: the node that
  // appears in it next is what must bring the device up.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int plug = 0; plug < 3; ++plug) {
    SCOPED_TRACE(plug);
    auto pty = std::make_unique<Pty>();
    PointLink(path, pty->slave_path);
    ASSERT_TRUE(WaitUntil([&] { return ep.link_up(); }, kPrompt));
    pty->WriteFrame(MakeMessage(1, seq, "after the plug"));
    ASSERT_TRUE(inbound.WaitForCount(++seq));
    // Unplugged: the node goes, then the device.
    ASSERT_EQ(unlink(path.c_str()), 0);
    pty.reset();
    ASSERT_TRUE(WaitUntil([&] { return !ep.link_up(); }));
  }
  ep.Stop();

  using Told = std::vector<std::pair<std::string, std::string>>;
  const std::string unplugged = "unplugged (the device node is gone)";
  EXPECT_EQ(told.Snapshot(), (Told{{"waiting", "does not exist yet; waiting for it to appear"},
                                   {"up", "opened"},
                                   {"down", unplugged},
                                   {"up", "reopened"},
                                   {"down", unplugged},
                                   {"up", "reopened"},
                                   {"down", unplugged}}));
  EXPECT_EQ(err.Count("zentha-schema: gadget: does not exist yet; waiting for it to appear\n"), 1u);
  EXPECT_EQ(err.Count("zentha-schema: gadget: link up: opened\n"), 1u);
  EXPECT_EQ(err.Count("zentha-schema: gadget: link up: reopened\n"), 2u);
  EXPECT_EQ(err.Count("zentha-schema: gadget: link down: " + unplugged + "\n"), 3u);
  std::filesystem::remove_all(dir_template);
}

// Two exclusive endpoints on one device: the second reads nothing, says who
// holds it, and takes it soon after the first lets go. Shared, both open it.
TEST(SerialEndpointPrompt, AnExclusiveDeviceIsLeftToItsHolderUntilReleased) {
  Pty pty;
  ToldStates first_told;
  ToldStates second_told;
  MessageSink first_inbound;
  MessageSink second_inbound;
  auto first = std::make_unique<SerialEndpoint>(pty.slave_path, WritePolicy::drop_oldest(64),
                                                nullptr, PromptOptions(first_told, "first", true));
  first->Start([&](wire::Message m, Endpoint*) { first_inbound.Add(std::move(m)); }, nullptr);
  SerialEndpoint second(pty.slave_path, WritePolicy::drop_oldest(64), nullptr,
                        PromptOptions(second_told, "second", true));
  second.Start([&](wire::Message m, Endpoint*) { second_inbound.Add(std::move(m)); }, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return second_told.States() == std::vector<std::string>{"busy"}; }));
  EXPECT_TRUE(second.busy());
  EXPECT_FALSE(second.link_up());

  for (uint32_t seq = 0; seq < 20; ++seq) pty.WriteFrame(MakeMessage(1, seq, "for the holder"));
  ASSERT_TRUE(first_inbound.WaitForCount(20));
  EXPECT_EQ(second_inbound.size(), 0u);
  const std::string holder =
      "in use by another link of this program (pid " + std::to_string(getpid()) + ", ";
  const std::string told_reason = second_told.Snapshot()[0].second;
  EXPECT_EQ(told_reason.rfind(holder, 0), 0u) << told_reason;

  first.reset();
  ASSERT_TRUE(WaitUntil([&] { return second.link_up(); }, std::chrono::seconds(3)));
  EXPECT_FALSE(second.busy());
  pty.WriteFrame(MakeMessage(1, 20, "for the next holder"));
  ASSERT_TRUE(second_inbound.WaitForCount(1));
  EXPECT_EQ(second_inbound.Snapshot()[0].seq, 20u);
  EXPECT_EQ(second_told.States(), (std::vector<std::string>{"busy", "up"}));
  second.Stop();

  // Shared, the two open it side by side (and split what arrives).
  ToldStates a_told;
  ToldStates b_told;
  SerialEndpoint a(pty.slave_path, WritePolicy::drop_oldest(4), nullptr, PromptOptions(a_told));
  SerialEndpoint b(pty.slave_path, WritePolicy::drop_oldest(4), nullptr, PromptOptions(b_told));
  EXPECT_TRUE(a.link_up());
  EXPECT_TRUE(b.link_up());
}

// Exclusive mode outlives a close while anyone else keeps the terminal open,
// so every close lets go of it: the holder's next open, and everyone else's,
// is not refused by what it left behind.
TEST(SerialEndpointPrompt, EveryCloseReleasesTheTerminal) {
  Pty pty;
  const auto open_device = [&] {
    return open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  };
  const auto exclusive_now = [](int fd) {
    int mode = 0;
    return ioctl(fd, TIOCGEXCL, &mode) == 0 && mode != 0;
  };
  const int before = open_device();
  ASSERT_GE(before, 0);
  int mode = 0;
  if (ioctl(before, TIOCGEXCL, &mode) != 0) GTEST_SKIP() << "TIOCGEXCL is not available here";
  ToldStates told;
  SerialEndpoint ep(pty.slave_path, WritePolicy::drop_oldest(4), nullptr,
                    PromptOptions(told, "", true));
  ep.Start(nullptr, nullptr);
  EXPECT_TRUE(exclusive_now(before));
  // Hanging up the terminal fails every descriptor open on it, the
  // endpoint's included, which closes its own and opens the device again.
  ASSERT_EQ(ioctl(before, TIOCVHANGUP), 0) << "needs CAP_SYS_ADMIN, as the tests run";
  close(before);
  ASSERT_TRUE(WaitUntil([&] {
    return told.States() == std::vector<std::string>{"up", "down", "up"};
  }));
  const int after = open_device();
  ASSERT_GE(after, 0);
  EXPECT_TRUE(exclusive_now(after));
  ep.Stop();
  EXPECT_FALSE(exclusive_now(after));
  close(after);
}

}  // namespace
}  // namespace zentha_schema::transport
