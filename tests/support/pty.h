// A pseudo-terminal standing in for a serial device (a gadget's tty): the
// endpoint under test opens the device side by path, the test holds the
// host's (master) side, non-blocking.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zentha_schema/transport/framing.h"
#include "zentha_schema/transport/link.h"
#include "zentha_schema/wire/message.h"

namespace zentha_schema::testing {

struct Pty {
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    slave_path = ptsname(master);
    transport::SetNonblocking(master);
  }
  ~Pty() {
    if (master >= 0) close(master);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // The host sends bytes in one write (small enough for the pty to take).
  void Write(const std::vector<uint8_t>& bytes) const {
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void WriteFrame(const wire::Message& msg) const { Write(transport::EncodeFramed(msg)); }

  int master = -1;
  std::string slave_path;
};

}  // namespace zentha_schema::testing
