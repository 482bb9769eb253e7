// An API server with the tests' routes in a process of its own, for the
// cases that change process-wide limits. Listens on any free port (the
// started line names it) until SIGINT or SIGTERM.
//
//   api_test_server [FD_HEADROOM]
//
// With FD_HEADROOM, the route GET /test/limit-descriptors leaves the
// process only that many more file descriptors, so accepting one client
// more fails with "too many open files". The limit is set from a request
// rather than at start so that the whole serving path has run once first:
// the sanitizers' first look at a type needs descriptors of their own.
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/api_server.h"
#include "api/test_routes.h"
#include "orva_log/logging.h"

namespace {

int highestOpenFd() {
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

// Leaves exactly `headroom` descriptors free: lowers the limit a little
// above what is open, fills every free slot below it, then frees `headroom`.
void limitDescriptors(int headroom) {
  rlimit fds{};
  getrlimit(RLIMIT_NOFILE, &fds);
  fds.rlim_cur = static_cast<rlim_t>(highestOpenFd() + 1 + headroom + 4);
  setrlimit(RLIMIT_NOFILE, &fds);
  std::vector<int> fillers;
  for (int fd; (fd = dup(STDIN_FILENO)) >= 0;) fillers.push_back(fd);
  for (int i = 0; i < headroom && !fillers.empty(); ++i) {
    close(fillers.back());
    fillers.pop_back();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  boost::asio::io_context io;
  orva::api::ApiServer server(0);
  orva::api::testing::RouteCounters counters;
  orva::api::testing::addTestRoutes(server, counters);

  const int headroom = argc > 1 ? std::atoi(argv[1]) : -1;
  server.router().add(
      "GET", "/test/limit-descriptors",
      [headroom](const orva::HttpRequest&,
                 const orva::api::RouteParams&) -> boost::asio::awaitable<orva::HttpResponse> {
        if (headroom < 0) co_return orva::api::untypedTextResponse(400, "no headroom given");
        limitDescriptors(headroom);
        orva::logLine("[Test] descriptors left: " + std::to_string(headroom));
        co_return orva::api::untypedTextResponse(200, "limited");
      });

  boost::asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](const boost::system::error_code&, int) { io.stop(); });

  int status = 0;
  boost::asio::co_spawn(io, server.start(), [&](std::exception_ptr error) {
    if (error) {
      status = 1;
      io.stop();
    }
  });
  io.run();
  return status;
}
