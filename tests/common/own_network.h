// A test's own network namespace (common/network_namespace.h), entered from
// a test or its fixture: failing to enter it fails the test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/network_namespace.h"

namespace orva::testing {

inline void enterOwnNetwork() {
  const std::string failure = enterNetworkNamespace();
  ASSERT_EQ(failure, "") << "a network namespace of its own needs root";
}

}  // namespace orva::testing
