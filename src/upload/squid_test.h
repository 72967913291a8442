// The fixture of the tests that stand on the squid of scripts/test_proxy.sh:
// each test has its description, or skips saying why when the test program
// runs without that script. For test programs only (it needs GoogleTest).
//
// Thread-safety: as any GoogleTest fixture, the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "upload/test_squid.h"

class SquidTest : public testing::Test {
 public:
  void SetUp() override {
    std::optional<SquidSetup> setup = squid_setup();
    if (!setup) {
      GTEST_SKIP() << "BRIVOLA_PRUEBA_SQUID is not set: these tests run through "
                      "scripts/test_proxy.sh, which starts the proxy";
    }
    ASSERT_EQ(setup->problem, "");
    squid = std::move(*setup);
  }

  SquidSetup squid;
};
