/*
 * Runs move_file on real files in temporary folders and judges it mainly by which files exist
 * afterwards and what they hold. The cases follow its path from the plain rename, through the copy
 * and delete it falls back on, to moves where both fail. Where only the files' final place matters
 * the returned status is dropped; FailsWhileTheSourceIsStillThere checks that status on its own.
 */
#include "upload/disposal.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(MoveFile, CreatesTheFoldersItNeeds) {
  TempDir w;
  write_test_file(w / "a" / "b" / "datos.csv", "x");
  EXPECT_TRUE(move_file(w / "a" / "b" / "datos.csv", w / "uploaded" / "a" / "b" / "datos.csv").ok);
  EXPECT_FALSE(fs::exists(w / "a" / "b" / "datos.csv"));
  // Only the file moves: the folder it leaves empty stays in the scanned area.
  EXPECT_TRUE(fs::is_directory(w / "a" / "b"));
  EXPECT_EQ(read_test_file(w / "uploaded" / "a" / "b" / "datos.csv"), "x");
}

TEST(MoveFile, ReplacesAFileOfTheSameName) {
  TempDir w;
  write_test_file(w / "datos.csv", "nuevo");
  write_test_file(w / "uploaded" / "datos.csv", "viejo");
  EXPECT_TRUE(move_file(w / "datos.csv", w / "uploaded" / "datos.csv").ok);
  EXPECT_FALSE(fs::exists(w / "datos.csv"));
  EXPECT_EQ(read_test_file(w / "uploaded" / "datos.csv"), "nuevo");
  // A single entry means the replacement left no second file beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(w / "uploaded"), fs::directory_iterator()), 1);
}

TEST(MoveFile, ATargetThatCannotBeReplacedLeavesTheSource) {
  TempDir w;
  write_test_file(w / "datos.csv", "x");
  write_test_file(w / "uploaded" / "datos.csv" / "inside", "y");  // a folder in the way
  // Where the files end is what is checked.
  (void)move_file(w / "datos.csv", w / "uploaded" / "datos.csv");
  EXPECT_EQ(read_test_file(w / "datos.csv"), "x");
  EXPECT_EQ(read_test_file(w / "uploaded" / "datos.csv" / "inside"), "y");
  EXPECT_EQ(std::distance(fs::directory_iterator(w / "uploaded"), fs::directory_iterator()), 1)
      << "the copy made for the move is removed";

  // With a file as the target's parent, create_directories cannot succeed; move_file ignores that,
  // and the rename and the copy then fail in turn.
  write_test_file(w / "blocked", "a file where a folder should be");
  // Where the files end is what is checked.
  (void)move_file(w / "datos.csv", w / "blocked" / "datos.csv");
  EXPECT_EQ(read_test_file(w / "datos.csv"), "x");
}

TEST(MoveFile, AMissingSourceChangesNothing) {
  TempDir w;
  write_test_file(w / "uploaded" / "datos.csv", "viejo");
  // Where the files end is what is checked.
  (void)move_file(w / "datos.csv", w / "uploaded" / "datos.csv");
  // The old target must outlive a failed copy, so it cannot be removed before the source proves
  // readable.
  EXPECT_EQ(read_test_file(w / "uploaded" / "datos.csv"), "viejo");
}

TEST(MoveFile, FailsWhileTheSourceIsStillThere) {
  TempDir w;
  write_test_file(w / "moved.csv", "x");
  write_test_file(w / "kept.csv", "x");
  write_test_file(w / "blocked", "a file where a folder should be");
  EXPECT_TRUE(move_file(w / "moved.csv", w / "uploaded" / "moved.csv").ok);
  const platform::Status kept = move_file(w / "kept.csv", w / "blocked" / "kept.csv");
  EXPECT_FALSE(kept.ok);
  EXPECT_FALSE(kept.message.empty());
  EXPECT_TRUE(fs::exists(w / "kept.csv"));
  // A missing source is a failure too, although nothing is left to send again: the status is that
  // of the failed copy.
  EXPECT_FALSE(move_file(w / "missing.csv", w / "uploaded" / "missing.csv").ok);
}

TEST(MoveFile, CopiesAcrossFileSystems) {
  TempDir w;
  std::optional<fs::path> other = second_volume();
  if (!other) GTEST_SKIP() << "no second file system (/dev/shm, or drive D: on Windows)";
  const fs::path target = *other / ("brivola-move-" + w.path().filename().string()) / "x.csv";
  write_test_file(w / "x.csv", "datos");
  // Old content at the target makes the copy prove that it replaces, as the rename does.
  write_test_file(target, "antes");
  // The rename fails across devices; the copy and delete must take over.
  ASSERT_FALSE(platform::rename_replace(w / "x.csv", target).ok);
  EXPECT_TRUE(move_file(w / "x.csv", target).ok);
  EXPECT_FALSE(fs::exists(w / "x.csv"));
  EXPECT_EQ(read_test_file(target), "datos");
  // The target lies on the other volume, outside w, so its folder is removed here.
  fs::remove_all(target.parent_path());
}

}  // namespace
