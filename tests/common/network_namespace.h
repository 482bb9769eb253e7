// Moves the calling process, and every program it starts afterwards, into a
// network namespace of its own with the loopback up, so the station's fixed
// ports (8080, 7777) are free whatever else runs on the machine. Needs root
// (or CAP_SYS_ADMIN), as the test command has. Free of the test framework:
// the private_network launcher uses it too.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace orva::testing {

// Empty on success, otherwise what failed and why.
inline std::string enterNetworkNamespace() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool read = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  const bool up = read && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  const int error = errno;
  close(fd);
  if (!up) return std::string("loopback not brought up: ") + std::strerror(error);
  return {};
}

}  // namespace orva::testing
