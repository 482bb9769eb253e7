// Drives DatabaseController from a test thread that is also the loop thread.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace orva::testing {

// Runs `operation` on `loop` to its end and hands back its result (or
// rethrows its failure). The store's thread posts its results to the loop,
// so running the loop is all the waiting there is.
template <class T>
T awaitOn(boost::asio::io_context& loop, boost::asio::awaitable<T> operation) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(loop, std::move(operation), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  loop.restart();
  while (!done) loop.run_one();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void awaitOn(boost::asio::io_context& loop, boost::asio::awaitable<void> operation) {
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(loop, std::move(operation), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  loop.restart();
  while (!done) loop.run_one();
  if (error) std::rethrow_exception(error);
}

// A complete record as the measure endpoint writes it.
inline nlohmann::ordered_json sampleRecord(const std::string& sn, double length = 300.0) {
  return nlohmann::ordered_json{{"length", length},
                                {"width", 200.0},
                                {"height", 150.0},
                                {"weight", 2.5},
                                {"temperature", 0.0},
                                {"sn", sn},
                                {"device_id", "ORVA Camera"},
                                {"measurement_type", "KIOSK"},
                                {"calibration_data", "measurement_1"},
                                {"image", ""}};
}

}  // namespace orva::testing
