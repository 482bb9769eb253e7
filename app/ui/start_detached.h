// Starting a coroutine without waiting for it, as the window and the tray do
// for their actions: an exception that escapes it is logged, never lost.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <string>
#include <utility>

#include "orva_log/logging.h"

namespace orva::ui {

// Runs `work` on `loop`. When called on the loop's own thread it runs at once
// up to its first wait, the way the caller's next line expects (a log line
// written before the next action starts). `what` names the work in the line
// logged for an escaped exception.
inline void startDetached(boost::asio::any_io_executor loop, boost::asio::awaitable<void> work,
                          std::string what) {
  boost::asio::co_spawn(std::move(loop), std::move(work),
                        [what = std::move(what)](std::exception_ptr error) {
                          if (!error) return;
                          try {
                            std::rethrow_exception(error);
                          } catch (const std::exception& e) {
                            logLine(what + " failed: " + e.what());
                          } catch (...) {
                            logLine(what + " failed");
                          }
                        });
}

}  // namespace orva::ui
