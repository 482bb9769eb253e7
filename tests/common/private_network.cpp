// Runs one command in a network namespace of its own with only the loopback
// interface up, so a whole station (API on 8080, stream on 7777) can run in
// a test next to other tests that use the same fixed ports.
//
//   private_network [--hold-port N] -- COMMAND [ARGS...]
//
// --hold-port binds and listens on N (all IPv4 interfaces) before COMMAND
// starts and leaves that socket open across the exec, so the port stays
// taken for the command's whole life. Needs root (or CAP_SYS_ADMIN).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/network_namespace.h"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "private_network: %s: %s\n", what.c_str(), std::strerror(errno));
  return 125;
}

// Deliberately without close-on-exec: the command inherits the socket.
bool holdPort(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 1) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int holdPortNumber = -1;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--hold-port") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port <= 0 || port > 65535) {
        std::fprintf(stderr, "private_network: bad port %s\n", argv[i]);
        return 125;
      }
      holdPortNumber = static_cast<int>(port);
    } else {
      std::fprintf(stderr, "usage: private_network [--hold-port N] -- COMMAND [ARGS...]\n");
      return 125;
    }
  }
  if (i + 1 >= argc) {
    std::fprintf(stderr, "usage: private_network [--hold-port N] -- COMMAND [ARGS...]\n");
    return 125;
  }
  const std::string failure = orva::testing::enterNetworkNamespace();
  if (!failure.empty()) {
    std::fprintf(stderr, "private_network: %s\n", failure.c_str());
    return 125;
  }
  if (holdPortNumber > 0 && !holdPort(holdPortNumber)) return fail("hold port");
  std::vector<char*> command(argv + i + 1, argv + argc);
  command.push_back(nullptr);
  execv(command[0], command.data());
  return fail(std::string("exec ") + command[0]);
}
