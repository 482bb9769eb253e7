// The window and tray tests share one display for the whole binary: Qt
// connects to a display once per process, so the desktop is started before
// the QApplication and outlives it.
#include <gtest/gtest.h>

#include <QApplication>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/child_process.h"
#include "ui/virtual_desktop.h"

namespace ui_test {
namespace {
VirtualDesktop* theDesktop = nullptr;
}
VirtualDesktop& desktop() { return *theDesktop; }
}  // namespace ui_test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (as test discovery does while building) needs no
  // display.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  ui_test::VirtualDesktop desktop;
  if (!desktop.ready()) {
    std::fprintf(stderr, "no virtual desktop: %s\n", desktop.why().c_str());
    return 1;
  }
  ui_test::theDesktop = &desktop;
  setenv("DISPLAY", desktop.display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  // The station folder holds the tray icons in its assets/, and the
  // program runs from there.
  if (chdir(orva::testing::stationBinDir().c_str()) != 0) return 1;
  int result = 0;
  {
    QApplication app(argc, argv);
    result = RUN_ALL_TESTS();
  }
  return result;
}
