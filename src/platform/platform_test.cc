#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/test_temp_dir.h"

namespace {

// Waits up to five seconds for a file that a started process writes.
std::string wait_for(const std::filesystem::path& file) {
  for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i) platform::sleep_ms(10);
  platform::sleep_ms(50);
  return read_test_file(file);
}

TEST(StartProcess, PassesEachArgumentWholeAndKeepsOurDescriptors) {
  TempDir dir;
  // A descriptor without close-on-exec, as the server's sockets are.
  int fd = ::open((dir / "abierto").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 3);
  const std::string out = (dir / "salida").string();
  const std::string script = "printf '%s|' \"$@\" > '" + out + ".tmp'; " +
                             "if [ -e /proc/self/fd/" + std::to_string(fd) +
                             " ]; then echo heredado; else echo cerrado; fi >> '" + out +
                             ".tmp'; mv '" + out + ".tmp' '" + out + "'";
  ASSERT_TRUE(platform::start_process("/bin/sh", {"-c", script, "sh", "a b", "", "--x=\"y\""}).ok);
  EXPECT_EQ(wait_for(out), "a b||--x=\"y\"|cerrado\n");
  ::close(fd);
}

TEST(StartProcess, MissingProgramFails) {
  EXPECT_FALSE(platform::start_process("/no/existe/navegador", {}).ok);
}

TEST(ReplaceFile, LeavesOnlyTheNewContent) {
  TempDir dir;
  write_test_file(dir / "f.json", "viejo");
  ASSERT_TRUE(platform::replace_file(dir / "f.json", "nuevo", true).ok);
  EXPECT_EQ(read_test_file(dir / "f.json"), "nuevo");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_FALSE(platform::replace_file(dir / "no" / "f.json", "x", true).ok);
}

TEST(FileNameText, OnlyValidText) {
  EXPECT_EQ(platform::file_name_text("/a/b/ñ.csv"), "ñ.csv");
  EXPECT_EQ(platform::file_name_text("/a/b/\xff.csv"), std::nullopt);
  EXPECT_EQ(platform::path_text("/a/\xff"), "/a/\xEF\xBF\xBD");
}

}  // namespace
