// What only POSIX systems show of the platform layer.
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

TEST(FileNameText, NamesAreBytesAndOnlyValidTextCounts) {
  EXPECT_EQ(platform::file_name_text("/a/b/\xff.csv"), std::nullopt);
  EXPECT_EQ(platform::path_text("/a/\xff"), "/a/\xEF\xBF\xBD");
  EXPECT_FALSE(platform::same_entry_name("uploaded", "Uploaded")) << "POSIX names keep their case";
}

}  // namespace
