/*
 * Runs move_file on real files in temporary folders and judges it by what the disk holds
 * afterwards: which names exist and what content each one carries. Where a delivery meets an
 * earlier one, write_dated pins the earlier file's time to kEarlier, so the name it is kept under
 * is known in advance, and names_in shows that nothing else was left beside it. The later tests
 * put an obstacle in the way of one step, or give no source at all, and check which file survives
 * where.
 */
#include "upload/disposal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "platform/platform.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The earlier file's time in the tests: every field of the stamp differs,
// so one out of place shows.
const std::chrono::sys_seconds kEarlier = std::chrono::sys_days{std::chrono::November / 9 / 2027} +
                                          std::chrono::hours(8) + std::chrono::minutes(5) +
                                          std::chrono::seconds(42);

void write_dated(const fs::path& file, std::string_view content, std::chrono::sys_seconds when) {
  write_test_file(file, content);
  // The time is set after the content, since writing would stamp the file with the current time.
  // The conversion is needed because the file clock may count from another epoch than the system
  // clock.
  fs::last_write_time(file, std::chrono::file_clock::from_sys(when));
}

// Comparing the whole listing catches a stray copy or a second kept file, which checks of single
// expected names would miss.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

TEST(MoveFile, CreatesTheFoldersItNeeds) {
  TempDir w;
  write_test_file(w / "a" / "b" / "datos.csv", "x");
  // Neither "uploaded" nor the two folders below it exist before this call.
  EXPECT_TRUE(move_file(w / "a" / "b" / "datos.csv", w / "uploaded" / "a" / "b" / "datos.csv").ok);
  EXPECT_FALSE(fs::exists(w / "a" / "b" / "datos.csv"));
  // Only the file leaves; the folder it came from stays, even when empty.
  EXPECT_TRUE(fs::is_directory(w / "a" / "b"));
  EXPECT_EQ(read_test_file(w / "uploaded" / "a" / "b" / "datos.csv"), "x");
}

TEST(MoveFile, KeepsAnEarlierFileOfTheSameNameBesideItUnderItsTime) {
  struct Case {
    const char* name;  // below uploaded/
    const char* kept;  // the earlier file's name afterwards, in the same folder
  };
  // kEarlier is 2027-11-09 08:05:42 UTC, so the stamp is 20271109-080542: month, day, hour and
  // minute are padded with zeros, which keeps names in time order when sorted as text.
  const Case cases[] = {
      {"pedidos.csv", "pedidos.20271109-080542.csv"},
      {"lista/pedidos.csv", "pedidos.20271109-080542.csv"},
      {"carga.tar.gz", "carga.tar.20271109-080542.gz"},  // before the last extension
      {"LEEME", "LEEME.20271109-080542"},
      {".csv", ".csv.20271109-080542"},  // a leading dot starts no extension
  };
  for (const Case& c : cases) {
    TempDir w;
    const fs::path target = w / "uploaded" / c.name;
    write_dated(target, "viejo", kEarlier);
    write_test_file(w / "entrante", "nuevo");
    EXPECT_TRUE(move_file(w / "entrante", target).ok) << c.name;
    EXPECT_FALSE(fs::exists(w / "entrante")) << c.name;
    EXPECT_EQ(read_test_file(target), "nuevo") << c.name;
    // The kept name is looked for in the target's own folder: for "lista/pedidos.csv" that is
    // uploaded/lista, not uploaded.
    const fs::path kept = target.parent_path() / c.kept;
    EXPECT_EQ(read_test_file(kept), "viejo") << c.name;
    // Renamed, not copied: it is the earlier file itself.
    EXPECT_EQ(fs::last_write_time(kept), std::chrono::file_clock::from_sys(kEarlier)) << c.name;
    EXPECT_EQ(names_in(target.parent_path()),
              (std::set<std::string>{target.filename().string(), c.kept}))
        << c.name;
  }
}

TEST(MoveFile, ACounterFollowsTheTimeWhileItsNameIsTaken) {
  TempDir w;
  const fs::path target = w / "uploaded" / "pedidos.csv";
  // Four deliveries all dated in one second; each is the earlier file when
  // the next comes.
  for (const char* content : {"1", "2", "3", "4"}) {
    // The first move finds no earlier file. The second renames "1" to the plain stamp, the third
    // "2" to the stamp with -2, the fourth "3" to -3, so the loop ends with "4" at the target.
    write_dated(w / "pedidos.csv", content, kEarlier);
    ASSERT_TRUE(move_file(w / "pedidos.csv", target).ok) << content;
  }
  // A name that no move made must be skipped as well: with -4 taken here, "4" has to go on to -5
  // when "5" arrives.
  write_test_file(w / "uploaded" / "pedidos.20271109-080542-4.csv", "another program's");
  write_dated(w / "pedidos.csv", "5", kEarlier);
  ASSERT_TRUE(move_file(w / "pedidos.csv", target).ok);

  EXPECT_EQ(read_test_file(target), "5");
  EXPECT_EQ(read_test_file(w / "uploaded" / "pedidos.20271109-080542.csv"), "1");
  EXPECT_EQ(read_test_file(w / "uploaded" / "pedidos.20271109-080542-2.csv"), "2");
  EXPECT_EQ(read_test_file(w / "uploaded" / "pedidos.20271109-080542-3.csv"), "3");
  EXPECT_EQ(read_test_file(w / "uploaded" / "pedidos.20271109-080542-4.csv"), "another program's");
  EXPECT_EQ(read_test_file(w / "uploaded" / "pedidos.20271109-080542-5.csv"), "4");
  // The six are the target, the plain stamp and the counters 2 to 5.
  EXPECT_EQ(names_in(w / "uploaded").size(), 6u);
}

TEST(MoveFile, AnEarlierFileThatCannotBeRenamedAsideIsNotReplaced) {
  TempDir w;
  // Within the length a name may have, but not with the time added to it.
  const std::string name = std::string(250, 'a') + ".csv";
  // The name has 254 characters, and common file systems allow 255. The stamp with its dot adds
  // 16, which makes 270, so the rename aside is refused while the plain name still works.
  write_dated(w / "uploaded" / name, "viejo", kEarlier);
  write_test_file(w / name, "nuevo");
  // Proves that both long names could be written at all; otherwise the failure expected below
  // could come from the setup instead of the rename aside.
  ASSERT_EQ(read_test_file(w / "uploaded" / name), "viejo");
  ASSERT_EQ(read_test_file(w / name), "nuevo");

  const platform::Status moved = move_file(w / name, w / "uploaded" / name);
  EXPECT_FALSE(moved.ok);
  EXPECT_FALSE(moved.message.empty());
  EXPECT_EQ(read_test_file(w / name), "nuevo");
  EXPECT_EQ(read_test_file(w / "uploaded" / name), "viejo");
  EXPECT_EQ(names_in(w / "uploaded"), (std::set<std::string>{name}));
}

TEST(MoveFile, ATargetThatCannotBeReplacedLeavesTheSource) {
  TempDir w;
  write_test_file(w / "datos.csv", "x");
  // The target's name belongs to a folder with a file in it, which a move must neither replace nor
  // rename.
  write_test_file(w / "uploaded" / "datos.csv" / "inside", "y");  // a folder in the way
  // Where the files end is what is checked.
  (void)move_file(w / "datos.csv", w / "uploaded" / "datos.csv");
  EXPECT_EQ(read_test_file(w / "datos.csv"), "x");
  EXPECT_EQ(read_test_file(w / "uploaded" / "datos.csv" / "inside"), "y");
  // Counts the entries of "uploaded": the folder datos.csv and nothing beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(w / "uploaded"), fs::directory_iterator()), 1)
      << "the copy made for the move is removed, and the folder is not renamed aside";

  // Here the obstacle is one level up: "blocked" is a plain file, so no folder of that name can be
  // made to hold the target.
  write_test_file(w / "blocked", "a file where a folder should be");
  // Where the files end is what is checked.
  (void)move_file(w / "datos.csv", w / "blocked" / "datos.csv");
  EXPECT_EQ(read_test_file(w / "datos.csv"), "x");
}

// Guards the order of steps: were the earlier file renamed aside with no source to follow it, its
// name would be left empty for the people and scripts that look there.
TEST(MoveFile, AMissingSourceChangesNothing) {
  TempDir w;
  write_dated(w / "uploaded" / "datos.csv", "viejo", kEarlier);
  // Where the files end is what is checked.
  (void)move_file(w / "datos.csv", w / "uploaded" / "datos.csv");
  EXPECT_EQ(read_test_file(w / "uploaded" / "datos.csv"), "viejo");
  EXPECT_EQ(names_in(w / "uploaded"), (std::set<std::string>{"datos.csv"}));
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
  // A source that was never there is a failure too, although nothing remains at its place.
  EXPECT_FALSE(move_file(w / "missing.csv", w / "uploaded" / "missing.csv").ok);
}

TEST(MoveFile, CopiesAcrossFileSystemsAndKeepsTheEarlierFileThere) {
  TempDir w;
  std::optional<fs::path> other = second_volume();
  if (!other) GTEST_SKIP() << "no second file system (/dev/shm, or drive D: on Windows)";
  // The second volume is shared with other runs, so the folder there borrows the temporary
  // folder's name to stay apart from theirs.
  const fs::path dir = *other / ("brivola-move-" + w.path().filename().string());
  const fs::path target = dir / "x.csv";
  write_test_file(w / "x.csv", "datos");
  write_dated(target, "antes", kEarlier);
  // The rename fails across devices; the copy and delete must take over.
  ASSERT_FALSE(platform::rename_replace(w / "x.csv", target).ok);
  EXPECT_TRUE(move_file(w / "x.csv", target).ok);
  EXPECT_FALSE(fs::exists(w / "x.csv"));
  EXPECT_EQ(read_test_file(target), "datos");
  // The rename aside stays within one folder, and so on one volume; it works even though the
  // source comes from another.
  EXPECT_EQ(read_test_file(dir / "x.20271109-080542.csv"), "antes");
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"x.csv", "x.20271109-080542.csv"}));
  // The folder lies outside the temporary folder, so the test removes it itself.
  fs::remove_all(dir);
}

}  // namespace
