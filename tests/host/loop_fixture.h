#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "orva_host/host.h"

// A host on an io_context that the test thread runs in slices, so the test
// thread is the loop thread.
class LoopTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
      boost::asio::make_work_guard(io);
  std::unique_ptr<orva::host::Host> host = std::make_unique<orva::host::Host>(io);

  void TearDown() override { host->shutdown(); }

  template <class Pred>
  bool runUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.run_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void runFor(std::chrono::milliseconds d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(2));
  }
};
