#include "net/http_headers.h"

#include <gtest/gtest.h>

namespace {

using net::header_value;

TEST(HeaderValue, FirstFieldOfTheNameInAnyCase) {
  const net::HttpHeaders h = {
      {"x-filename", "uno"}, {"X-Filename", "dos"}, {"Host", "h"}, {"Origin", ""}};
  EXPECT_EQ(header_value(h, "X-Filename"), "uno");
  EXPECT_EQ(header_value(h, "X-FILENAME"), "uno");
  EXPECT_EQ(header_value(h, "X-Filenam"), std::nullopt);
  EXPECT_EQ(header_value(h, "Origin"), "") << "a field sent empty is there";
  EXPECT_EQ(header_value({}, "Host"), std::nullopt);
}

}  // namespace
