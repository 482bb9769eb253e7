/*
 * Shows the station's health as one coloured card, derived from four flags. The constructor builds
 * the widgets and draws them once; the first show posts the start actions, which open the camera,
 * start the preview server and the tray, subscribe to camera events and arm a repeating timer.
 * Events and coroutine results write the flags and redraw, while each timer turn also re-reads the
 * API server and passes the flags to the tray. The destructor can run while such work is still
 * waiting, so that work checks a weak pointer to life_ before it touches the page again.
 */
#include "ui/status_page.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QToolButton>
#include <QVBoxLayout>

#include <boost/asio/post.hpp>

#include <optional>
#include <string>

#include "events.h"
#include "orva_log/logging.h"
#include "support/text_form.h"
#include "ui/start_detached.h"
#include "ui/system_tray_manager.h"

namespace orva::ui {

namespace asio = boost::asio;
using host::Value;
using host::ValueMap;

namespace {

constexpr int kLevelIconSize = 64;
constexpr const char* kSeparator = "========================================";

void log(const std::string& line) { logLine("[StatusPage] " + line); }

const char* boolText(bool value) { return value ? "true" : "false"; }

// Also colours the server badges. Error leaves the switch for the final return, so a value outside
// the enumerators comes out red too.
QColor levelColour(StatusLevel level) {
  switch (level) {
    case StatusLevel::Operational: return QColor(0x4C, 0xAF, 0x50);
    case StatusLevel::Degraded: return QColor(0xFF, 0x98, 0x00);
    case StatusLevel::Error: break;
  }
  return QColor(0xF4, 0x43, 0x36);
}

// The Error text speaks of the camera alone because messageText deals with a silent API server
// before it calls this.
const char* levelMessage(StatusLevel level) {
  switch (level) {
    case StatusLevel::Operational: return "All Systems Operational\nReady for measurement";
    case StatusLevel::Degraded: return "MJPEG Server Not Running\nStreaming unavailable";
    case StatusLevel::Error: break;
  }
  return "Camera Error\nPlease check camera connection";
}

// An outline icon in the level's colour: a circle with a check mark, a
// triangle with an exclamation mark, or a circle with an exclamation mark.
QPixmap levelPixmap(StatusLevel level, qreal devicePixelRatio) {
  // Coordinates are fractions of the icon's side: at(0.5, 0.12) is the point (32, 7.68). The
  // pixmap has more physical pixels on a scaled display, 96 a side at a ratio of 1.5, but drawing
  // stays in the 64-unit space.
  const qreal s = kLevelIconSize;
  QPixmap pixmap(QSize(kLevelIconSize, kLevelIconSize) * devicePixelRatio);
  // Set before the painter is opened, so that the painter scales its logical coordinates to the
  // physical pixels.
  pixmap.setDevicePixelRatio(devicePixelRatio);
  // A new QPixmap holds undefined pixels; without the fill they would show around the outline.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor colour = levelColour(level);
  p.setPen(QPen(colour, s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  auto at = [s](qreal x, qreal y) { return QPointF(x * s, y * s); };
  auto exclamation = [&](qreal top, qreal bottom, qreal dot) {
    p.drawLine(at(0.5, top), at(0.5, bottom));
    // The dot is filled and has no outline, unlike the rest of the icon. Its radius is 3.2 units,
    // so at 6.4 across it is a little wider than the 5.12-unit bar above it.
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(at(0.5, dot), s * 0.05, s * 0.05);
    p.restore();
  };
  if (level == StatusLevel::Degraded) {
    const QPointF corners[] = {at(0.5, 0.12), at(0.92, 0.86), at(0.08, 0.86)};
    p.drawPolygon(corners, 3);
    exclamation(0.40, 0.60, 0.73);
  } else {
    p.drawEllipse(QRectF(at(0.12, 0.12), at(0.88, 0.88)));
    if (level == StatusLevel::Operational) {
      const QPointF tick[] = {at(0.31, 0.52), at(0.44, 0.65), at(0.70, 0.38)};
      p.drawPolyline(tick, 3);
    } else {
      exclamation(0.30, 0.55, 0.68);
    }
  }
  return pixmap;
}

enum class Glyph { Minus, Cross };

QIcon glyphIcon(Glyph glyph) {
  // The glyph is drawn in a 20-unit square on 40 x 40 pixels, which keeps it sharp on displays
  // scaled up to 200 %.
  constexpr int size = 20;
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2.0);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0xE0, 0xE0, 0xE0), 2.0, Qt::SolidLine, Qt::RoundCap));
  if (glyph == Glyph::Minus) {
    p.drawLine(QPointF(4, 10), QPointF(16, 10));
  } else {
    p.drawLine(QPointF(5, 5), QPointF(15, 15));
    p.drawLine(QPointF(15, 5), QPointF(5, 15));
  }
  return QIcon(pixmap);
}

QToolButton* titleButton(Glyph glyph, const char* tooltip, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setIcon(glyphIcon(glyph));
  button->setIconSize(QSize(20, 20));
  button->setToolTip(QString::fromUtf8(tooltip));
  button->setAutoRaise(true);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// The pointer is taken by value, so the coroutine's frame keeps the server alive until the stop
// completes, even when the page that held it is already gone.
asio::awaitable<void> stopPreview(std::shared_ptr<PreviewServer> server) {
  co_await server->stopServer();
}

}  // namespace

// The card: a rounded panel whose border (at half opacity) and soft glow
// (at 30 % opacity) take the level's colour.
class StatusCard : public QWidget {
 public:
  explicit StatusCard(QWidget* parent) : QWidget(parent) {
    glow_ = new QGraphicsDropShadowEffect(this);
    // With no offset the shadow spreads evenly on all sides and reads as a glow.
    glow_->setOffset(0, 0);
    glow_->setBlurRadius(32);
    setGraphicsEffect(glow_);
  }

  // Must be called before the first paint, because colour_ starts as an invalid colour; the page's
  // constructor does so through _redraw.
  void setLevelColour(const QColor& colour) {
    colour_ = colour;
    QColor glow = colour;
    glow.setAlphaF(0.3f);
    glow_->setColor(glow);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor border = colour_;
    border.setAlphaF(0.5f);
    p.setPen(QPen(border, 2.0));
    p.setBrush(QColor(0x1E, 0x1E, 0x1E));
    // The 2-unit pen is centred on its path. Moving the path in by 1 keeps the whole border inside
    // the widget: at a width of 300 the left stroke covers 0 to 2 and the right one 298 to 300.
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 16, 16);
  }

 private:
  QColor colour_;
  QGraphicsDropShadowEffect* glow_ = nullptr;
};

// The timer is built from the member loop_, which is declared before it; the parameter has already
// been moved from by then.
StatusPage::StatusPage(asio::any_io_executor loop, StationLink& station, SystemTrayManager& tray,
                       std::shared_ptr<PreviewServer> mjpegServer, StatusPageOptions options,
                       QWidget* parent)
    : QWidget(parent),
      loop_(std::move(loop)),
      station_(station),
      tray_(tray),
      mjpegServer_(std::move(mjpegServer)),
      options_(options),
      statusTimer_(loop_) {
  station_.offerParameterController();

  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);

  auto* titleBar = new QWidget(this);
  titleBar->setObjectName("titleBar");
  // A plain child widget does not paint its palette's background unless this is set.
  titleBar->setAutoFillBackground(true);
  QPalette barPalette = titleBar->palette();
  barPalette.setColor(QPalette::Window, QColor(0x21, 0x21, 0x21));
  titleBar->setPalette(barPalette);
  auto* bar = new QHBoxLayout(titleBar);
  bar->setContentsMargins(16, 10, 8, 10);
  auto* title = new QLabel(kTitle, titleBar);
  title->setObjectName("title");
  QFont titleFont = title->font();
  titleFont.setPixelSize(17);
  titleFont.setWeight(QFont::Medium);
  title->setFont(titleFont);
  bar->addWidget(title, 1);
  minimiseButton_ = titleButton(Glyph::Minus, "縮小到工具列", titleBar);
  minimiseButton_->setObjectName("minimiseButton");
  closeButton_ = titleButton(Glyph::Cross, "關閉應用程式", titleBar);
  closeButton_->setObjectName("closeButton");
  bar->addWidget(minimiseButton_);
  bar->addWidget(closeButton_);
  page->addWidget(titleBar);

  // Created without a parent; page takes ownership when the layout is added to it below.
  auto* body = new QVBoxLayout();
  body->setContentsMargins(24, 24, 24, 24);
  // This stretch and the equal one after the card share the spare height, which centres the card
  // vertically.
  body->addStretch(1);
  card_ = new StatusCard(this);
  card_->setObjectName("statusCard");
  auto* column = new QVBoxLayout(card_);
  column->setContentsMargins(24, 28, 24, 24);
  column->setSpacing(14);

  iconLabel_ = new QLabel(card_);
  iconLabel_->setObjectName("levelIcon");
  iconLabel_->setAlignment(Qt::AlignCenter);
  iconLabel_->setFixedHeight(kLevelIconSize);
  column->addWidget(iconLabel_);

  headingLabel_ = new QLabel("System Status", card_);
  headingLabel_->setObjectName("heading");
  headingLabel_->setAlignment(Qt::AlignCenter);
  QFont headingFont = headingLabel_->font();
  headingFont.setPixelSize(24);
  headingFont.setBold(true);
  headingLabel_->setFont(headingFont);
  column->addWidget(headingLabel_);

  messageLabel_ = new QLabel(card_);
  messageLabel_->setObjectName("message");
  messageLabel_->setAlignment(Qt::AlignCenter);
  messageLabel_->setWordWrap(true);
  QFont messageFont = messageLabel_->font();
  messageFont.setPixelSize(16);
  messageLabel_->setFont(messageFont);
  QPalette light = messageLabel_->palette();
  // White at 179 of 255, about 70 % opacity, so the message stands back from the heading.
  light.setColor(QPalette::WindowText, QColor(255, 255, 255, 179));
  messageLabel_->setPalette(light);
  column->addWidget(messageLabel_);

  column->addSpacing(6);
  // Builds one row and returns its badge still empty; _redraw supplies the text and the colour.
  auto serverRow = [&](const char* name, const char* badgeName) {
    auto* row = new QHBoxLayout();
    auto* serverLabel = new QLabel(name, card_);
    QFont rowFont = serverLabel->font();
    rowFont.setPixelSize(14);
    serverLabel->setFont(rowFont);
    row->addWidget(serverLabel, 1);
    auto* badge = new QLabel(card_);
    badge->setObjectName(badgeName);
    badge->setAlignment(Qt::AlignCenter);
    row->addWidget(badge);
    column->addLayout(row);
    return badge;
  };
  apiBadgeLabel_ = serverRow("API Server", "apiBadge");
  badgeLabel_ = serverRow("Streaming Server", "badge");

  body->addWidget(card_);
  body->addStretch(1);
  page->addLayout(body, 1);

  // The lambdas capture the page without a life check: the buttons are its children, so they
  // cannot be clicked once it is gone.
  connect(minimiseButton_, &QToolButton::clicked,
          [this] { startDetached(loop_, tray_._hideWindow(), "[StatusPage] Minimise"); });
  connect(closeButton_, &QToolButton::clicked,
          [this] { startDetached(loop_, tray_._exitApp(), "[StatusPage] Exit"); });

  // The API server's start is over before the page is built: a failed one
  // shows from the first frame.
  _readApiServerState();
  // Comes last because it writes to the labels and the card, whose pointers are null until they
  // are built above.
  _redraw();
}

StatusPage::~StatusPage() {
  // Goes first, so that handlers already queued on the loop find the page expired. Cancelling the
  // timer cannot recall a wait that has already completed; this check stops it.
  life_.reset();
  log("Disposing StatusPage...");
  statusTimer_.cancel();
  log("Status update timer cancelled");
  if (watchedWindow_) watchedWindow_->removeEventFilter(this);

  log("Stopping MJPEG Server...");
  try {
    // A destructor cannot await, so the stop may go on after this step. An exception inside the
    // coroutine reaches startDetached's handler; the catch below sees just what is thrown while
    // the work is being created or launched.
    startDetached(loop_, stopPreview(mjpegServer_), "[StatusPage] MJPEG Server stop");
    log("MJPEG Server stopped");
  } catch (const std::exception& e) {
    log(std::string("Error stopping MJPEG Server: ") + e.what());
  }

  log("Stopping API Server...");
  try {
    startDetached(loop_, station_.stopApiServer(), "[StatusPage] API Server stop");
    log("API Server stopped");
  } catch (const std::exception& e) {
    log(std::string("Error stopping API Server: ") + e.what());
  }

  tray_.disposeNow();
  log("StatusPage disposed");
}

QString StatusPage::messageText() const {
  // A silent API server takes precedence over the level's own text. With the camera ready the
  // second line names the lost measurement requests; with the camera down as well it reads "Camera
  // Error".
  if (!isApiServerListening) {
    return isCameraConnected && isStreamActive
               ? QStringLiteral("API Server Not Running\nMeasurement requests unavailable")
               : QStringLiteral("API Server Not Running\nCamera Error");
  }
  return QString::fromUtf8(levelMessage(level()));
}

QString StatusPage::apiBadgeText() const {
  return isApiServerListening ? QStringLiteral("OK") : QStringLiteral("ERROR");
}

QString StatusPage::badgeText() const {
  return isMjpegServerRunning ? QStringLiteral("OK") : QStringLiteral("ERROR");
}

void StatusPage::_readApiServerState() {
  const bool listening = station_.apiServerListening();
  // The first reading is logged only when it is bad news.
  const bool first = !apiStateRead_;
  apiStateRead_ = true;
  // The flag starts as false, so a first reading of false looks like no change. Testing for the
  // first reading lets that failure through to the log, while later equal readings end here.
  if (!first && listening == isApiServerListening) return;
  isApiServerListening = listening;
  if (first && listening) return;
  log(listening ? "API server listening"
                : "API server not listening: no measurement requests can be served");
}

void StatusPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A window brought back from the tray is shown again; without this guard each return would add
  // another listener and repeat the start actions.
  if (started_) return;
  started_ = true;
  // After the show has been handled, as a page's start follows its first
  // frame.
  asio::post(loop_, [this, life = std::weak_ptr<int>(life_)] {
    if (!life.expired()) _startActions();
  });
}

void StatusPage::_startActions() {
  // Looked up now and not in the constructor, because the page may be placed in its window after
  // it is built. Without a parent, window() is the page itself.
  watchedWindow_ = window();
  watchedWindow_->installEventFilter(this);
  startDetached(loop_, _initializeStream(), "[StatusPage] Camera stream start");
  startDetached(loop_, _startMjpegServer(), "[StatusPage] MJPEG server start");
  startDetached(loop_, _initSystemTray(), "[StatusPage] Tray start");
  _listenToCameraStatus();
  // The first refresh comes one full period after the start; until then the card changes through
  // events and the results of the start coroutines.
  statusTimer_.expires_after(options_.statusPeriod);
  _armStatusTimer();
}

void StatusPage::_armStatusTimer() {
  // Each wait fires once, and the handler arms the next. With a period of 2000 ms, a refresh due
  // at 2000 that ends at 2300 is followed by one at 4000, not 4300.
  statusTimer_.async_wait(
      [this, life = std::weak_ptr<int>(life_)](const boost::system::error_code& ec) {
        if (ec || life.expired()) return;
        _updateStatus();
        // Keeps the 2-second cadence however long a refresh took.
        statusTimer_.expires_at(statusTimer_.expiry() + options_.statusPeriod);
        // Armed after the new expiry is set: changing the expiry cancels a pending wait, and the
        // error passed to the handler would end the cycle.
        _armStatusTimer();
      });
}

// Success leaves the flags alone, since the camera's state arrives as a status event. A failed
// call clears both but does not set reopenDue_, which only a status event sets.
asio::awaitable<void> StatusPage::_initializeStream() {
  // A local copy in the coroutine's frame, readable after the page is gone, when life_ itself no
  // longer is.
  std::weak_ptr<int> life = life_;
  log("Starting camera stream...");
  std::optional<std::string> failure;
  try {
    co_await station_.openCamera();
    if (life.expired()) co_return;
    log("Camera open command sent, waiting for camera_status event from native...");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Checked again because the exception may have arrived after the page was destroyed, and the
  // catch block above touches nothing of the page.
  if (!failure || life.expired()) co_return;
  log("Failed to start camera stream: " + *failure);
  isStreamActive = false;
  isCameraConnected = false;
  _redraw();
}

// A result of false and an exception both leave the flag false, with different log lines. The
// periodic refresh does not try this start again.
asio::awaitable<void> StatusPage::_startMjpegServer() {
  std::weak_ptr<int> life = life_;
  log("Starting MJPEG stream server...");
  std::optional<std::string> failure;
  try {
    const bool running = co_await mjpegServer_->startServer();
    if (life.expired()) co_return;
    isMjpegServerRunning = running;
    _redraw();
    log(running ? "MJPEG stream server started successfully on port 7777"
                : "Failed to start MJPEG stream server");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure || life.expired()) co_return;
  log("Error starting MJPEG stream server: " + *failure);
  isMjpegServerRunning = false;
  _redraw();
}

asio::awaitable<void> StatusPage::_initSystemTray() { co_await tray_.initSystemTray(); }

void StatusPage::_listenToCameraStatus() {
  log("Setting up camera status listener...");
  // Never cancelled: the page listens for the life of the process. A
  // listener that outlives the page does nothing.
  station_.cameraStatusStream().subscribe(
      [this, life = std::weak_ptr<int>(life_)](const ValueMap& event) {
        if (!life.expired()) _onCameraStatus(event);
      });
  log("Camera status listener setup complete");
}

void StatusPage::_onCameraStatus(const ValueMap& event) {
  log(kSeparator);
  log("📷 Received camera status event: " + valueText(Value(event)));
  // Absent or null fields read as empty, and no "connected" as false; a
  // field of another kind makes the whole status unusable.
  const auto decoded = orva_ruler_flow::decodeCameraStatus(event);
  const auto* status = std::get_if<orva_ruler_flow::CameraStatus>(&decoded);
  // Returns before any flag is written, so an unusable event leaves the card and a pending reopen
  // as they were.
  if (!status) {
    log("⚠️ Camera status event ignored: a field has the wrong kind");
    return;
  }
  const bool connected = status->connected.value_or(false);
  log("Parsed event data:");
  log(std::string("- Connected: ") + boolText(connected));
  log("- Message: " + status->message.value_or(""));
  log("- Camera Name: " + status->cameraName.value_or(""));
  log("- Serial Number: " + status->serialNumber.value_or(""));
  log(std::string("Current state before update - isCameraConnected: ") +
      boolText(isCameraConnected) + ", isStreamActive: " + boolText(isStreamActive));
  // Both flags follow the one field. An empty event, for example, reads as not connected: both
  // become false, the card turns red and the next refresh opens the camera again. A connected
  // status cancels a reopen still pending.
  isCameraConnected = connected;
  isStreamActive = connected;
  reopenDue_ = !connected;
  _redraw();
  log(std::string("State updated - isCameraConnected: ") + boolText(isCameraConnected) +
      ", isStreamActive: " + boolText(isStreamActive));
  log(kSeparator);
}

// The API server is read first so that the card and the tray are given the same, current flags.
// The reopen flag is cleared before the open starts, so a status caused by that open can set it
// again.
void StatusPage::_updateStatus() {
  _readApiServerState();
  if (reopenDue_) {
    // Once per status that said so: an open that fails again says so again.
    reopenDue_ = false;
    log("Camera not connected; looking for it again...");
    startDetached(loop_, _initializeStream(), "[StatusPage] Camera stream start");
  }
  _redraw();
  startDetached(
      loop_,
      tray_.updateSystemTrayStatus(isCameraConnected, isMjpegServerRunning, isStreamActive,
                                   isApiServerListening),
      "[StatusPage] Tray status");
}

// Rebuilds the picture from the flags, so calling it twice is harmless. The icon is rendered at
// the current display ratio, which corrects it at the next refresh after a move to a display with
// another scale.
void StatusPage::_redraw() {
  const StatusLevel now = level();
  const QColor colour = levelColour(now);
  iconLabel_->setPixmap(levelPixmap(now, devicePixelRatioF()));
  QPalette heading = headingLabel_->palette();
  heading.setColor(QPalette::WindowText, colour);
  headingLabel_->setPalette(heading);
  messageLabel_->setText(messageText());
  // Badges know two colours, so they can differ from the card: with the camera and the API server
  // fine but no MJPEG server, the card is orange, the API badge green and the streaming badge red.
  auto drawBadge = [](QLabel* badge, const QString& text, bool ok) {
    badge->setText(text);
    badge->setStyleSheet(
        QString("QLabel { background: %1; color: white; border-radius: 10px; padding: 3px 12px;"
                " font-weight: bold; font-size: 12px; }")
            .arg(levelColour(ok ? StatusLevel::Operational : StatusLevel::Error).name()));
  };
  drawBadge(apiBadgeLabel_, apiBadgeText(), isApiServerListening);
  drawBadge(badgeLabel_, badgeText(), isMjpegServerRunning);
  card_->setLevelColour(colour);
}

bool StatusPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watchedWindow_) {
    const bool closing = event->type() == QEvent::Close;
    // This event is sent after the state has changed, so windowState() already holds the new
    // state; the test leaves out maximising and restoring.
    const bool minimised = event->type() == QEvent::WindowStateChange &&
                           (watchedWindow_->windowState() & Qt::WindowMinimized);
    if (closing || minimised) {
      // Handled after the window's own event: hiding a window from inside
      // its state change is left to the next loop turn.
      asio::post(loop_, [this, life = std::weak_ptr<int>(life_)] {
        if (!life.expired()) startDetached(loop_, _hideToTray(), "[StatusPage] Hide to tray");
      });
    }
  }
  // Closing is never vetoed.
  return QWidget::eventFilter(watched, event);
}

// The tray is told that the window is hidden before its menu is updated, so the update can take
// the new state into account. Nothing of the page is used after the wait, so no life check
// follows.
asio::awaitable<void> StatusPage::_hideToTray() {
  if (watchedWindow_) watchedWindow_->hide();
  tray_.setWindowVisible(false);
  co_await tray_._updateContextMenu();
}

}  // namespace orva::ui
