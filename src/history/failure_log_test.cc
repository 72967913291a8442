/*
 * Checks the text of a failure line and what note_failure leaves on standard error and in the log
 * folder. The tests that write capture standard error, which holds the very line that is appended,
 * and compare it with the files; so the clock, which note_failure reads itself, needs no
 * replacement. Each folder is a fresh temporary one.
 */
#include "history/failure_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/test_temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Must equal kTurnOverBytes, which is private to failure_log.cc; the sizes on both sides of the
// turnover are built from it.
constexpr uint64_t kMiB = 1 << 20;

fs::path older_of(const fs::path& dir) { return dir / "incidencias.log.1"; }

// Whole lines of the given total size, like those of an earlier run.
std::string earlier_lines(uint64_t size, char fill) {
  std::string text(size, fill);
  // An LF at 99, 199 and so on makes lines of 100 bytes. The last byte is made an LF as well, so
  // that Append::own_line finds no cut line to keep apart; `size` must not be 0.
  for (uint64_t at = 99; at < size; at += 100) text[at] = '\n';
  text.back() = '\n';
  return text;
}

TEST(FailureLog, LineHoldsTheUtcSecondWhatAndMessageOnOneLine) {
  struct Case {
    uint64_t secs;
    std::string what;
    std::string message;
    std::string line;
  };
  // The times cover the epoch, both sides of the start of a leap day, and a second beyond the
  // signed 32-bit range (4102444799 > 2147483647). CR and LF are replaced one by one, so "\r\n"
  // leaves two spaces.
  const Case cases[] = {
      {0, "no se pudo mover a.csv", "rename /w/a.csv: Permission denied",
       "1970-01-01T00:00:00Z no se pudo mover a.csv: rename /w/a.csv: Permission denied\n"},
      {951782399, "x", "y", "2000-02-28T23:59:59Z x: y\n"},
      {951825600, "x", "y", "2000-02-29T12:00:00Z x: y\n"},
      // An empty message: what the line says is all there is.
      {4102444799, "x", "", "2099-12-31T23:59:59Z x\n"},
      {1798761599, "no se pudo mover a\nb.csv", "open a\r\nb.csv: no",
       "2026-12-31T23:59:59Z no se pudo mover a b.csv: open a  b.csv: no\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_line(c.secs, c.what, platform::Status::Error(c.message)), c.line);
  }
}

TEST(FailureLog, LineToStderrAndFile) {
  TempDir dir;
  const platform::Status failed = platform::Status::Error("lock /d/escaneo.lock: Is a directory");
  const uint64_t before = platform::wall_clock_secs();
  testing::internal::CaptureStderr();
  note_failure(dir.path(), "no se pudo tomar escaneo.lock", failed);
  const std::string err = testing::internal::GetCapturedStderr();
  const uint64_t after = platform::wall_clock_secs();

  bool timed_within = false;
  // The clock may tick during the call, so any second from `before` to `after` is accepted.
  for (uint64_t t = before; t <= after; ++t) {
    timed_within |= err == failure_line(t, "no se pudo tomar escaneo.lock", failed);
  }
  EXPECT_TRUE(timed_within) << err;
  EXPECT_EQ(read_test_file(failure_log_path(dir.path())), err);

  testing::internal::CaptureStderr();
  note_failure(dir.path(), "no se pudo abrir el navegador", platform::Status::Error("m"));
  const std::string second = testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_test_file(failure_log_path(dir.path())), err + second) << "appended";
}

// The append fails and its error is dropped, but standard error was written first. The log does
// not make the missing folder.
TEST(FailureLog, WithoutADataFolderTheLineStillGoesToStderr) {
  TempDir dir;
  testing::internal::CaptureStderr();
  note_failure(dir / "no-existe", "no se pudo anotar en history.jsonl",
               platform::Status::Error("m"));
  EXPECT_TRUE(
      testing::internal::GetCapturedStderr().ends_with(" no se pudo anotar en history.jsonl: m\n"));
  EXPECT_FALSE(fs::exists(dir / "no-existe"));
}

// The size is looked at before the append: a file of 1 MiB less one byte still takes the line and
// ends above the limit, while one of exactly 1 MiB is renamed first.
TEST(FailureLog, KeepsOneOlderFilePast1MiB) {
  struct Case {
    uint64_t size_before;
    bool turns_over;
  };
  for (const Case c : {Case{kMiB - 1, false}, Case{kMiB, true}, Case{3 * kMiB, true}}) {
    SCOPED_TRACE(c.size_before);
    TempDir dir;
    const fs::path log = failure_log_path(dir.path());
    const std::string was = earlier_lines(c.size_before, 'n');
    write_test_file(log, was);
    write_test_file(older_of(dir.path()), "la anterior\n");
    testing::internal::CaptureStderr();
    note_failure(dir.path(), "no se pudo guardar settings.json", platform::Status::Error("m"));
    const std::string line = testing::internal::GetCapturedStderr();

    if (c.turns_over) {
      // Compared inside EXPECT_TRUE so that a failure does not print a megabyte of text.
      EXPECT_TRUE(read_test_file(older_of(dir.path())) == was);
      EXPECT_EQ(read_test_file(log), line);
    } else {
      EXPECT_TRUE(read_test_file(log) == was + line);
      EXPECT_EQ(read_test_file(older_of(dir.path())), "la anterior\n");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  }
}

TEST(FailureLog, ThreadsTurnTheFileOverOnceAndKeepEveryLine) {
  TempDir dir;
  const fs::path log = failure_log_path(dir.path());
  // A few lines short of the turnover: the threads' first lines reach it.
  const std::string was = earlier_lines(kMiB - 300, 'n');
  write_test_file(log, was);
  // Each line is 31 bytes, so ten of them fill the 300 bytes left and the eleventh call turns the
  // file over. The other 390 lines come to about 12 kB, far from a second turnover.
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it while the thread runs; `dir` may be a reference
    // since the threads are joined before it goes.
    threads.emplace_back([&dir, t] {
      for (int i = 0; i < kEach; ++i) {
        note_failure(dir.path(), "hilo " + std::to_string(t), platform::Status::Error("m"));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string err = testing::internal::GetCapturedStderr();

  const std::string older = read_test_file(older_of(dir.path()));
  // Must hold before the substr below, which throws when `older` is shorter than `was`.
  ASSERT_TRUE(older.starts_with(was)) << "the file that reached 1 MiB is the older one";
  const std::string both = older.substr(was.size()) + read_test_file(log);
  // Holds because note_failure writes to standard error and to the file under one lock, so both
  // get the lines in the same order.
  EXPECT_EQ(both, err) << "every line, whole, in the order written";
  EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), kThreads * kEach);
}

}  // namespace
