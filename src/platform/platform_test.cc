// The platform layer against a real temporary folder, the same suite on
// every OS.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_range.h"
#include "platform/pages.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"

namespace {

using platform::path;

// Gives the names in `dir` as text, in a set, so that a test can compare them whatever order
// list_dir gives them in. The check is an EXPECT because a function that returns a value cannot
// use ASSERT; after a failed listing the caller still gets a set.
std::set<std::string> names_in(const path& dir) {
  std::vector<path> names;
  EXPECT_TRUE(platform::list_dir(dir, &names));
  std::set<std::string> out;
  for (const path& n : names) out.insert(platform::path_text(n));
  return out;
}

TEST(Platform, ReadFileGivesTheWholeContentOrFails) {
  TempDir dir;
  std::string big(300000, '\0');
  // 31 is odd, so the bytes run through all 256 values before they repeat, zero and line ends
  // among them. Byte 26, where a text-mode read on Windows would stop, first comes at i = 166: 166
  // * 31 = 5146 = 20 * 256 + 26.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  write_test_file(dir / "big.bin", big);
  write_test_file(dir / "empty", "");
  // Starts with text in it: a read that appended would leave "old" in front. The empty file below
  // must likewise clear the 300000 bytes of the read before it.
  std::string got = "old";
  ASSERT_TRUE(platform::read_file(dir / "big.bin", &got).ok);
  EXPECT_EQ(got, big);
  ASSERT_TRUE(platform::read_file(dir / "empty", &got).ok);
  EXPECT_EQ(got, "");
  EXPECT_FALSE(platform::read_file(dir / "missing", &got).ok);
  EXPECT_FALSE(platform::read_file(dir.path(), &got).ok) << "a folder is not a file";
}

TEST(Platform, ReplaceFileLeavesOnlyTheNewContent) {
  TempDir dir;
  // Nothing is there to replace yet; the second save meets an existing file. The two also differ
  // in the last argument, so both of its values are seen to write the content.
  ASSERT_TRUE(platform::replace_file(dir / "f.json", "primero", false).ok);
  EXPECT_EQ(read_test_file(dir / "f.json"), "primero");
  ASSERT_TRUE(platform::replace_file(dir / "f.json", "nuevo", true).ok);
  EXPECT_EQ(read_test_file(dir / "f.json"), "nuevo");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"f.json"}) << "no temporary file is left";
  // The folder `no` does not exist: replace_file reports that rather than making it.
  EXPECT_FALSE(platform::replace_file(dir / "no" / "f.json", "x", true).ok);
}

TEST(Platform, ReplaceFileForTheOwnerAloneWhenAsked) {
  if (std::optional<std::string> wine = wine_version()) {
    GTEST_SKIP() << "Wine " << *wine << " keeps no DACL of a file's own: it derives one from "
                 << "the Unix mode";
  }
  TempDir dir;
  ASSERT_TRUE(platform::replace_file(dir / "secreto", "a", true).ok);
  EXPECT_TRUE(owner_only_file(dir / "secreto")) << "first save";
  // The second save is checked apart from the first, since the permissions could come from the
  // file being replaced or from the one that takes its place.
  ASSERT_TRUE(platform::replace_file(dir / "secreto", "b", true).ok);
  EXPECT_TRUE(owner_only_file(dir / "secreto")) << "a save over an older file";
}

// Starts a copy of the test program in a role that holds `file` (a variable
// such as BRIVOLA_HOLD_LOCK, see test_main.cc) and waits until it says
// `holding`.
void start_holder(Child& holder, const char* role, const path& file, const std::string& holding) {
  // An ASSERT here returns from this helper alone. Callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE, or their test would go on without a holder.
  ASSERT_TRUE(child_start(holder, platform::path_text(test_program_path()), {},
                          {{role, platform::path_text(file)}}));
  // The child's first line is the signal that it holds the file; a started process alone does not
  // show that. No line within 60 seconds, or another one, fails with what the child wrote to
  // standard error.
  std::optional<std::string> said = child_first_line(holder, std::chrono::seconds(60));
  ASSERT_TRUE(said && said->starts_with(holding)) << holder.stderr_text;
}

// A standard error that nobody reads (a launcher's pipe) holds no writer
// up: what does not fit is dropped.
TEST(Platform, AStandardErrorThatNobodyReadsLosesLinesAndHoldsNobodyUp) {
  TempDir dir;
  Child flood;
  ASSERT_TRUE(child_start(flood, platform::path_text(test_program_path()), {},
                          {{"BRIVOLA_FLOOD_STDERR", platform::path_text(dir / "fueron")}}));
  // The pipe must stay unread while the child runs: reading it would make room, and nothing would
  // have to be dropped.
  ASSERT_EQ(child_wait_unread(flood, std::chrono::minutes(1)), 0) << "the writer was held up";
  // The count of lines that went through comes by way of a file, as the child's standard error is
  // what is left unread here. Above 0 shows that lines were written at all, below 20000 that some
  // were dropped.
  const int went = std::stoi(read_test_file(dir / "fueron"));
  EXPECT_GT(went, 0);
  EXPECT_LT(went, 20000) << "the pipe took 2 MB unread";
}

TEST(Platform, ProcessGoneOnlyWhenTheSystemSaysSo) {
  Child ended;
  // 0 stands for "no id" here, which the ASSERT below turns into a failure before the table uses
  // it.
  const uint64_t ended_id = ended_process_id(ended).value_or(0);
  ASSERT_NE(ended_id, 0u);
  uint64_t forgotten_id = 0;
  {
    // The inner scope destroys this Child before the checks, while `ended` lives on to the end of
    // the test. On Windows an ended process can still be opened as long as somebody keeps a handle
    // of it, so the two ids may be answered in different ways and both must come out as gone.
    Child forgotten;
    forgotten_id = ended_process_id(forgotten).value_or(0);
  }
  ASSERT_NE(forgotten_id, 0u);
  TempDir dir;
  Child running;
  // The lock does not matter here: holding it is just a way to have a process that is known to be
  // running.
  ASSERT_NO_FATAL_FAILURE(start_holder(running, "BRIVOLA_HOLD_LOCK", dir / "l", "bloqueado"));
  // The last two rows fix the answer in doubt: an id that names no single process counts as not
  // gone, so that nothing is cleaned up on the strength of a meaningless id.
  struct Case {
    const char* what;
    uint64_t id;
    bool gone;
  } cases[] = {
      {"ended, a handle of it kept", ended_id, true},
      {"ended, nothing of it kept", forgotten_id, true},
      {"running", child_process_id(running), false},
      {"0, no one process", 0, false},
      {"beyond any id", UINT64_MAX, false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::process_gone(c.id), c.gone) << c.what;
}

TEST(Platform, StaleTemporariesOfKilledSavesAreRemoved) {
  TempDir dir;
  const path file = dir / "settings.json";
  write_test_file(file, "{}");
  Child ended;
  const std::optional<uint64_t> ended_pid = ended_process_id(ended);
  ASSERT_TRUE(ended_pid);
  const std::string ended_id = std::to_string(*ended_pid);
  Child running;
  ASSERT_NO_FATAL_FAILURE(start_holder(running, "BRIVOLA_HOLD_LOCK", dir / "l", "bloqueado"));
  const std::string running_id = std::to_string(child_process_id(running));
  // `old` sets the file's time an hour back, `removed` is what the cleanup must do with it. A name
  // counts only if it is the target's name, ".tmp", a number, "-" and a number. An ended writer's
  // file goes at any age; for other ids the age decides.
  struct Case {
    std::string name;
    bool old;
    bool removed;
  } cases[] = {
      // A killed save: its writer never finishes it, however recent it is.
      {"settings.json.tmp" + ended_id + "-0", false, true},
      {"settings.json.tmp" + ended_id + "-1", true, true},
      // A save in progress in another copy; an id that runs may also have
      // gone to another process since, so an old file goes.
      {"settings.json.tmp" + running_id + "-2", false, false},
      {"settings.json.tmp" + running_id + "-3", true, true},
      // Ids that no process can have tell nothing: the age rule alone.
      {"settings.json.tmp0-4", false, false},
      {"settings.json.tmp99999999999999999999999-5", false, false},
      {"settings.json.tmp99999999999999999999999-6", true, true},
      // Not the names of replace_file.
      {"settings.json.tmp", true, false},
      {"settings.json.tmpx-1", true, false},
      {"settings.json.tmp1-", true, false},
      {"otro.json.tmp1-1", true, false},
      {"history.jsonl", true, false},
  };
  // All the files are made before the one cleanup, so each row is also judged beside its
  // neighbours.
  for (const Case& c : cases) {
    write_test_file(dir / c.name, "clave");
    if (c.old) {
      // An hour is 3600 seconds, well past the limit of 60 given below; the files not marked old
      // are a moment old and so well within it. The running process's "-2" therefore stays and its
      // "-3" goes.
      std::filesystem::last_write_time(
          dir / c.name, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
  }
  platform::remove_stale_replacements(file, 60);
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
  }
  // The file that the temporaries belong to is no temporary itself and keeps its content.
  EXPECT_EQ(read_test_file(file), "{}");
}

// Whoever names a temporary file (a save, a copy, an upload's body), the name
// carries the writer's id, so that a later start keeps a recent one of a
// process that still runs.
TEST(Platform, TemporaryNamesCarryTheWritersProcessId) {
  TempDir dir;
  const path file = dir / "settings.json";
  // The closing "-" belongs to the prefix: without it, id 42 would also match a name that carries
  // 421.
  const std::string ours =
      "settings.json.tmp" + std::to_string(platform::current_process_id()) + "-";
  const path first = platform::temporary_sibling(file);
  const path second = platform::temporary_sibling(file);
  EXPECT_NE(first, second);
  // The temporary must lie in the folder of its target, because a rename replaces a file in one
  // step only within one file system.
  for (const path& tmp : {first, second}) {
    EXPECT_EQ(tmp.parent_path(), file.parent_path());
    EXPECT_TRUE(platform::path_text(tmp.filename()).starts_with(ours)) << platform::path_text(tmp);
    write_test_file(tmp, "a medias");
  }
  // Both files are new and their writer, this very process, still runs: the case of the "-2" row
  // in the test above, here with names that temporary_sibling made itself.
  platform::remove_stale_replacements(file, 60);
  EXPECT_TRUE(std::filesystem::exists(first));
  EXPECT_TRUE(std::filesystem::exists(second));
}

TEST(Platform, AppendsFromManyThreadsStayWholeLines) {
  TempDir dir;
  const path file = dir / "lines";
  const std::string line(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run. The
    // rest is captured by reference, which holds because the threads are joined before those
    // variables go.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        EXPECT_TRUE(platform::append_file(file, std::to_string(t) + line + "\n").ok);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string text = read_test_file(file);
  size_t lines = 0;
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    // One digit and 200 times "x" make 201 characters before each line end. Two appends that ran
    // into each other would give another length, such as 402 for two lines whose ends both come
    // last.
    EXPECT_EQ(nl - start, line.size() + 1);
    ++lines;
  }
  EXPECT_EQ(lines, 1000u);
  // 1000 lines of 202 bytes, 202000 in all. The loop above counts only what ends in a line end;
  // the total also rules out a remainder after the last one.
  EXPECT_EQ(text.size(), 1000 * (line.size() + 2));
}

TEST(Platform, RenameCopyAndRemove) {
  TempDir dir;
  write_test_file(dir / "a", "A");
  write_test_file(dir / "b", "B");
  // The target exists already, so the rename has to replace it and not refuse.
  ASSERT_TRUE(platform::rename_replace(dir / "a", dir / "b").ok);
  EXPECT_EQ(read_test_file(dir / "b"), "A");
  EXPECT_FALSE(platform::file_info(dir / "a"));
  // `a` went with the rename above, so there is no source; the failure must be reported.
  EXPECT_FALSE(platform::rename_replace(dir / "a", dir / "c").ok);

  write_test_file(dir / "c", "C");
  ASSERT_TRUE(platform::copy_replace(dir / "b", dir / "c").ok);
  EXPECT_EQ(read_test_file(dir / "c"), "A");
  EXPECT_EQ(read_test_file(dir / "b"), "A");

  ASSERT_TRUE(platform::remove_file(dir / "b").ok);
  // Removing a file that is not there is a failure, not a success with nothing to do.
  EXPECT_FALSE(platform::remove_file(dir / "b").ok);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"c"});
}

TEST(Platform, ACopyCutShortByAFullDiskLeavesTheEarlierFileAndNoTemporary) {
  TempDir dir;
  const std::string big(200000, 'b');
  write_test_file(dir / "big.csv", big);
  write_test_file(dir / "uploaded" / "big.csv", "archivado antes");
  std::string why_not;
  // The limit stands in for a full disk: the source has 200000 bytes, so writing the copy fails
  // once 65536 are there. The lambda reports the copy's outcome as a number, 0 for done and 1 for
  // failed; no number at all means that the limit could not be set, and the test is skipped with
  // the reason.
  std::optional<int> failed = run_with_file_size_limit(
      65536,
      [&] {
        return platform::copy_replace(dir / "big.csv", dir / "uploaded" / "big.csv").ok ? 0 : 1;
      },
      &why_not);
  if (!failed) GTEST_SKIP() << why_not;
  EXPECT_EQ(*failed, 1) << "the copy fails part-way and says so";
  const std::string filed = read_test_file(dir / "uploaded" / "big.csv");
  // Compared inside EXPECT_TRUE so that a failure prints a size and not up to 200000 characters.
  EXPECT_TRUE(filed == "archivado antes") << "the earlier file holds " << filed.size() << " bytes";
  EXPECT_EQ(names_in(dir / "uploaded"), std::set<std::string>{"big.csv"}) << "no temporary file";
  EXPECT_TRUE(read_test_file(dir / "big.csv") == big) << "the source stays";

  // With room, the same copy replaces the earlier file.
  ASSERT_TRUE(platform::copy_replace(dir / "big.csv", dir / "uploaded" / "big.csv").ok);
  EXPECT_TRUE(read_test_file(dir / "uploaded" / "big.csv") == big);
  EXPECT_EQ(names_in(dir / "uploaded"), std::set<std::string>{"big.csv"});
}

TEST(Platform, ACopyToANewFileNeverReplacesOne) {
  TempDir dir;
  write_test_file(dir / "a", "nuevo");
  write_test_file(dir / "b", "viejo");
  // Unlike copy_replace, an existing target makes the copy fail and keeps its content.
  EXPECT_FALSE(platform::copy_to_new_file(dir / "a", dir / "b").ok);
  EXPECT_EQ(read_test_file(dir / "b"), "viejo");
  EXPECT_FALSE(platform::copy_to_new_file(dir / "missing", dir / "c").ok);
  EXPECT_FALSE(platform::copy_to_new_file(dir.path(), dir / "c").ok) << "a folder is not a file";
  // Neither failed copy may leave a `c` behind, not even an empty one; the copy below also needs
  // that name to be free.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a", "b"}));
  ASSERT_TRUE(platform::copy_to_new_file(dir / "a", dir / "c").ok);
  EXPECT_EQ(read_test_file(dir / "c"), "nuevo");
}

// Takes a lock on a thread of its own, which waits for as long as it takes;
// the test looks whether it holds the lock yet. The thread owns what it
// uses, so a lock that never comes fails the test rather than hanging it.
class LockOnThread {
 public:
  // The lambda takes its own copies of the shared pointer and of the path, and the thread is
  // detached. The LockOnThread can therefore be destroyed while lock_file still waits, and nothing
  // that the thread uses goes with it.
  explicit LockOnThread(const path& file) {
    std::thread([shared = shared_, file] {
      // `ok` is set before `done`: whoever sees `done` true then reads the final `ok`. The other
      // way round, a lock just taken could look like a failed one.
      shared->ok = platform::lock_file(file, &shared->lock).ok;
      shared->done = true;
    }).detach();
  }
  // Whether the lock is held within `ms` milliseconds.
  bool held_within(int ms) const {
    // Looks every 10 ms and stops as soon as the thread is done, so 300 means at most 30 sleeps
    // and a generous limit costs time only when the lock does not come. A lock_file that failed
    // gives false as well, not just one that still waits.
    for (int waited = 0; !shared_->done && waited < ms; waited += 10) platform::sleep_ms(10);
    return shared_->done && shared_->ok;
  }

 private:
  // The lock lives here and not on the thread's stack, so it outlasts the thread for as long as
  // the LockOnThread keeps its pointer. The test's thread reads just the two atomics and leaves
  // `lock` alone while the other may be writing it.
  struct Shared {
    platform::FileLock lock;
    std::atomic<bool> done{false};
    std::atomic<bool> ok{false};
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

TEST(FileLock, ASecondHolderInTheSameProcessWaitsUntilTheFirstReleases) {
  TempDir dir;
  const path file = dir / "escaneo.lock";
  platform::FileLock first;
  ASSERT_TRUE(platform::lock_file(file, &first).ok);
  EXPECT_TRUE(first.held());
  LockOnThread second(file);
  // 300 ms without the lock is taken as waiting. The limit of 10000 ms further down is long on
  // purpose, for a slow machine.
  EXPECT_FALSE(second.held_within(300)) << "two opens of one file exclude each other";
  first.release();
  EXPECT_FALSE(first.held());
  EXPECT_TRUE(second.held_within(10000)) << "the release lets the waiting holder in";
  // The lock file is not deleted on release: a waiter could then get the lock of the deleted file
  // while a newcomer locks a new one under the same name.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"escaneo.lock"}) << "the file stays";
}

TEST(FileLock, ALockOfAKilledProcessBlocksNobody) {
  TempDir dir;
  const path file = dir / "escaneo.lock";
  Child holder;
  // The child must have said that it holds the lock before our thread asks, or ours could get it
  // first and the wait below would not be seen.
  ASSERT_NO_FATAL_FAILURE(start_holder(holder, "BRIVOLA_HOLD_LOCK", file, "bloqueado"));
  LockOnThread ours(file);
  EXPECT_FALSE(ours.held_within(300)) << "another process holds the lock";
  child_kill(holder);
  EXPECT_TRUE(ours.held_within(10000)) << "the system drops the lock of a killed process";
}

TEST(FileLock, FailsWhereTheFileCannotBeMade) {
  TempDir dir;
  platform::FileLock lock;
  // The lock file is made when it is missing, but not the folder it belongs in.
  EXPECT_FALSE(platform::lock_file(dir / "missing" / "escaneo.lock", &lock).ok);
  EXPECT_FALSE(lock.held());
}

TEST(TryLock, TakesAFreeLockAndTellsAHeldOne) {
  TempDir dir;
  const path file = dir / "instancia.lock";
  platform::FileLock first;
  platform::FileLock second;
  EXPECT_EQ(platform::try_lock_file(file, &first), platform::TryLock::taken);
  EXPECT_TRUE(first.held());
  EXPECT_EQ(platform::try_lock_file(file, &second), platform::TryLock::held_elsewhere)
      << "two opens of one file exclude each other, without waiting";
  EXPECT_FALSE(second.held());
  // The lock passes to `moved` without being let go in between; the try below would otherwise take
  // it. From here on, releasing `moved` is what frees the file.
  platform::FileLock moved(std::move(first));
  EXPECT_EQ(platform::try_lock_file(file, &second), platform::TryLock::held_elsewhere)
      << "a moved lock is still held";
  moved.release();
  EXPECT_EQ(platform::try_lock_file(file, &second), platform::TryLock::taken);
  // A file that cannot be made is `failed`, not `held_elsewhere`: nobody holds it, so a caller
  // must not conclude that another copy is running.
  EXPECT_EQ(platform::try_lock_file(dir / "missing" / "instancia.lock", &first),
            platform::TryLock::failed);
  EXPECT_FALSE(first.held());
}

TEST(TryLock, OthersReadTheHoldersNoteWhileItHolds) {
  TempDir dir;
  const path file = dir / "instancia.lock";
  platform::FileLock holder;
  ASSERT_EQ(platform::try_lock_file(file, &holder), platform::TryLock::taken);
  // The notes get shorter, 10 bytes, then 4, then none. Without cutting the file, "1 2\n" written
  // over the first note would read "1 2\n 4242\n".
  for (const char* note : {"8765 4242\n", "1 2\n", ""}) {
    ASSERT_TRUE(platform::rewrite_locked_file(holder, note, file).ok);
    std::string seen;
    // Read by name while the lock is held. On Windows a locked range of bytes refuses other
    // handles' reads, so this also shows that the lock does not cover the note.
    EXPECT_TRUE(platform::read_file(file, &seen).ok);
    EXPECT_EQ(seen, note) << "the whole note, and nothing of a longer one before it";
  }
  // Puts text back after the empty note: only with something in the file can a failed try be seen
  // to have emptied nothing.
  ASSERT_TRUE(platform::rewrite_locked_file(holder, "8765 4242\n", file).ok);
  platform::FileLock other;
  EXPECT_EQ(platform::try_lock_file(file, &other), platform::TryLock::held_elsewhere);
  EXPECT_EQ(read_test_file(file), "8765 4242\n") << "a failed try changes nothing";
}

// A body file of an upload as the program makes it: held, its writing
// handle still open until the body has arrived.
struct HeldFile {
  // After construction `ok` tells whether the file was made; if it was, `handle` writes to it and
  // `hold` marks it as in use until released. Tests end the two separately, to show a file still
  // being written, one written whole and one let go.
  explicit HeldFile(const path& file) : file(file) {
    ok = platform::create_held_file(file, &handle, &hold).ok;
  }
  path file;
  platform::FileLock hold;
  platform::OsHandle handle;  // declared last: closed before the hold goes
  bool ok = false;
};

TEST(HeldFile, ReadersAndTheWriterAreNeverKeptWaiting) {
  TempDir dir;
  HeldFile body(dir / "subida.tmp1-1");
  ASSERT_TRUE(body.ok);
  EXPECT_TRUE(body.hold.held());
  ASSERT_TRUE(platform::write_handle(body.handle, "cuerpo", body.file).ok);
  // The upload reads it again by name, once per base address.
  for (int reading = 0; reading < 2; ++reading) {
    // Opened by name while both the writing handle and the hold are still open; neither may keep a
    // reader out. The read asks for 100 bytes of a file of 6 and must succeed with those 6.
    platform::RangeFile again(body.file);
    std::string got;
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(again.read(0, 100, &got).ok);
    EXPECT_EQ(got, "cuerpo");
  }
  std::string whole;
  EXPECT_TRUE(platform::read_file(body.file, &whole).ok);
  EXPECT_EQ(whole, "cuerpo");
}

TEST(HeldFile, IsNeverMadeOverAnotherFile) {
  TempDir dir;
  write_test_file(dir / "subida.tmp1-1", "ajeno");
  // The file must be created new: one that exists belongs to somebody else, so making it fails,
  // takes no hold and changes no byte.
  HeldFile over(dir / "subida.tmp1-1");
  EXPECT_FALSE(over.ok);
  EXPECT_FALSE(over.hold.held());
  EXPECT_EQ(read_test_file(dir / "subida.tmp1-1"), "ajeno");
  HeldFile nowhere(dir / "missing" / "subida.tmp1-1");
  EXPECT_FALSE(nowhere.ok);
}

TEST(HeldFile, OnlyTheFilesNobodyHoldsAreRemoved) {
  TempDir dir;
  // Temporaries are looked for under this name: "subida" followed by ".tmp", a number, "-" and a
  // number. The file "subida" itself is no temporary.
  const path stem = dir / "subida";
  Child other;
  ASSERT_NO_FATAL_FAILURE(
      start_holder(other, "BRIVOLA_HOLD_FILE", dir / "subida.tmp2-1", "retenido"));
  // The numbers in these names are made up, so it is the hold and not the id that must decide: of
  // the three files with id 1, two stay and one goes.
  HeldFile writing(dir / "subida.tmp1-1");
  HeldFile written(dir / "subida.tmp1-2");
  HeldFile let_go(dir / "subida.tmp1-3");
  ASSERT_TRUE(writing.ok && written.ok && let_go.ok);
  // `writing` keeps its handle open. The other two are closed first, and then `let_go` alone gives
  // up its hold, in the order that HeldFile's own destruction follows.
  for (HeldFile* f : {&written, &let_go}) f->handle.reset();
  let_go.hold.release();
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {"subida.tmp2-1", false},  // held by another process
      {"subida.tmp1-1", false},  // held here, still being written
      {"subida.tmp1-2", false},  // held here, written whole
      {"subida.tmp1-3", true},   // no longer held
      {"subida.tmp3-1", true},   // never held: left by an older version
      // Not the names of temporary_sibling.
      {"subida.tmp", false},
      {"subida.tmpx-1", false},
      {"otra.tmp1-1", false},
      {"subida", false},
  };
  for (const Case& c : cases) {
    // The held files exist already and must not be written again: that would change their content,
    // which is compared below for the other process's file.
    if (!std::filesystem::exists(dir / c.name)) write_test_file(dir / c.name, "ajeno");
  }
  platform::remove_unheld_temporaries(stem);
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
  }
  EXPECT_EQ(read_test_file(dir / "subida.tmp2-1"), "cuerpo");

  // Windows lets go of a killed process's locks when it gets round to it.
  child_kill(other);
  // Tries again every 10 ms, for about 10 seconds at most, until the file of the killed process
  // can be removed.
  for (int waited = 0; waited < 10000 && std::filesystem::exists(dir / "subida.tmp2-1");
       waited += 10) {
    platform::remove_unheld_temporaries(stem);
    platform::sleep_ms(10);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "subida.tmp2-1"))
      << "the system lets go of the hold of a killed process";
  // However often the cleanup ran in the loop, the file still held here is left alone.
  EXPECT_TRUE(std::filesystem::exists(dir / "subida.tmp1-1"));
}

// Everything `file` holds, and not a byte more than its stamp says.
std::string content_of(const platform::RangeFile& file) {
  std::string got;
  // Asks for one byte more than the stamp's size, so that a file with more in it gives itself
  // away: for the 14 bytes of "primera parte;" it asks for 15 and must get 14. Reading past the
  // end is thus a short read and no error.
  EXPECT_TRUE(file.read(0, file.stamp().size + 1, &got).ok);
  EXPECT_EQ(got.size(), file.stamp().size);
  return got;
}

TEST(RangeFile, NoWritersRefusesAFileWhileAWriterHoldsItAndReadsItWholeAfter) {
  for (const WriterKind kind : detectable_writer_kinds()) {
    SCOPED_TRACE(writer_kind_name(kind));
    TempDir dir;
    const path file = dir / "envio.csv";
    write_test_file(file, "primera parte;");
    FileWriter writer;
    ASSERT_TRUE(writer.start(file, kind)) << writer.child().stderr_text;
    // The two answers together make the case: not open, and because of a writer. A caller can tell
    // "try again later" from a file that cannot be opened at all.
    const platform::RangeFile refused(file, platform::Sharing::no_writers);
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(refused.written_elsewhere());
    const platform::RangeFile beside(file, platform::Sharing::full);
    ASSERT_TRUE(beside.ok()) << "full sharing still opens it meanwhile";
    EXPECT_FALSE(beside.written_elsewhere());
    EXPECT_EQ(content_of(beside), "primera parte;");

    // The writer adds the second part and lets go. `beside` is still open at this point, so full
    // sharing must not stand in the writer's way.
    ASSERT_TRUE(writer.finish("segunda parte")) << writer.child().stderr_text;
    // A new RangeFile is needed: `refused` settled its answer when it was constructed.
    const platform::RangeFile whole(file, platform::Sharing::no_writers);
    ASSERT_TRUE(whole.ok()) << "once the writer has let go";
    EXPECT_FALSE(whole.written_elsewhere());
    EXPECT_EQ(content_of(whole), "primera parte;segunda parte");
  }
}

TEST(RangeFile, NoWritersOpensBesideReaders) {
  struct Case {
    const char* what;
    std::optional<platform::Sharing> earlier;  // a RangeFile of ours open before
  } cases[] = {
      {"nothing else has it open", std::nullopt},
      {"our own full-sharing RangeFile has it open", platform::Sharing::full},
      {"another no_writers RangeFile has it open", platform::Sharing::no_writers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_test_file(dir / "envio.csv", "contenido");
    std::optional<platform::RangeFile> earlier;
    // Held in an optional outside the `if`, so that it stays open until the end of the round, or
    // stays empty for the first case.
    if (c.earlier) earlier.emplace(dir / "envio.csv", *c.earlier);
    const platform::RangeFile f(dir / "envio.csv", platform::Sharing::no_writers);
    ASSERT_TRUE(f.ok());
    EXPECT_FALSE(f.written_elsewhere());
    EXPECT_EQ(content_of(f), "contenido");
    if (earlier) {
      EXPECT_EQ(content_of(*earlier), "contenido") << "the earlier one reads on";
    }
  }
}

TEST(RangeFile, WhatCannotBeOpenedIsNotWrittenElsewhere) {
  TempDir dir;
  ASSERT_TRUE(platform::create_directories(dir / "carpeta").ok);
  // A missing file and a folder, each under both kinds of sharing: neither may be taken for a file
  // being written, or a caller would wait for a writer that does not exist.
  for (const path& file : {dir / "falta.csv", dir / "carpeta"}) {
    for (const platform::Sharing sharing :
         {platform::Sharing::full, platform::Sharing::no_writers}) {
      const platform::RangeFile f(file, sharing);
      EXPECT_FALSE(f.ok()) << platform::path_text(file);
      EXPECT_FALSE(f.written_elsewhere()) << platform::path_text(file);
    }
  }
}

// A file that nobody may read while it is held (POSIX: no read permission;
// Windows: a handle that shares nothing, a writer's or a reader's alike)
// cannot be shown to be written.
TEST(RangeFile, AFileKeptFromReadersIsNotWrittenElsewhere) {
  TempDir dir;
  write_test_file(dir / "envio.csv", "contenido");
  ReadBlock block(dir / "envio.csv");
  if (!block.ok()) GTEST_SKIP() << "permissions do not lock files against root";
  const platform::RangeFile f(dir / "envio.csv", platform::Sharing::no_writers);
  EXPECT_FALSE(f.ok());
  EXPECT_FALSE(f.written_elsewhere());
  block.release();
  // The same open succeeds once the block is gone, so the refusal above came from the block and
  // from nothing else about the file.
  EXPECT_TRUE(platform::RangeFile(dir / "envio.csv", platform::Sharing::no_writers).ok());
}

TEST(Platform, FileInfoTellsKindSizeTimeAndIdentity) {
  TempDir dir;
  write_test_file(dir / "f", "12345");
  ASSERT_TRUE(platform::create_directories(dir / "d" / "e").ok);
  std::optional<platform::FileInfo> f = platform::file_info(dir / "f");
  std::optional<platform::FileInfo> d = platform::file_info(dir / "d");
  ASSERT_TRUE(f && d);
  EXPECT_TRUE(f->is_regular);
  EXPECT_FALSE(f->is_directory);
  EXPECT_EQ(f->size, 5u);
  EXPECT_TRUE(d->is_directory);
  EXPECT_FALSE(d->is_regular);
  const int64_t now = static_cast<int64_t>(platform::wall_clock_secs());
  // A few seconds are allowed between the file's time and the clock, which need not agree exactly.
  EXPECT_LE(std::abs(f->mtime_secs - now), 5);
  // Integer division drops the fraction, which for times after 1970 is rounding down: 1.9 seconds
  // in nanoseconds gives 1.
  EXPECT_EQ(f->mtime_secs, f->mtime_ns / 1000000000) << "the same time, rounded down";
  EXPECT_FALSE(platform::file_info(dir / "missing"));

  // Identity survives a rename and tells two files apart.
  write_test_file(dir / "g", "12345");
  // `g` has the size and content of `f`, so identity is what tells them apart. It is made while
  // `f` still exists, so the system cannot have given it an inode number that `f` left free.
  std::optional<platform::FileInfo> g = platform::file_info(dir / "g");
  ASSERT_TRUE(platform::rename_replace(dir / "f", dir / "h").ok);
  std::optional<platform::FileInfo> h = platform::file_info(dir / "h");
  ASSERT_TRUE(g && h);
  // `f` was read before the rename and `h` after it, under the new name: the same device and inode
  // make it the same file.
  EXPECT_EQ(std::pair(h->device, h->inode), std::pair(f->device, f->inode));
  EXPECT_NE(std::pair(g->device, g->inode), std::pair(f->device, f->inode));
}

TEST(Platform, EntryInfoReadsALinkAsOneWithoutFollowingIt) {
  TempDir dir;
  write_test_file(dir / "f", "12345");
  ASSERT_TRUE(platform::create_directories(dir / "d").ok);
  std::optional<platform::FileInfo> f = platform::entry_info(dir / "f");
  std::optional<platform::FileInfo> d = platform::entry_info(dir / "d");
  ASSERT_TRUE(f && d);
  EXPECT_EQ(*f, *platform::file_info(dir / "f")) << "a plain entry reads as file_info reads it";
  EXPECT_TRUE(d->is_directory && !d->is_link);
  EXPECT_FALSE(platform::entry_info(dir / "missing"));

  std::error_code linked;
  // The form with an error code does not throw. Windows may refuse links to ordinary users; the
  // test is then skipped from here on, with the checks above already made.
  std::filesystem::create_symlink(dir / "f", dir / "enlace", linked);
  if (linked) GTEST_SKIP() << "no symbolic link can be made here: " << linked.message();
  std::optional<platform::FileInfo> l = platform::entry_info(dir / "enlace");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->is_link);
  // The link's target is a regular file, but the link itself counts as neither kind, and it has an
  // identity of its own.
  EXPECT_FALSE(l->is_regular || l->is_directory);
  EXPECT_NE(std::pair(l->device, l->inode), std::pair(f->device, f->inode));
  EXPECT_TRUE(platform::file_info(dir / "enlace")->is_regular) << "file_info follows it";
}

TEST(Platform, ListDirNamesEveryEntryOnce) {
  TempDir dir;
  write_test_file(dir / "a.csv", "");
  write_test_file(dir / "sub" / "b.csv", "");
  write_test_file(dir / platform::path_from_text("ñandú €.csv"), "");
  // `sub` is listed but not the `b.csv` inside it: list_dir does not go down into folders, and it
  // leaves out "." and "..".
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.csv", "sub", "ñandú €.csv"}));
  std::vector<path> names;
  EXPECT_FALSE(platform::list_dir(dir / "missing", &names));
  EXPECT_TRUE(names.empty());
}

// Blocks of the page threshold and more are pages of their own; a
// container that grows into them and shrinks out of them again keeps what
// it holds, and a block the system cannot give is refused, not faked.
TEST(Platform, PagedBlocksHoldWhatIsWrittenAndTooLargeOnesAreRefused) {
  std::vector<uint64_t, platform::PageAllocator<uint64_t>> numbers;
  for (uint64_t i = 0; i < 100000; ++i) numbers.push_back(i * 7);
  std::basic_string<char, std::char_traits<char>, platform::PageAllocator<char>> text;
  for (int i = 0; i < 50000; ++i) text += "ab";
  // Makes sure that both containers really grew past the threshold: 100000 numbers take 800000
  // bytes, the text 100000. Were kPagedFrom raised above that, the test would otherwise pass
  // without touching a paged block.
  ASSERT_GT(numbers.capacity() * sizeof(uint64_t), platform::kPagedFrom);
  ASSERT_GT(text.capacity(), platform::kPagedFrom);
  // ASSERT stops at the first wrong number instead of reporting up to 100000 of them.
  for (uint64_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i * 7) << i;
  EXPECT_EQ(text.find("ba"), 1u);
  EXPECT_EQ(text.substr(text.size() - 3), "bab");
  numbers.resize(3);
  // resize alone keeps the large block. shrink_to_fit asks for a small one, and the three numbers
  // left, 24 bytes, have to move there intact.
  numbers.shrink_to_fit();
  EXPECT_EQ(numbers, (std::vector<uint64_t, platform::PageAllocator<uint64_t>>{0, 7, 14}));
  // Half of what size_t can express is more than a process can map; the answer is a null pointer,
  // which the caller has to check.
  EXPECT_EQ(platform::map_pages(SIZE_MAX / 2), nullptr);
}

TEST(Platform, TextAndPathsRoundTrip) {
  // The samples hold UTF-8 characters of one to four bytes. One of four bytes takes two units in
  // the UTF-16 of Windows paths, where a conversion unit by unit would break it.
  for (const char* text : {"a.csv", "ñandú €.csv", "\xF0\x9F\x93\xA6 caja.xml", "dos  espacios"}) {
    path p = platform::path_from_text(text);
    EXPECT_EQ(platform::path_text(p), text);
    EXPECT_EQ(platform::file_name_text(platform::path_from_text("carpeta") / p), text);
  }
}

TEST(Platform, SameEntryNameIsExactForEqualNames) {
  EXPECT_TRUE(platform::same_entry_name("uploaded", "uploaded"));
  // One name is the beginning of the other, so comparing just the shorter length would wrongly
  // match.
  EXPECT_FALSE(platform::same_entry_name("uploaded", "uploade"));
  EXPECT_FALSE(platform::same_entry_name("uploaded", "rechazados"));
}

TEST(Platform, EnvironmentVariables) {
  test_set_env("BRIVOLA_PRUEBA_ENV", "valor ñ");
  EXPECT_EQ(platform::get_env("BRIVOLA_PRUEBA_ENV"), "valor ñ");
  // A variable set to nothing reads as one that is not set, so setting "" is enough to switch it
  // off.
  test_set_env("BRIVOLA_PRUEBA_ENV", "");
  EXPECT_EQ(platform::get_env("BRIVOLA_PRUEBA_ENV"), std::nullopt);
}

TEST(Platform, WallClockIsTheSystemClockInWholeSeconds) {
  using namespace std::chrono;
  // Taken just before and just after, both cut to whole seconds, so the value must lie between
  // them. At 100.9 seconds a clock that rounded up would say 101 while `after` may still be 100.
  const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const uint64_t t = platform::wall_clock_secs();
  const auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(t, static_cast<uint64_t>(before));
  EXPECT_LE(t, static_cast<uint64_t>(after));
}

// Every time zone lies a whole number of quarter hours from UTC, so the
// local time of day keeps the minutes of UTC's, modulo 15.
TEST(Platform, TheLocalTimeOfDayIsHoursAndMinutes) {
  for (const int64_t t : {int64_t{0}, int64_t{1799999999}, int64_t{1799999999} + 37 * 60}) {
    const std::string text = platform::local_time_of_day(t);
    ASSERT_EQ(text.size(), 5u) << t;
    EXPECT_EQ(text[2], ':');
    const int hour = std::stoi(text.substr(0, 2));
    const int minute = std::stoi(text.substr(3));
    EXPECT_TRUE(hour >= 0 && hour < 24) << text;
    // For 1799999999 the UTC minute is 59, and 59 % 15 = 14. In a zone 5:45 ahead the local minute
    // is 59 + 45 - 60 = 44, and 44 % 15 is 14 too, so the check holds whatever zone the machine is
    // set to.
    EXPECT_EQ(minute % 15, (t / 60 % 60) % 15) << text;
  }
}

TEST(Platform, TempDirExistsAndDataBaseIsAbsolute) {
  std::optional<platform::FileInfo> t = platform::file_info(platform::temp_dir());
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->is_directory);
  // There may be no such folder on a system, which is no failure; if there is one, its path must
  // not depend on the current folder.
  if (std::optional<path> base = platform::app_data_base()) {
    EXPECT_TRUE(base->is_absolute());
  }
}

TEST(Platform, StartedProgramsGetEachArgumentWholeAndNoneOfOurHandles) {
  TempDir dir;
  const path fake = dir / "fake.exe";
  std::filesystem::copy_file(test_program_path(), fake);  // see test_main.cc
  test_set_env("BRIVOLA_FAKE_BROWSER_OUT", platform::path_text(dir.path()));
  // A handle that a child could inherit, made on purpose. Its number and `id` go along as the last
  // argument, so that the child can look whether it has this very one and not something of its own
  // under the same number.
  const InheritableHandle ours = make_inheritable_handle(dir.path());
  const std::string handle_arg = "--handle=" + std::to_string(ours.handle) + "," + ours.id;
  // Arguments that are easily damaged: a space, an empty one, quotes, a backslash at the end, a
  // letter beyond ASCII. Windows passes one command line, in which a backslash before the closing
  // quote would escape it and join the next argument on.
  const std::vector<std::string> args = {"a b", "", "--x=\"y\"", "c:\\d e\\", "ñ", handle_arg};
  platform::Status st = platform::start_process(fake, args);
  // Cleared before the ASSERT, which could leave the test early: programs that later tests start
  // would otherwise inherit the variable and play the fake too. The child got its copy of the
  // environment when it was started.
  test_set_env("BRIVOLA_FAKE_BROWSER_OUT", "");
  ASSERT_TRUE(st.ok) << st.message;

  const path out = dir / "fake.args";
  // A first start of a fresh copy can be slow (under Wine, seconds).
  for (int i = 0; i < 3000 && !std::filesystem::exists(out); ++i) platform::sleep_ms(10);
  close_handle(ours.handle);
  // One line for each argument, in order, so the empty one shows as an empty line. The child's
  // finding about the handle comes last.
  std::string want;
  for (const std::string& a : args) want += a + "\n";
  EXPECT_EQ(read_test_file(out), want + "not inherited\n");
}

TEST(Platform, StartingAMissingProgramFails) {
  TempDir dir;
  // The caller itself must learn of the failure. With a plain fork and exec on POSIX, the missing
  // program would come to light only in the child.
  EXPECT_FALSE(platform::start_process(dir / "no-existe.exe", {}).ok);
}

}  // namespace
