/*
 * Parses the built-in roots alone and expects more than 100.
 */
#include "net/tls_roots.h"

#include <gtest/gtest.h>

namespace {

TEST(BuiltInRoots, TheProgramCarriesThePublicRoots) {
  EXPECT_GT(net::http_builtin_root_count(), 100u);
}

}  // namespace
