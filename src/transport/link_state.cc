#include "zentha_schema/transport/link_state.h"

#include <chrono>
#include <iterator>
#include <utility>

namespace zentha_schema::transport {

const char* LinkStateName(LinkState state) {
  switch (state) {
    case LinkState::kUp:
      return "up";
    case LinkState::kDown:
      return "down";
    case LinkState::kBusy:
      return "busy";
    case LinkState::kWaiting:
      return "waiting";
  }
  return "unknown";
}

void LinkStateQueue::Push(LinkStateEvent event) {
  {
    std::lock_guard lock(mu_);
    if (events_.size() == kCapacity) events_.pop_front();
    events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

std::vector<LinkStateEvent> LinkStateQueue::Take() {
  std::lock_guard lock(mu_);
  std::vector<LinkStateEvent> taken(std::make_move_iterator(events_.begin()),
                                    std::make_move_iterator(events_.end()));
  events_.clear();
  return taken;
}

bool LinkStateQueue::WaitFor(const std::function<bool()>& condition, int timeout_ms) {
  std::unique_lock lock(mu_);
  const auto done = [&] { return closed_ || condition(); };
  if (timeout_ms < 0) {
    // A wait with no deadline at all would need GCC 12's C++ runtime
    // (GLIBCXX_3.4.30) and so a newer manylinux tag; a day at a time does not.
    while (!changed_.wait_for(lock, std::chrono::hours(24), done)) {
    }
  } else {
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
  }
  return condition();
}

void LinkStateQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

}  // namespace zentha_schema::transport
