// Moves the calling process, and every program it starts afterwards, into a
// network namespace of its own with the loopback up, so the station's fixed
// ports (8080, 7777) are free whatever else runs on the machine. Needs root,
// as the test command runs.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace orva::testing {

inline void enterOwnNetwork() {
  ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "needs root: " << std::strerror(errno);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool read = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  const bool up = read && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  const int error = errno;
  close(fd);
  ASSERT_TRUE(up) << "loopback not brought up: " << std::strerror(error);
}

}  // namespace orva::testing
