// A link's changes of state as its users hear of them, queued for a consumer
// that may fall behind, and a wait for a change.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zentha_schema::transport {

enum class LinkState : uint8_t {
  kUp,       // the device is open
  kDown,     // the open device went away or was closed to be reopened
  kBusy,     // another program holds the device exclusively
  kWaiting,  // the device does not exist yet, or cannot be opened
};

// "up", "down", "busy" or "waiting".
const char* LinkStateName(LinkState state);

struct LinkStateEvent {
  LinkState state;
  std::string reason;  // plain words: "opened", "unplugged (the device node is gone)"
  int64_t at_ns;       // when it happened, on the monotonic clock
};

class LinkStateQueue {
 public:
  // The newest events are kept: they tell how the link stands now.
  static constexpr std::size_t kCapacity = 64;

  // Any thread. A full queue lets its oldest event go.
  void Push(LinkStateEvent event);
  // Any thread. Every event queued, oldest first.
  std::vector<LinkStateEvent> Take();
  // Any thread. Waits up to timeout_ms (negative: no limit) until
  // `condition` holds or Close is called, looking again whenever an event is
  // pushed; returns the condition's last answer. A change that makes it hold
  // is seen at once only when an event is pushed after it.
  bool WaitFor(const std::function<bool()>& condition, int timeout_ms);
  // Any thread. Ends every wait, now and later.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable changed_;     // notified by Push and Close
  std::deque<LinkStateEvent> events_;  // guarded by mu_
  bool closed_ = false;                // guarded by mu_
};

}  // namespace zentha_schema::transport
