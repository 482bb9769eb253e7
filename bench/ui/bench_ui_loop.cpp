// How long the loop stalls while the status window works: a 1 ms timer on
// the loop records how late each of its ticks runs, first with the loop and
// Qt idle, then with the real shell and status page on the display, the page
// redrawing and pushing the tray every 2 s and a camera status event turning
// the level over once a second in between, so every redraw repaints the icon,
// the card, its glow and the tray image. The station behind the page is a
// stand-in: what is measured is the window's share of the loop.
//
//   bench_ui_loop [SECONDS]      (needs a display with a notification area)
#include <QApplication>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "support/glib_pump.h"
#include "ui/my_app.h"
#include "ui/station_link.h"
#include "ui/status_page.h"
#include "ui/system_tray_manager.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using orva::host::ValueMap;

class StandInStation : public orva::ui::StationLink {
 public:
  explicit StandInStation(asio::any_io_executor executor) : status(std::move(executor)) {}
  asio::awaitable<void> openCamera() override { co_return; }
  orva::Publisher<ValueMap>& cameraStatusStream() override { return status; }
  void offerParameterController() override {}
  asio::awaitable<void> stopApiServer() override { co_return; }
  bool apiServerListening() const override { return true; }
  void closeHost() override {}
  void endProcess(int) override {}
  orva::Publisher<ValueMap> status;
};

class StandInServer : public orva::ui::PreviewServer {
 public:
  asio::awaitable<bool> startServer() override { co_return true; }
  asio::awaitable<void> stopServer() override { co_return; }
  bool isRunning() const override { return true; }
};

// Ticks every millisecond and keeps how late each tick ran, in microseconds.
class LatenessProbe {
 public:
  explicit LatenessProbe(asio::io_context& loop) : timer_(loop) {}
  void start() {
    timer_.expires_after(std::chrono::milliseconds(1));
    arm();
  }
  void stop() { timer_.cancel(); }
  std::vector<double> take() { return std::exchange(lateUs_, {}); }

 private:
  void arm() {
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      const auto now = Clock::now();
      lateUs_.push_back(std::chrono::duration<double, std::micro>(now - timer_.expiry()).count());
      timer_.expires_at(now + std::chrono::milliseconds(1));
      arm();
    });
  }
  asio::steady_timer timer_;
  std::vector<double> lateUs_;
};

void runFor(asio::io_context& loop, std::chrono::milliseconds span) {
  const auto end = Clock::now() + span;
  while (Clock::now() < end) loop.run_for(std::chrono::milliseconds(10));
}

void report(const char* phase, std::vector<double> late) {
  std::sort(late.begin(), late.end());
  auto at = [&](double q) {
    return late.empty() ? 0.0 : late[static_cast<size_t>(q * (late.size() - 1))];
  };
  std::fprintf(stderr,
               "%-34s ticks %7zu  lateness ms: median %.3f  p99 %.3f  p99.9 %.3f  max %.3f\n",
               phase, late.size(), at(0.5) / 1000, at(0.99) / 1000, at(0.999) / 1000,
               late.empty() ? 0.0 : late.back() / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(4, std::atoi(argv[1])) : 20;
  // The page's log lines would dominate a terminal; the figures go to stderr.
  const int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, STDOUT_FILENO);

  QApplication qt(argc, argv);
  asio::io_context loop;
  orva::GlibPump pump(loop);
  pump.start();
  LatenessProbe probe(loop);

  probe.start();
  runFor(loop, std::chrono::seconds(seconds / 2));
  report("loop and Qt idle", probe.take());

  StandInStation station(loop.get_executor());
  auto shell = std::make_unique<orva::ui::MyApp>(loop.get_executor(), station);
  shell->prepareWindow();
  shell->setHomePage(std::make_unique<orva::ui::StatusPage>(
      loop.get_executor(), station, shell->tray(), std::make_shared<StandInServer>()));
  runFor(loop, std::chrono::seconds(1));  // shown, tray up
  if (!shell->tray().trayInitialized())
    std::fprintf(stderr, "note: no notification area, the tray part is not measured\n");
  probe.take();

  asio::steady_timer flip(loop);
  bool connected = false;
  std::function<void()> flipLevel = [&] {
    flip.expires_after(std::chrono::seconds(1));
    flip.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      connected = !connected;
      station.status.publish(ValueMap{{"type", "camera_status"}, {"connected", connected}});
      flipLevel();
    });
  };
  flipLevel();
  runFor(loop, std::chrono::seconds(seconds));
  report("window redrawing, tray every 2 s", probe.take());

  flip.cancel();
  probe.stop();
  shell.reset();
  pump.stop();
  loop.poll();
  return 0;
}
