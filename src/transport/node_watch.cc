#include "zentha_schema/transport/node_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace zentha_schema::transport {
namespace {

// What makes the awaited entry usable, and what makes the watch itself stale.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR;

std::string_view WithoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The directory holding `path`'s last component: "." for a bare name, "/"
// for an entry of the root.
std::string Parent(std::string_view path) {
  path = WithoutTrailingSlashes(path);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(WithoutTrailingSlashes(path.substr(0, slash)));
}

std::string LastComponent(std::string_view path) {
  path = WithoutTrailingSlashes(path);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

NodeWatch::NodeWatch(std::string path, Awaits awaits) : path_(std::move(path)), awaits_(awaits) {
  if (path_.empty()) return;
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ >= 0) Arm();
}

NodeWatch::~NodeWatch() {
  if (fd_ >= 0) close(fd_);
}

std::string NodeWatch::NodeDirectory() const {
  return awaits_ == Awaits::kAnyEntry ? std::string(WithoutTrailingSlashes(path_)) : Parent(path_);
}

void NodeWatch::Arm() {
  std::string dir = NodeDirectory();
  std::string name = awaits_ == Awaits::kAnyEntry ? std::string() : LastComponent(path_);
  for (;;) {
    const int watch = inotify_add_watch(fd_, dir.c_str(), kWatchMask);
    if (watch >= 0) {
      watch_ = watch;
      watched_dir_ = std::move(dir);
      awaited_name_ = std::move(name);
      return;
    }
    std::string up = Parent(dir);
    // Only a missing directory is worth climbing past; at the top, or
    // refused (permissions, the kernel's watch limit), nothing is watched.
    if ((errno != ENOENT && errno != ENOTDIR) || up == dir) break;
    name = LastComponent(dir);
    dir = std::move(up);
  }
  watch_ = -1;
  watched_dir_.clear();
  awaited_name_.clear();
}

bool NodeWatch::TakeChanges() {
  if (fd_ < 0) return false;
  bool changed = false;
  bool rearm = false;
  const bool watching_parent = watched_dir_ == NodeDirectory();
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t got = read(fd_, buf, sizeof buf);
    if (got <= 0) break;  // EAGAIN: everything taken
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) changed = true;
      if (event->wd != watch_) continue;  // a watch given up earlier
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        rearm = true;
      } else if (event->len > 0 && ((watching_parent && awaited_name_.empty()) ||
                                    awaited_name_ == event->name)) {
        changed = true;
        // A directory on the way appeared: watch further down (the node
        // itself may already be in it, hence changed too).
        if (!watching_parent) rearm = true;
      }
    }
  }
  if (rearm) {
    if (watch_ >= 0) inotify_rm_watch(fd_, watch_);
    Arm();
    changed = true;
  }
  return changed;
}

}  // namespace zentha_schema::transport
