// Shared pieces for tests that run a real endpoint thread: a peer that reads
// and decodes what the endpoint writes, a thread-safe sink for delivered
// messages, and standard error captured at the descriptor level (the I/O
// thread writes diagnostics while the test runs).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zentha_schema/transport/diagnostics.h"
#include "zentha_schema/transport/framing.h"
#include "zentha_schema/wire/message.h"

namespace zentha_schema::testing {

using Clock = std::chrono::steady_clock;
constexpr auto kGenerousWait = std::chrono::seconds(5);

// Polls cond until it holds or kGenerousWait passes.
inline bool WaitUntil(const std::function<bool()>& cond,
                      Clock::duration limit = kGenerousWait) {
  const auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline wire::Message MakeMessage(uint32_t stream_id, uint32_t seq, std::string payload,
                                 bool bulk = false) {
  wire::Message msg{};
  msg.stream_id = stream_id;
  msg.seq = seq;
  msg.payload = wire::Payload(std::move(payload));
  msg.bulk = bulk;
  return msg;
}

// Messages delivered on another thread, observed from the test thread.
class MessageSink {
 public:
  void Add(wire::Message msg) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      messages_.push_back(std::move(msg));
    }
    cv_.notify_all();
  }
  bool WaitForCount(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kGenerousWait, [&] { return messages_.size() >= n; });
  }
  std::vector<wire::Message> Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<wire::Message> messages_;  // guarded by mu_
};

// Reads the peer end of a link on its own thread and decodes the byte stream
// exactly as a receiver would; reading can be paused to make the link back up.
class PeerReader {
 public:
  explicit PeerReader(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~PeerReader() {
    stop_ = true;
    thread_.join();
  }
  void Pause() { paused_ = true; }
  void Resume() { paused_ = false; }
  MessageSink& sink() { return sink_; }
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  void Run() {
    std::vector<uint8_t> buf;
    uint8_t chunk[1024];
    while (!stop_) {
      if (paused_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5) <= 0) continue;
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) continue;
      bytes_read_ += static_cast<uint64_t>(n);
      buf.insert(buf.end(), chunk, chunk + n);
      for (auto& m : transport::ExtractFrames(buf)) sink_.Add(std::move(m));
    }
  }

  int fd_;
  MessageSink sink_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<uint64_t> bytes_read_{0};
  std::thread thread_;  // last: starts after every member it uses
};

// Redirects descriptor 2 into a temporary file for the fixture's lifetime.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(dup(2)) {
    std::fflush(stderr);
    dup2(fileno(file_), 2);
    transport::ResetDiagnosticLimitsForTesting();
  }
  ~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::fclose(file_);
  }
  std::string text() const {
    std::fflush(stderr);
    std::string out;
    char buf[4096];
    const off_t size = lseek(fileno(file_), 0, SEEK_END);
    for (off_t off = 0; off < size;) {
      const ssize_t n = pread(fileno(file_), buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }
  std::size_t Count(const std::string& needle) const {
    const std::string all = text();
    std::size_t count = 0;
    for (auto pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1)) {
      ++count;
    }
    return count;
  }
  bool WaitFor(const std::string& needle, std::size_t times = 1) const {
    return WaitUntil([&] { return Count(needle) >= times; });
  }

 private:
  std::FILE* file_;
  int saved_;
};

// Threads of this process whose name is `name` (the kernel's comm field).
inline int ThreadsNamed(const std::string& name) {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  closedir(dir);
  return count;
}

// Whether this program runs under user-mode emulation, as the aarch64 build's
// tests do under qemu-user on an x86-64 host: uname(2) then reports the
// emulated machine while the kernel's own /proc/sys/kernel/arch (Linux 6.1
// and later) reports the host's.
inline bool UnderUserModeEmulation() {
  static const bool emulated = [] {
    utsname self{};
    std::ifstream arch_file("/proc/sys/kernel/arch");
    std::string kernel_machine;
    return uname(&self) == 0 && std::getline(arch_file, kernel_machine) &&
           kernel_machine != self.machine;
  }();
  return emulated;
}

// ThreadsNamed where every such thread that has ended has also been joined, so
// `expected` are left. Natively that is ThreadsNamed itself. qemu-user wakes
// pthread_join before its own host thread for the joined thread has ended, and
// that host thread stays listed in /proc/self/task, under the joined thread's
// name, for some milliseconds more; under emulation this first waits up to
// kGenerousWait for the count to fall to `expected`. That a thread was joined,
// not merely told to end, is therefore checked by the native builds only.
inline int ThreadsNamedOnceJoined(const std::string& name, int expected) {
  if (UnderUserModeEmulation()) WaitUntil([&] { return ThreadsNamed(name) <= expected; });
  return ThreadsNamed(name);
}

// Nice value of the first thread named `name`, or nullopt when there is none.
inline std::optional<int> NiceOfThreadNamed(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return std::nullopt;
  std::optional<int> nice;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(task + "/comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream stat_file(task + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // Fields after the parenthesised name: state is field 3, nice is field 19.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
      if (i == 19) nice = std::stoi(field);
    }
    break;
  }
  closedir(dir);
  return nice;
}

}  // namespace zentha_schema::testing
