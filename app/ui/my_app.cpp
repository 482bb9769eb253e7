/*
 * Sets up the dark application look and a main window that holds one replaceable page. The
 * constructor applies the application-wide settings and creates the layout that setHomePage later
 * fills. prepareWindow sets flags and geometry at once but leaves showing the window to a task on
 * the loop.
 */
#include "ui/my_app.h"

#include <QApplication>
#include <QCursor>
#include <QLocale>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QScreen>
#include <QStyleFactory>
#include <QVBoxLayout>

#include <boost/asio/post.hpp>

#include "ui/status_page.h"

namespace orva::ui {

namespace {

const QColor kBackground(0x12, 0x12, 0x12);

QPalette darkPalette() {
  QPalette p;
  const QColor text(0xF5, 0xF5, 0xF5);
  p.setColor(QPalette::Window, kBackground);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, QColor(0x1E, 0x1E, 0x1E));
  p.setColor(QPalette::AlternateBase, QColor(0x2A, 0x2A, 0x2A));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(0x2A, 0x2A, 0x2A));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::ToolTipBase, QColor(0x42, 0x42, 0x42));
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Highlight, QColor(0x21, 0x96, 0xF3));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::PlaceholderText, QColor(0x9E, 0x9E, 0x9E));
  // These must follow the calls above: setColor without a group sets all groups, and would
  // overwrite the disabled greys.
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x75, 0x75, 0x75));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x75, 0x75, 0x75));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x75, 0x75, 0x75));
  return p;
}

}  // namespace

// tray_ is given loop_, not the moved-from parameter, so loop_ must be declared before tray_.
MyApp::MyApp(boost::asio::any_io_executor loop, StationLink& station)
    : loop_(std::move(loop)), tray_(this, &station, loop_) {
  QApplication::setApplicationName(kTitle);
  QApplication::setApplicationDisplayName(kTitle);
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  QApplication::setPalette(darkPalette());
  // The window hides to the tray; only the exit sequence ends the process.
  QApplication::setQuitOnLastWindowClosed(false);
  setWindowTitle(kTitle);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

MyApp::~MyApp() {
  // The page first: it uses the tray, which goes with the members.
  delete page_;
  page_ = nullptr;
}

void MyApp::prepareWindow() {
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
  setWindowState(Qt::WindowNoState);
  setAttribute(Qt::WA_TranslucentBackground);
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  // screenAt gives null when the cursor's position is on no screen.
  if (!screen) screen = QGuiApplication::primaryScreen();
  QRect frame(0, 0, kWidth, kHeight);
  if (screen) frame.moveCenter(screen->availableGeometry().center());
  setGeometry(frame);
  // The task may run after the window is destroyed; the QPointer is null by then.
  boost::asio::post(loop_, [self = QPointer<MyApp>(this)] {
    if (!self) return;
    self->winId();  // the native window exists from here on: it is ready
    self->show();
    self->raise();
    self->activateWindow();
  });
}

void MyApp::setHomePage(std::unique_ptr<StatusPage> page) {
  // Deleting the old page also takes it out of the layout. The new page must not be null, as it is
  // used at once.
  delete page_;
  page_ = page.release();
  page_->setParent(this);
  layout()->addWidget(page_);
  // Changing the parent hides a widget, so a visible window must show the page itself; otherwise
  // the window's own show() brings it up.
  if (isVisible()) page_->show();
}

// With a translucent background Qt does not fill the window, so the opaque colour is painted here.
void MyApp::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), kBackground);
}

}  // namespace orva::ui
