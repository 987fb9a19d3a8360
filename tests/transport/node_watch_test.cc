/*
 * Tests a watcher that, given a node's path, watches the node's directory (or its nearest existing
 * ancestor) and reports through TakeChanges whether anything since the last call may have made the
 * node usable. Each test builds a fresh temporary directory, starts a NodeWatch, changes the file
 * system and then checks fd(), TakeChanges and watched_directory. fd() becomes readable for every
 * event, and it is TakeChanges that drains the queue and sorts the events. The watch climbs to an
 * ancestor while directories are missing and moves down as they appear. In kAnyEntry mode any new
 * entry of the watched directory counts.
 */
#include "zentha_schema/transport/node_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace zentha_schema::transport {
namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    // The array must be writable, because mkdtemp rewrites the trailing XXXXXX in place.
    char name[] = "/tmp/zs_node_watch_XXXXXX";
    EXPECT_NE(mkdtemp(name), nullptr);
    path_ = name;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void MakeNode(const fs::path& path) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  // An ASSERT in a void helper returns only from the helper, so the calling test goes on after a
  // failure.
  ASSERT_GE(fd, 0) << path;
  close(fd);
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // With a zero timeout, poll only reports what is already queued, so this is true only for events
  // that arrived before the call.
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(NodeWatch, ReportsWhatMayMakeTheNodeUsableAndNothingElse) {
  const struct {
    const char* what;
    std::function<void(const fs::path& dir)> prepare;  // before the watch
    std::function<void(const fs::path& dir)> act;      // while watched
    bool changed;
  } kCases[] = {
      {"the node is created", [](const fs::path&) {},
       [](const fs::path& dir) { MakeNode(dir / "ttyGS0"); }, true},
      {"a link to a new device is moved into place, as udev does", [](const fs::path&) {},
       [](const fs::path& dir) {
         // The link is made under another name and renamed over the node's name, so the node
         // appears by a move and not by a create.
         fs::create_symlink("/dev/null", dir / "ttyGS0.new");
         fs::rename(dir / "ttyGS0.new", dir / "ttyGS0");
       },
       true},
      {"the node's permissions are set after it was made",
       [](const fs::path& dir) { MakeNode(dir / "ttyGS0"); },
       [](const fs::path& dir) { chmod((dir / "ttyGS0").c_str(), 0666); }, true},
      {"another entry of the directory appears", [](const fs::path&) {},
       [](const fs::path& dir) { MakeNode(dir / "ttyGS1"); }, false},
      {"another entry is moved into the directory", [](const fs::path&) {},
       [](const fs::path& dir) {
         MakeNode(dir / "elsewhere");
         // Creating the file is itself an unrelated entry, and the rename lands on a name that is
         // not the node's, so neither event may count.
         fs::rename(dir / "elsewhere", dir / "ttyGS0.old");
       },
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // prepare runs before the watch exists, so the file made for the chmod case leaves no event to
    // take.
    c.prepare(dir.path());
    NodeWatch watch((dir.path() / "ttyGS0").string());
    ASSERT_TRUE(watch.watching());
    EXPECT_EQ(watch.watched_directory(), dir.path().string());
    // Nothing has happened yet, so this also checks that setting up the watch queues no change.
    EXPECT_FALSE(watch.TakeChanges());
    c.act(dir.path());
    // Even the unrelated cases must wake a poll, because the events are sorted only when
    // TakeChanges is called.
    EXPECT_EQ(Readable(watch.fd()), true) << "every such event wakes a poll";
    EXPECT_EQ(watch.TakeChanges(), c.changed);
    EXPECT_FALSE(Readable(watch.fd())) << "taking the changes empties the queue";
    EXPECT_FALSE(watch.TakeChanges());
  }
}

TEST(NodeWatch, AMissingDirectoryIsWaitedForFromTheNearestAncestor) {
  TempDir dir;
  const fs::path parent = dir.path() / "serial" / "by-id";
  // Neither serial nor by-id exists, so the watch starts at the temporary directory, the nearest
  // ancestor that does.
  NodeWatch watch((parent / "usb-device").string());
  ASSERT_TRUE(watch.watching());
  EXPECT_EQ(watch.watched_directory(), dir.path().string());

  fs::create_directory(dir.path() / "unrelated");
  // A directory that is not on the way to the node is not a change.
  EXPECT_FALSE(watch.TakeChanges());
  fs::create_directory(dir.path() / "serial");
  // Each directory created on the way counts and moves the watch one level down.
  EXPECT_TRUE(watch.TakeChanges()) << "a directory on the way";
  EXPECT_EQ(watch.watched_directory(), (dir.path() / "serial").string());
  fs::create_directory(parent);
  EXPECT_TRUE(watch.TakeChanges());
  EXPECT_EQ(watch.watched_directory(), parent.string());
  MakeNode(parent / "usb-device");
  EXPECT_TRUE(watch.TakeChanges());

  // The directory goes away again (the device unplugged): the watch climbs.
  fs::remove_all(dir.path() / "serial");
  // Removing the watched directory moves the watch back up to the nearest ancestor still present,
  // and that is reported.
  EXPECT_TRUE(watch.TakeChanges());
  EXPECT_EQ(watch.watched_directory(), dir.path().string());
  fs::create_directories(parent);
  // These results are not checked; the test only asserts where the watch ends after the two takes.
  watch.TakeChanges();
  watch.TakeChanges();
  EXPECT_EQ(watch.watched_directory(), parent.string());
}

TEST(NodeWatch, DirectoriesMadeAllAtOnceAreFollowedToTheNodesOwn) {
  TempDir dir;
  const fs::path parent = dir.path() / "a" / "b" / "c";
  NodeWatch watch((parent / "ttyACM0").string());
  EXPECT_EQ(watch.watched_directory(), dir.path().string());
  fs::create_directories(parent);  // faster than the watch can follow one by one
  // One take must reach c, so the watch has to descend through every level that already exists,
  // not one level per event.
  EXPECT_TRUE(watch.TakeChanges());
  EXPECT_EQ(watch.watched_directory(), parent.string());
  MakeNode(parent / "ttyACM0");
  EXPECT_TRUE(watch.TakeChanges());
}

// For a device found by what identifies it, whatever name its node gets.
TEST(NodeWatch, AwaitingAnyEntryCountsEveryNewNodeOfTheDirectory) {
  TempDir dir;
  const fs::path devices = dir.path() / "dev";
  // In kAnyEntry mode the path names the directory itself, and each new entry in it counts.
  NodeWatch watch(devices.string(), NodeWatch::Awaits::kAnyEntry);
  ASSERT_TRUE(watch.watching());
  EXPECT_EQ(watch.watched_directory(), dir.path().string()) << "climbs while it is missing";
  MakeNode(dir.path() / "unrelated");
  // While dev is missing, a file appearing in its parent is not on the way.
  EXPECT_FALSE(watch.TakeChanges());
  fs::create_directory(devices);
  EXPECT_TRUE(watch.TakeChanges());
  EXPECT_EQ(watch.watched_directory(), devices.string());
  for (const char* name : {"ttyACM0", "ttyACM7"}) {
    SCOPED_TRACE(name);
    MakeNode(devices / name);
    EXPECT_TRUE(watch.TakeChanges());
  }
  fs::remove(devices / "ttyACM0");
  EXPECT_FALSE(watch.TakeChanges()) << "a node going away opens nothing";
}

TEST(NodeWatch, APathWithNothingToWatchIsNotWatched) {
  // An empty path leaves nothing to watch: no descriptor, and no change is ever reported.
  NodeWatch watch("");
  EXPECT_FALSE(watch.watching());
  EXPECT_EQ(watch.fd(), -1);
  EXPECT_FALSE(watch.TakeChanges());
}

}  // namespace
}  // namespace zentha_schema::transport
