// The window and the tray in process, on a real X display (Xvfb with openbox
// and trayer, started once for the test binary), driven by the loop and the
// GLib pump as the application drives them, with stand-ins for the station.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QGlyphRun>
#include <QMenu>
#include <QRawFont>
#include <QSystemTrayIcon>
#include <QTextLayout>
#include <QToolTip>

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/loop.h"
#include "orva_host/value.h"
#include "support/glib_pump.h"
#include "support/publisher.h"
#include "ui/station_link.h"
#include "ui/system_tray_manager.h"
#include "ui/virtual_desktop.h"

namespace ui_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orva::host::ValueMap;
using orva::ui::SystemTrayManager;

// The desktop the test binary runs on (set by its main).
VirtualDesktop& desktop();

// The application's loop with Qt as its guest, run by the test thread in
// slices.
class Loop : public orva::testing::Loop {
 public:
  Loop() { pump_.start(); }
  ~Loop() {
    pump_.stop();
    io.poll();
  }
  asio::any_io_executor executor() { return io.get_executor(); }

 private:
  orva::GlibPump pump_{io};
};

// The rest of the station as the window and the tray see it: what they
// asked for, in order.
class FakeStation : public orva::ui::StationLink {
 public:
  explicit FakeStation(asio::any_io_executor executor) : status_(std::move(executor)) {}

  std::vector<std::string> calls;
  bool openFails = false;
  bool stopFails = false;
  // What apiServerListening answers: a held port 8080 leaves it false.
  bool apiListening = true;
  // The tray whose icon closeHost looks for, when a test has one.
  const SystemTrayManager* tray = nullptr;

  asio::awaitable<void> openCamera() override {
    calls.push_back("openCamera");
    if (openFails) throw std::runtime_error("INIT_ERROR: no device");
    co_return;
  }
  orva::Publisher<ValueMap>& cameraStatusStream() override { return status_; }
  void offerParameterController() override { calls.push_back("offerParameterController"); }
  asio::awaitable<void> stopApiServer() override {
    calls.push_back("stopApiServer");
    if (stopFails) throw std::runtime_error("listener gone");
    co_return;
  }
  bool apiServerListening() const override { return apiListening; }
  // Notes whether the tray icon was still there when the host closed.
  void closeHost() override {
    calls.push_back(tray && tray->trayInitialized() ? "closeHost (icon present)" : "closeHost");
  }
  void endProcess(int code) override { calls.push_back("endProcess " + std::to_string(code)); }

  void publishStatus(ValueMap event) { status_.publish(std::move(event)); }

 private:
  orva::Publisher<ValueMap> status_;
};

class FakePreview : public orva::ui::PreviewServer {
 public:
  // The answer of startServer; std::nullopt makes it throw.
  std::optional<bool> startAnswer = true;
  int starts = 0;
  int stops = 0;

  asio::awaitable<bool> startServer() override {
    ++starts;
    if (!startAnswer) throw std::runtime_error("socket table full");
    running_ = *startAnswer;
    co_return *startAnswer;
  }
  asio::awaitable<void> stopServer() override {
    ++stops;
    running_ = false;
    co_return;
  }
  bool isRunning() const override { return running_; }

 private:
  bool running_ = false;
};

// The texts of the tray menu's items; a separator reads as "-".
inline std::vector<std::string> menuItems(const SystemTrayManager& tray) {
  std::vector<std::string> items;
  if (QMenu* menu = tray.contextMenu())
    for (QAction* a : menu->actions())
      items.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  return items;
}

inline ValueMap cameraStatus(bool connected) {
  return ValueMap{{"type", "camera_status"},
                  {"connected", connected},
                  {"message", connected ? "Camera initialized successfully" : "Camera stopped"},
                  {"cameraName", "R120M"},
                  {"serialNumber", "VCAM0001"}};
}

// The characters of `text` that would show as boxes in a tooltip: Qt lays
// the text out in the tooltip font, choosing a fallback font for every
// character the font lacks, as it does when it draws the tooltip; a
// character that no chosen font has is drawn as glyph 0, the missing-glyph
// box. Each is named as U+XXXX; empty when every character has its glyph.
inline std::string boxedInTooltip(const QString& text) {
  QTextLayout layout(text, QToolTip::font());
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLineWidth(1e6);
  layout.endLayout();
  const QList<QGlyphRun> runs = layout.glyphRuns();
  std::string boxed;
  for (const QGlyphRun& run : runs)
    for (quint32 glyph : run.glyphIndexes())
      if (glyph == 0) boxed += " glyph 0 in " + run.rawFont().familyName().toStdString();
  for (const uint character : text.toUcs4()) {
    if (QChar::isSpace(character) || !QChar::isPrint(character)) continue;
    bool drawn = false;
    for (const QGlyphRun& run : runs) drawn = drawn || run.rawFont().supportsCharacter(character);
    if (!drawn) boxed += " " + QString("U+%1").arg(character, 4, 16, QChar('0')).toUpper().toStdString();
  }
  return boxed;
}

// Lines of `text` that start with `prefix`, in order.
inline std::vector<std::string> linesWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
    start = end + 1;
  }
  return found;
}

}  // namespace ui_test
