#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "common/loop.h"
#include "orva_host/host.h"

// A host on a loop that the test thread runs in slices, so the test thread
// is the loop thread.
class LoopTest : public ::testing::Test, protected orva::testing::Loop {
 protected:
  std::unique_ptr<orva::host::Host> host = std::make_unique<orva::host::Host>(io);

  void TearDown() override { host->shutdown(); }
};
