// What only POSIX systems show of the platform layer.
#include <gtest/gtest.h>

#include <optional>

#include "platform/file_range.h"
#include "platform/platform.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"

namespace {

using platform::path;

TEST(FileNameText, NamesAreBytesAndOnlyValidTextCounts) {
  EXPECT_EQ(platform::file_name_text("/a/b/\xff.csv"), std::nullopt);
  EXPECT_EQ(platform::path_text("/a/\xff"), "/a/\xEF\xBF\xBD");
  EXPECT_FALSE(platform::same_entry_name("uploaded", "Uploaded")) << "POSIX names keep their case";
}

// The shared flock of a no_writers RangeFile keeps a writer that asks for
// flock(LOCK_EX) waiting until the file has been sent; full sharing holds
// nothing.
TEST(RangeFilePosix, AFlockWriterWaitsWhileANoWritersRangeFileIsOpen) {
  struct Case {
    platform::Sharing sharing;
    bool writer_waits;
  } cases[] = {
      {platform::Sharing::no_writers, true},
      {platform::Sharing::full, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer_waits ? "no_writers" : "full");
    TempDir dir;
    const path file = dir / "envio.csv";
    write_test_file(file, "contenido");
    std::optional<platform::RangeFile> ours(std::in_place, file, c.sharing);
    ASSERT_TRUE(ours->ok());
    FileWriter writer;
    EXPECT_EQ(writer.start(file, WriterKind::flock), !c.writer_waits) << writer.child().stderr_text;
    if (c.writer_waits) {
      EXPECT_TRUE(writer.child().stderr_text.starts_with("esperando\n"))
          << writer.child().stderr_text;
      ours.reset();
      EXPECT_TRUE(writer.said("escribiendo")) << "the close lets it in";
    }
    EXPECT_TRUE(writer.finish());
  }
}

// Linux shows nobody's open for writing: a writer that takes no lock is not
// seen, and what tells such a file apart must be its changing size or time.
TEST(RangeFilePosix, AWriterWithoutALockIsNotSeen) {
  TempDir dir;
  const path file = dir / "envio.csv";
  write_test_file(file, "contenido");
  FileWriter writer;
  ASSERT_TRUE(writer.start(file, WriterKind::open)) << writer.child().stderr_text;
  const platform::RangeFile f(file, platform::Sharing::no_writers);
  EXPECT_TRUE(f.ok());
  EXPECT_FALSE(f.written_elsewhere());
  EXPECT_TRUE(writer.finish());
}

}  // namespace
