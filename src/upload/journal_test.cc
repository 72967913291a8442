/*
 * Checks the line format first, by its exact text and by lines that must be refused, and then
 * takes one journal on disk through its life: steps noted, a torn line, reading, reduction to the
 * open verdicts, rewriting and removal. The entries come from entry(), which varies only the step,
 * the path and the size, so an expected entry can be written out in full.
 */
#include "upload/journal.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/test_temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The time is negative, a file dated before the epoch, so the signed reading of "mtime_ns" is
// exercised too.
JournalEntry entry(JournalStep paso, const char* file, uint64_t size) {
  return {paso, platform::path_from_text(file), platform::FileStamp{3, 77, size, -1500000000}};
}

TEST(Journal, AnEntryReadsBackFromItsLine) {
  const JournalEntry e = entry(JournalStep::delivered, "/w/sub/pedido \u00F1.csv", 12);
  const std::string line = journal_line(e);
  EXPECT_EQ(line,
            "{\"disp\":3,\"inodo\":77,\"mtime_ns\":-1500000000,\"paso\":\"subido\","
            "\"ruta\":\"/w/sub/pedido \u00F1.csv\",\"tam\":12}\n");
  // The line feed is cut off as journal_read does it, since the parser takes the line alone.
  EXPECT_EQ(parse_journal_line(std::string_view(line).substr(0, line.size() - 1)), e);
}

TEST(Journal, LinesThatAreNoEntryArePassedOver) {
  // After the empty and the cut line, each object has one fault: an unknown step, no size, a
  // negative device, a fractional time, a path that is a number, and a time one above the largest
  // signed 64-bit value. The last line is valid JSON but no object.
  const char* lines[] = {
      "",
      "{",
      R"({"disp":3,"inodo":77,"mtime_ns":0,"paso":"perdido","ruta":"/w/a","tam":1})",
      R"({"disp":3,"inodo":77,"mtime_ns":0,"paso":"subido","ruta":"/w/a"})",
      R"({"disp":-3,"inodo":77,"mtime_ns":0,"paso":"subido","ruta":"/w/a","tam":1})",
      R"({"disp":3,"inodo":77,"mtime_ns":1.5,"paso":"subido","ruta":"/w/a","tam":1})",
      R"({"disp":3,"inodo":77,"mtime_ns":0,"paso":"subido","ruta":7,"tam":1})",
      R"({"disp":3,"inodo":77,"mtime_ns":9223372036854775808,"paso":"subido","ruta":"/w/a","tam":1})",
      R"(["subido"])",
  };
  for (const char* line : lines) EXPECT_FALSE(parse_journal_line(line)) << line;
}

TEST(Journal, WhatIsLeftToFileIsTheLastVerdictOfEachFileNotYetFiled) {
  TempDir data;
  const JournalEntry steps[] = {
      entry(JournalStep::sending, "/w/a", 1),   entry(JournalStep::delivered, "/w/a", 1),
      entry(JournalStep::sending, "/w/b", 2),   entry(JournalStep::refused, "/w/b", 2),
      entry(JournalStep::filed, "/w/b", 2),     entry(JournalStep::sending, "/w/c", 3),
      entry(JournalStep::delivered, "/w/d", 4), entry(JournalStep::sending, "/w/d", 5),
  };
  for (const JournalEntry& e : steps) ASSERT_TRUE(journal_note(data.path(), e).ok);
  // A last line cut short by a crash is no entry, and the next one starts
  // a line of its own.
  {
    std::string text = read_test_file(journal_path(data.path()));
    // The fragment has no line feed, so the next note has to begin a new line itself.
    write_test_file(journal_path(data.path()), text + R"({"disp":3,"ino)");
  }
  ASSERT_TRUE(journal_note(data.path(), entry(JournalStep::refused, "/w/e", 6)).ok);

  const std::vector<JournalEntry> read = journal_read(data.path());
  // Eight steps and the one for e make nine; the fragment adds none.
  ASSERT_EQ(read.size(), std::size(steps) + 1);
  // b is filed; c has no verdict; d's later version is being sent again.
  const std::vector<JournalEntry> left = unfiled_verdicts(read);
  EXPECT_EQ(left, (std::vector<JournalEntry>{entry(JournalStep::delivered, "/w/a", 1),
                                             entry(JournalStep::refused, "/w/e", 6)}));

  ASSERT_TRUE(journal_keep(data.path(), left).ok);
  EXPECT_EQ(journal_read(data.path()), left);
  // An empty list removes the file, and reading the absent journal then gives no entries.
  ASSERT_TRUE(journal_keep(data.path(), {}).ok);
  EXPECT_FALSE(fs::exists(journal_path(data.path())));
  EXPECT_TRUE(journal_read(data.path()).empty());
}

}  // namespace
