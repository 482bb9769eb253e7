/*
 * Runs a private X display and the programs on it, and acts on it from outside as an operator
 * would. Xvfb has to come first, because the number it prints becomes the DISPLAY of everything
 * started later. Window searches, clicks and key strokes each go through run(), which starts a
 * short-lived tool and collects its output. Icons are instead found by comparing pixels of a
 * screenshot taken straight from the X server. Apart from clickTrayIcon, failures come back as
 * empty values or are passed over, not as test failures.
 */
#include "ui/virtual_desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include <sstream>
#include <thread>

namespace ui_test {

using namespace std::chrono_literals;
using orva::testing::ChildProcess;

namespace {

std::unique_ptr<ChildProcess> startProgram(std::vector<std::string> argv,
                                           std::map<std::string, std::string> env) {
  ChildProcess::Options o;
  o.argv = std::move(argv);
  o.setEnv = std::move(env);
  return std::make_unique<ChildProcess>(std::move(o));
}

// A clean stop, so the display's lock and socket files go with it.
void stopProgram(std::unique_ptr<ChildProcess>& program) {
  // A program that was never started, or was stopped already by stopTray(), has nothing to signal.
  if (!program) return;
  program->signal(SIGTERM);
  program->wait(5s);
  program.reset();
}

}  // namespace

VirtualDesktop::VirtualDesktop(DesktopOptions options) {
  // Xvfb picks a free display itself and prints its number.
  xvfb_ = startProgram(
      {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
       std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", "-nolisten", "tcp"},
      {});
  // Only a line made up entirely of digits counts as the display number; other output is passed
  // over.
  const bool numbered = xvfb_->waitUntil(
      [](const std::vector<std::string>& lines) {
        for (const auto& l : lines)
          if (!l.empty() && l.find_first_not_of("0123456789") == std::string::npos) return true;
        return false;
      },
      20s);
  if (!numbered) {
    why_ = "Xvfb did not start: " + xvfb_->text();
    return;
  }
  // "99" becomes ":99". This must be set before env() or run() is used, since both read display_.
  for (const auto& l : xvfb_->lines())
    if (!l.empty() && l.find_first_not_of("0123456789") == std::string::npos) display_ = ":" + l;

  if (options.windowManager) {
    wm_ = startProgram({"/usr/bin/openbox", "--sm-disable"}, env());
    // The manager owns the screen once it has selected the root window's
    // redirect events; wmctrl answers from then on.
    // wmctrl waits for ever on a screen whose manager died while starting: each try is bounded.
    for (int i = 0; i < 200 && !run({"/usr/bin/timeout", "2", "/usr/bin/wmctrl", "-m"}); ++i)
      std::this_thread::sleep_for(25ms);
  }
  if (options.tray) startTray();
  // Also reached when openbox or trayer never answered within their tries, so ready() speaks for
  // the display alone.
  ready_ = true;
}

// Clients stop before the server, so they end by their own SIGTERM and not by losing the display
// under them.
VirtualDesktop::~VirtualDesktop() {
  stopProgram(tray_);
  stopProgram(wm_);
  stopProgram(xvfb_);
}

std::map<std::string, std::string> VirtualDesktop::env() const { return {{"DISPLAY", display_}}; }

// The edge, alignment and fixed pixel size put the panel exactly on trayArea(), x 1184 to 1279 and
// y 0 to 31, which is the part of the screen trayIcons() scans.
void VirtualDesktop::startTray() {
  tray_ = startProgram({"/usr/bin/trayer",
                        "--edge",
                        "top",
                        "--align",
                        "right",
                        "--widthtype",
                        "pixel",
                        "--width",
                        std::to_string(kTrayWidth),
                        "--heighttype",
                        "pixel",
                        "--height",
                        std::to_string(kTrayHeight),
                        "--SetDockType",
                        "true",
                        "--tint",
                        "0x202020",
                        "--transparent",
                        "true",
                        "--alpha",
                        "0"},
                       env());
  // The notification area exists once its selection has an owner.
  for (int i = 0; i < 200; ++i) {
    auto owner = run({"/usr/bin/xdotool", "search", "--class", "trayer"});
    // A failed search and an empty answer both mean not there yet. After 200 rounds, at least five
    // seconds of sleep, the method returns without a report.
    if (owner && !owner->empty()) return;
    std::this_thread::sleep_for(25ms);
  }
}

void VirtualDesktop::stopTray() { stopProgram(tray_); }

// Blocks until the command closes its output and exits, so a command that may hang needs its own
// bound, as wmctrl has above. execve does not search PATH: argv[0] must be a full path.
std::optional<std::string> VirtualDesktop::run(const std::vector<std::string>& argv) const {
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the command; the dup2 copy on standard
  // output does not inherit the flag.
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    // An inherited DISPLAY is left out, or the command would find two entries and might use the
    // wrong one.
    if (std::string(*e).rfind("DISPLAY=", 0) != 0) envStrings.emplace_back(*e);
  }
  envStrings.push_back("DISPLAY=" + display_);
  // Pointers are taken only once the strings are complete, as a growing vector would move them.
  // All of it happens before fork, because the child of a threaded process should not allocate
  // memory.
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = argv;
  for (auto& s : copy) args.push_back(s.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDERR_FILENO);
    execve(args[0], args.data(), envp.data());
    // Reached only if execve failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process, and 127 turns into std::nullopt below.
    _exit(127);
  }
  // While the parent holds a write end, read would never report end of file.
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  // The output is drained before waitpid: a command that fills the pipe would block on writing
  // while the parent waited for its exit.
  while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // A failed fork also ends up here, after the read loop saw an immediate end of file.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

std::vector<std::string> VirtualDesktop::visibleWindows(const std::string& title) const {
  std::vector<std::string> ids;
  // xdotool matches names as regular expressions; the anchors keep out longer titles that merely
  // contain this one.
  auto found = run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
  if (!found) return ids;
  std::istringstream lines(*found);
  for (std::string id; std::getline(lines, id);)
    if (!id.empty()) ids.push_back(id);
  return ids;
}

bool VirtualDesktop::waitVisible(const std::string& title, bool visible,
                                 std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    // With one window found, empty() is false: that ends a wait for visible, while a wait for
    // hidden goes on. The first look happens even with a zero limit.
    if (visibleWindows(title).empty() != visible) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

QImage VirtualDesktop::screenshot() const {
  // Straight from the X server: fast enough to poll, unlike an image tool
  // that encodes a file on a busy machine.
  xcb_connection_t* connection = xcb_connect(display_.c_str(), nullptr);
  QImage image;
  // xcb_connect returns an object even on failure, so it is checked here and disconnected on both
  // paths. The image stays null if the grab fails or has another format.
  if (!xcb_connection_has_error(connection)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const uint16_t w = screen->width_in_pixels;
    const uint16_t h = screen->height_in_pixels;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, w, h, ~0u),
        nullptr);
    // A 24-bit screen comes as 32-bit pixels, blue first: Qt's RGB32 on
    // this little-endian machine.
    if (reply && reply->depth == 24 &&
        xcb_get_image_data_length(reply) >= static_cast<int>(w) * h * 4) {
      image = QImage(w, h, QImage::Format_RGB32);
      const uint8_t* data = xcb_get_image_data(reply);
      // Copied row by row, because QImage decides its own row stride; at width 1280, source row 2
      // starts at byte 10240.
      for (int y = 0; y < h; ++y) std::memcpy(image.scanLine(y), data + y * w * 4, w * 4u);
    }
    std::free(reply);
  }
  xcb_disconnect(connection);
  return image;
}

std::optional<QRect> VirtualDesktop::windowGeometry(const std::string& windowId) const {
  auto shell = run({"/usr/bin/xdotool", "getwindowgeometry", "--shell", windowId});
  if (!shell) return std::nullopt;
  std::map<std::string, int> v;
  std::istringstream lines(*shell);
  for (std::string l; std::getline(lines, l);) {
    auto eq = l.find('=');
    if (eq != std::string::npos) v[l.substr(0, eq)] = std::atoi(l.c_str() + eq + 1);
  }
  // A key absent from the output reads as 0.
  return QRect(v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]);
}

std::optional<QPoint> VirtualDesktop::trayIconCentre() const {
  const QRect found = trayIcons();
  if (found.isEmpty()) return std::nullopt;
  // The centre of everything painted: with several icons it is the middle of the group, not of one
  // icon.
  return found.center();
}

QRect VirtualDesktop::trayIcons() const {
  const QImage shot = screenshot();
  const QRect area = trayArea();
  if (shot.isNull()) return {};
  // The tray's top left pixel serves as the background, so no icon may cover it.
  const QColor background = shot.pixelColor(area.topLeft());
  QRect found;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      // The three channel differences are summed: 30 in each gives 90 and still counts as
      // background, 31 in each does not.
      if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
              std::abs(c.blue() - background.blue()) >
          90)
        found |= QRect(x, y, 1, 1);
    }
  }
  return found;
}

void VirtualDesktop::click(QPoint at, int button) const {
  // Two presses of one button at one spot within the double-click interval
  // reach the program as a double click, not as a second click (Qt's
  // interval is 400 ms). A test's clicks are separate clicks.
  constexpr auto kApart = 600ms;
  const auto now = std::chrono::steady_clock::now();
  if (lastClick_ && lastClick_->button == button && (lastClick_->at - at).manhattanLength() < 10 &&
      now - lastClick_->when < kApart)
    std::this_thread::sleep_for(kApart - (now - lastClick_->when));
  // Stamped after the sleep, so the next click measures its distance from this one and not from
  // the time of the call.
  lastClick_ = LastClick{at, button, std::chrono::steady_clock::now()};
  // Without --sync: it waits for ever when the pointer is there already.
  // Both steps go over one connection, so the click lands where it moved.
  run({"/usr/bin/xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y()), "click",
       std::to_string(button)});
}

void VirtualDesktop::key(const std::string& keys) const {
  // xdotool takes each key as an argument of its own.
  std::vector<std::string> argv{"/usr/bin/xdotool", "key", "--delay", "60"};
  // "Tab Return" becomes two arguments, while a combination such as "ctrl+a" stays one.
  std::istringstream names(keys);
  for (std::string name; names >> name;) argv.push_back(name);
  run(argv);
}

void clickTrayIcon(const VirtualDesktop& desktop, int button,
                   const std::function<void(std::chrono::milliseconds)>& pass) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  auto at = desktop.trayIconCentre();
  while (!at && std::chrono::steady_clock::now() < end) {
    if (pass)
      pass(100ms);
    else
      std::this_thread::sleep_for(100ms);
    at = desktop.trayIconCentre();
  }
  // A fatal assertion leaves only this function; the calling test runs on unless it checks for the
  // failure.
  ASSERT_TRUE(at) << "the tray shows no icon";
  desktop.click(*at, button);
}

int countNear(const QImage& image, const QRect& area, QColor colour, int tolerance) {
  int n = 0;
  // Clipping keeps pixelColor inside the image; a null image gives an empty area and a count of 0.
  const QRect inside = area.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) <= tolerance &&
          std::abs(c.green() - colour.green()) <= tolerance &&
          std::abs(c.blue() - colour.blue()) <= tolerance)
        ++n;
    }
  }
  return n;
}

}  // namespace ui_test
