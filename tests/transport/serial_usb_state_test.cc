// Reading the gadget state from /sys/class/udc must get past controllers that
// report nothing, whichever order the directory lists them in. The order is
// the file system's, not alphabetical, so the test arranges it and checks it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "zentha_schema/transport/serial.h"

namespace zentha_schema::transport {
namespace {

constexpr char kUdc[] = "/sys/class/udc";
constexpr char kSilentController[] = "silent";  // a directory without a state file
constexpr char kGadgetController[] = "gadget";  // reports "addressed"

// Runs `body` in a child process whose /sys/class is a private, empty tmpfs,
// and returns what it returned. False when this machine does not allow a
// private mount namespace.
bool RunWithPrivateSysClass(const std::function<std::string()>& body, std::string* out) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=0755") != 0) {
      _exit(3);
    }
    const std::string result = body();
    if (write(pipe_fds[1], result.data(), result.size()) != static_cast<ssize_t>(result.size())) {
      _exit(4);
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  out->clear();
  char buf[256];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) {
    out->append(buf, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 3) return false;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  return true;
}

// Entry names as readdir returns them, dot entries left out.
std::vector<std::string> ListInReaddirOrder(const char* path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path);
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

// Builds the two controllers, the silent one created first or second.
void MakeControllers(bool silent_created_first) {
  const std::filesystem::path udc = kUdc;
  std::filesystem::remove_all(udc);
  std::filesystem::create_directory(udc);
  const auto make_silent = [&] { std::filesystem::create_directory(udc / kSilentController); };
  const auto make_gadget = [&] {
    std::filesystem::create_directory(udc / kGadgetController);
    std::ofstream(udc / kGadgetController / "state") << "addressed\n";
  };
  if (silent_created_first) {
    make_silent();
    make_gadget();
  } else {
    make_gadget();
    make_silent();
  }
}

TEST(SerialEndpointUsbState, SkipsAControllerWithoutStateListedBeforeTheGadget) {
  // Child: tries both creation orders until readdir lists the silent
  // controller first, then reports the listing and the state read.
  const auto body = [] {
    std::vector<std::string> listed;
    for (const bool silent_created_first : {true, false}) {
      MakeControllers(silent_created_first);
      listed = ListInReaddirOrder(kUdc);
      if (!listed.empty() && listed.front() == kSilentController) break;
    }
    std::string report;
    for (const std::string& name : listed) report += name + ",";
    return report + "\n" + SerialEndpoint::ReadUsbState();
  };
  std::string report;
  if (!RunWithPrivateSysClass(body, &report)) {
    GTEST_SKIP() << "no private mount namespace here (needs root and unshare); sysfs reading not "
                    "exercised";
  }
  std::istringstream lines(report);
  std::string listed;
  std::string state;
  std::getline(lines, listed);
  std::getline(lines, state);
  ASSERT_EQ(listed, std::string(kSilentController) + "," + kGadgetController + ",")
      << "readdir must list the controller without a state first";
  EXPECT_EQ(state, "ADDRESSED");
}

}  // namespace
}  // namespace zentha_schema::transport
