// Tells a link waiting for its device when the device's node may have
// appeared, so that it opens the device at once rather than at its next
// retry: watches, with inotify, the directory that holds the node or, while
// that directory does not exist, the nearest ancestor that does, moving down
// as the missing directories appear. One thread uses it after construction.
#pragma once

#include <cstdint>
#include <string>

namespace zentha_schema::transport {

class NodeWatch {
 public:
  enum class Awaits : uint8_t {
    kNode,      // `path` names the node
    kAnyEntry,  // `path` names the directory: any entry of it counts as the node
  };

  explicit NodeWatch(std::string path, Awaits awaits = Awaits::kNode);
  ~NodeWatch();
  NodeWatch(const NodeWatch&) = delete;
  NodeWatch& operator=(const NodeWatch&) = delete;

  // Readable while changes wait to be taken; -1 without inotify.
  int fd() const { return fd_; }
  // False when no directory on the node's way could be watched (no inotify,
  // no permission): the caller must then look for the node now and then.
  bool watching() const { return watch_ >= 0; }
  // Reads what happened since the last call, without waiting. True when the
  // node may have appeared or changed: it was created, moved into place or
  // had its attributes changed (udev setting its permissions), a directory
  // on its way appeared or went away (the watch has moved), or the kernel
  // lost events.
  bool TakeChanges();
  // The directory watched now, for tests and diagnostics; empty when none.
  const std::string& watched_directory() const { return watched_dir_; }

 private:
  // Watches the deepest existing directory on the node's way.
  void Arm();
  // The directory the node appears in.
  std::string NodeDirectory() const;

  const std::string path_;
  const Awaits awaits_;
  int fd_ = -1;
  int watch_ = -1;
  std::string watched_dir_;
  // The entry of watched_dir_ that is the node, or the directory leading to
  // it; empty while any entry of the node's directory is awaited.
  std::string awaited_name_;
};

}  // namespace zentha_schema::transport
