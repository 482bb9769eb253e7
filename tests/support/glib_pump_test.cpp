/*
 * Runs a Qt application and an Asio io_context on one thread through a GlibPump and checks that
 * four kinds of work are all served there. Each one reports through the note lambda, which records
 * its name and compares the thread. The fourth different name stops the pump and the loop, and
 * that lets loop.run() return to the checks.
 */
#include "support/glib_pump.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace {

class Catcher : public QObject {
 public:
  std::function<void()> onEvent;
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) {
      onEvent();
      return true;
    }
    return QObject::event(e);
  }
};

TEST(GlibPump, QtTimersQtEventsAndAsioTimersShareTheMainThread) {
  int argc = 1;
  char name[] = "support_tests";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  boost::asio::io_context loop;
  orva::GlibPump pump(loop);
  pump.start();

  const auto mainThread = std::this_thread::get_id();
  std::set<std::string> ran;
  bool offThread = false;
  auto note = [&](const std::string& what) {
    if (std::this_thread::get_id() != mainThread) offThread = true;
    ran.insert(what);
    // ran is a set, so a source that reports twice still counts once.
    if (ran.size() == 4) {
      pump.stop();
      loop.stop();
    }
  };

  // A Qt timer started from inside an Asio handler: the pump must notice it
  // although GLib was already waiting when it was created.
  boost::asio::steady_timer asioTimer(loop, std::chrono::milliseconds(10));
  asioTimer.async_wait([&](const boost::system::error_code&) {
    note("asio timer");
    QTimer::singleShot(15, [&] { note("qt timer started from asio"); });
  });
  QTimer::singleShot(5, [&] { note("qt timer"); });
  Catcher catcher;
  catcher.onEvent = [&] { note("qt posted event"); };
  // Posted from another thread, as a worker would.
  std::thread poster([&] { QCoreApplication::postEvent(&catcher, new QEvent(QEvent::User)); });
  // The event is queued before the loop starts; posting only queues it, and Qt delivers it on the
  // thread catcher lives on.
  poster.join();

  // If a source never reports, this ends the run after 10 seconds and the comparison below shows
  // which name is absent.
  boost::asio::steady_timer guard(loop, std::chrono::seconds(10));
  guard.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) loop.stop();
  });
  loop.run();

  EXPECT_EQ(ran, (std::set<std::string>{"asio timer", "qt timer", "qt timer started from asio",
                                        "qt posted event"}));
  EXPECT_FALSE(offThread);
}

}  // namespace
