#include "upload/scanner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/app_state.h"
#include "history/failure_log.h"
#include "platform/platform.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"
#include "upload/test_service.h"
#include "upload/upload.h"

namespace fs = std::filesystem;

namespace {

using net::header_value;

// A blank list or "*" takes any valid name, but the UTF-8 check comes first, so "a.\xff" fails
// even with "*". The extension is what follows the last dot: "..csv" has that dot at index 1 and
// gives "csv", while ".csv" has it at index 0 and counts as having none. Pieces are split at
// commas only, so "csv;txt" is one piece that matches neither extension, and ".csv" as a piece
// keeps its dot and cannot equal "csv".
TEST(ExtensionMatches, FollowsTheFilterRules) {
  struct Case {
    const char* name;
    const char* list;
    bool match;
  } cases[] = {
      {"a.csv", "", true},
      {"sin_punto", "   ", true},
      {"a.exe", "*", true},
      {".csv", " * ", true},
      {"a.csv", "CSV, Txt", true},
      {"B.TXT", "CSV, Txt", true},
      {"a.xml", "CSV, Txt", false},
      {"a.csv", ".csv", false},
      {"a.csv", "csv;txt", false},
      {"a.txt", "csv;txt", false},
      {".csv", "csv", false},
      {"a.", "csv", false},
      {"a.", "csv,,", false},
      {"sin_punto", "csv, ", false},
      {"a.tar.gz", "tar", false},
      {"a.tar.gz", "tar,gz", true},
      {"datos.csv.bak", "csv", false},
      {"..csv", "csv", true},
      {"a.csv", "\u3000csv\t,\ntxt\u00a0", true},  // Unicode blanks around pieces
      {"a.ÄBÇ", "äbç", true},
      {"a.\u0130", "i\u0307", true},  // full mapping: İ lowers to two characters
      {"a.\u0130", "i", false},
      {"a.ΟΣ", "ος", true},    // a final sigma lowers to ς
      {"a.\xff", "*", false},  // not valid Unicode: never taken
      {"a.csv\xff", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extension_matches(c.name, c.list), c.match) << c.name << " / " << c.list;
  }
}

// The differences sit on both sides of each bound: an interval of 0 becomes 5, so 4 s is too soon
// and 5 s is due. UINT64_MAX has to be clamped while still unsigned; cast first it would turn
// negative and make each tick due. With the clock an hour back, now - last is -3600, which is
// below any clamped interval.
TEST(ScanDue, ClampsTheIntervalAndNeedsWatching) {
  const int64_t t = 1'700'000'000;
  struct Case {
    int64_t now, last;
    bool vigilando;
    uint64_t intervalo;
    bool due;
  } cases[] = {
      {t, 0, true, 3600, true},  // the first tick with watching on scans at once
      {t, 0, false, 30, false},         {t + 29, t, true, 30, false},
      {t + 30, t, true, 30, true},      {t + 4, t, true, 0, false},  // 0 and 1 behave as 5
      {t + 5, t, true, 0, true},        {t + 5, t, true, 1, true},
      {t + 3599, t, true, 7200, false},  // 7200 behaves as 3600
      {t + 3600, t, true, 7200, true},  {t + 3600, t, true, UINT64_MAX, true},
      {t - 3600, t, true, 5, false},  // clock set back: wait until it passes again
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scan_due(c.now, c.last, c.vigilando, c.intervalo), c.due)
        << c.now - c.last << " " << c.vigilando << " " << c.intervalo;
  }
}

// A file old enough for a scan to take it.
void write_old(const fs::path& p, std::string_view content = "x") {
  // The time is set after the write, because writing the content would make the file fresh again.
  // One hour is far outside the 2 s window, so a slow test machine changes nothing. Callers name
  // subfolders that do not exist yet and count on write_test_file to make them.
  write_test_file(p, content);
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

std::vector<std::string> relative_sorted(const std::vector<fs::path>& list, const fs::path& base) {
  std::vector<std::string> out;
  // The generic form has forward slashes on Windows too, so one list of expected paths serves each
  // platform.
  for (const fs::path& p : list) out.push_back(p.lexically_relative(base).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CollectFiles, ListsEveryDepthOutsideUploaded) {
  TempDir w;
  write_old(w / "a.csv");
  write_old(w / "sub" / "deeper" / "b.txt");
  write_old(w / "sub" / "uploaded" / "c.csv");  // only W/uploaded is skipped
  write_old(w / "Uploaded" / "d.csv");          // compared as the file system does
  write_old(w / "uploaded" / "e.csv");
  write_old(w / "uploaded" / "x" / "f.csv");
  write_old(w / "uploaded" / "rechazados" / "g.csv");
  // A folder with nothing in it must add no entry: only regular files are appended.
  fs::create_directories(w / "empty");

  std::vector<fs::path> list;
  collect_files(w.path(), w / "uploaded", list);
  std::vector<std::string> want = {"a.csv", "sub/deeper/b.txt", "sub/uploaded/c.csv"};
  // Where names keep their case "Uploaded" is a folder of its own; on
  // Windows it is "uploaded" itself.
  if (!platform::same_entry_name("Uploaded", "uploaded")) {
    // It goes to the front because the list compared is sorted by bytes, where a capital "U" comes
    // before the small letters.
    want.insert(want.begin(), "Uploaded/d.csv");
  }
  EXPECT_EQ(relative_sorted(list, w.path()), want);
}

TEST(CollectFiles, AppendsDepthFirstAndKeepsWhatTheListHad) {
  TempDir w;
  write_old(w / "sub" / "a.csv");
  write_old(w / "sub" / "inner" / "b.csv");
  // The list starts with an entry to show that the walk appends and never clears. Here the skipped
  // folder does not exist and lies outside the walked one, which must not disturb the listing.
  std::vector<fs::path> list{"earlier"};
  collect_files(w / "sub", w / "uploaded", list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], "earlier");
}

TEST(CollectFiles, TrailingSeparatorOfTheFolderStillSkipsUploaded) {
  TempDir w;
  write_old(w / "a.csv");
  write_old(w / "uploaded" / "b.csv");
  // The trailing separator gives the path an empty last component. The folder and the parent of
  // the skipped one are compared by components, so that empty one has to be dropped or "uploaded"
  // would be walked and b.csv listed.
  fs::path folder = w.path().string() + "/";
  std::vector<fs::path> list;
  collect_files(folder, folder / "uploaded", list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].filename(), "a.csv");
}

TEST(CollectFiles, LinkLoopsEndAndLinksIntoUploadedAreNotWalked) {
  if (std::optional<std::string> wine = wine_version()) {
    GTEST_SKIP() << "Wine " << *wine << " makes no symbolic links or junctions";
  }
  TempDir w;
  write_old(w / "a.csv");
  write_old(w / "sub" / "b.csv");
  write_old(w / "uploaded" / "done.csv");
  // The top folder is recorded by device and inode when the walk starts, so this link leads to an
  // identity already entered and is passed over. The link "self" ends the same way.
  fs::create_directory_symlink(w.path(), w / "sub" / "back");  // loops to the top
  fs::create_directory_symlink(w / "sub", w / "sub" / "self");
  // The name "to_uploaded" does not match the skipped name. What stops the walk here is the
  // identity of "uploaded", recorded as entered before the first entry is read.
  fs::create_directory_symlink(w / "uploaded", w / "to_uploaded");
  fs::create_symlink(w / "missing.csv", w / "broken.csv");
  write_old(w / "outside" / "c.csv");
  fs::create_directory_symlink(w / "outside", w / "sub" / "out1");
  fs::create_directory_symlink(w / "outside", w / "out2");  // the same folder twice

  std::vector<fs::path> list;
  collect_files(w.path(), w / "uploaded", list);
  std::vector<std::string> names;
  // Only file names are compared: "outside" can be reached by its own name or by either link, and
  // whichever the system lists first decides the path of c.csv. It must appear once in any case.
  for (const fs::path& p : list) names.push_back(p.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.csv", "b.csv", "c.csv"}));
}

TEST(CollectFiles, MissingPlainFileOrSkippedFolderGivesNothing) {
  TempDir w;
  write_old(w / "file.csv");
  write_old(w / "uploaded" / "x" / "done.csv");
  std::vector<fs::path> list;
  // Each call stops at a different check: the first folder has no file info, the second path is a
  // file and not a folder, and the third lies below the skipped folder, which is found by
  // comparing components before the disk is asked.
  collect_files(w / "missing", w / "missing" / "uploaded", list);
  collect_files(w / "file.csv", w / "file.csv" / "uploaded", list);
  collect_files(w / "uploaded" / "x", w / "uploaded", list);
  EXPECT_TRUE(list.empty());
}

// A scan with a stand-in for the service: each file's verdict is looked up
// by name (delivered when not listed), unless `every` holds one for all, and
// every call is counted.
struct FakeService {
  std::map<std::string, Verdict> verdict_of;
  std::optional<Attempt> every;
  std::vector<std::string> sent;  // file names in the order sent
  // A file sent again overwrites its entry, so this holds the bytes of the latest send.
  std::map<std::string, std::string> bytes_of;
  std::function<void(const std::string&)> during;  // runs inside each upload

  Uploader uploader() {
    return
        [this](const std::string& fichero, const platform::RangeFile& file, const UploadContext&) {
          sent.push_back(fichero);
          std::string bytes;
          EXPECT_TRUE(file.read(0, static_cast<size_t>(file.stamp().size), &bytes).ok);
          bytes_of[fichero] = bytes;
          if (during) during(fichero);
          if (every) return *every;
          Attempt a;
          auto it = verdict_of.find(fichero);
          a.verdict = it == verdict_of.end() ? Verdict::delivered : it->second;
          a.http = a.verdict == Verdict::delivered ? 201 : a.verdict == Verdict::refused ? 422 : 0;
          return a;
        };
  }
};

// The scans' clock in a test: the wall clock moved on by every pause the
// scans and the test take, so that nothing really waits.
struct TestClock {
  std::atomic<int64_t> ahead_ms{0};
  std::function<void()> on_sleep;  // runs in each pause, as another program would meanwhile
  ScanClock clock() {
    return {[this] { return now(); },
            [this](int64_t ms) {
              if (on_sleep) on_sleep();
              ahead_ms += ms;
            }};
  }
  int64_t now() const { return now_ms() + ahead_ms.load(); }
};

class Scan : public ::testing::Test {
 protected:
  Scan() {
    Settings s = default_settings();
    s.carpeta = w.path().string();
    s.api_key = "clave";
    state = make_app_state(data.path(), s);
  }
  void set(const std::function<void(Settings&)>& change) {
    std::lock_guard<std::mutex> lock(state->mu);
    change(state->ajustes);
  }
  void scan(ScanAsk ask = ScanAsk::person) {
    scan_folder_with(*state, service.uploader(), clock.clock(), ask);
  }
  bool exists(const fs::path& rel) { return fs::exists(w / rel); }

  TempDir data;
  TempDir w;
  std::shared_ptr<AppState> state;
  FakeService service;
  TestClock clock;
};

TEST_F(Scan, FilesGoWhereTheirOutcomeSaysMirroringSubfolders) {
  write_old(w / "sub" / "deeper" / "x.csv", "datos x");
  write_old(w / "r.csv");
  write_old(w / "n.csv");
  write_old(w / "otro.pdf");
  service.verdict_of = {{"r.csv", Verdict::refused}, {"n.csv", Verdict::file_fault}};
  scan();

  std::vector<std::string> sent = service.sent;
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"n.csv", "r.csv", "x.csv"}));  // names only
  EXPECT_EQ(service.bytes_of["x.csv"], "datos x");
  EXPECT_EQ(read_test_file(w / "uploaded" / "sub" / "deeper" / "x.csv"), "datos x");
  EXPECT_TRUE(fs::is_directory(w / "sub" / "deeper"));  // emptied folders stay
  EXPECT_FALSE(exists("sub/deeper/x.csv"));
  EXPECT_TRUE(exists("uploaded/rechazados/r.csv"));
  EXPECT_FALSE(exists("r.csv"));
  EXPECT_TRUE(exists("n.csv"));
  EXPECT_TRUE(exists("otro.pdf"));

  // No verdict: tried again by every later scan; the filed ones are not.
  scan();
  scan();
  EXPECT_EQ(std::count(service.sent.begin(), service.sent.end(), "n.csv"), 3);
  EXPECT_EQ(service.sent.size(), 5u);
  EXPECT_TRUE(exists("n.csv"));
}

// The page reads "Subiendo N de M…" from this count: N is the place of the
// file in flight in the scan's list, skipped files included.
TEST_F(Scan, TellsWhichFileOfTheListTravelsUntilTheScanEnds) {
  write_old(w / "a.csv");
  write_old(w / "b.csv");
  write_old(w / "c.csv");  // cannot be read as it goes: skipped, yet counted
  write_old(w / "d.csv");
  service.verdict_of["c.csv"] = Verdict::unread;
  std::vector<ScanCount> seen;  // in the order sent
  service.during = [&](const std::string& fichero) {
    if (fichero == "c.csv") return;
    std::optional<ScanCount> scan = progress_view(state->progreso).scan;
    ASSERT_TRUE(scan) << fichero;
    seen.push_back(*scan);
  };
  scan();
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].total, 4u);
    EXPECT_GE(seen[i].actual, i + 1);
    EXPECT_LE(seen[i].actual, 4u);
    if (i > 0) {
      EXPECT_GT(seen[i].actual, seen[i - 1].actual);
    }
  }
  EXPECT_FALSE(progress_view(state->progreso).scan) << "the count ends with the scan";
}

TEST_F(Scan, AFolderSpelledWithATrailingSeparatorMirrorsTheSame) {
  set([&](Settings& s) { s.carpeta = w.path().string() + "/"; });
  // This file would be sent if the extra separator kept "uploaded" from being recognised. The
  // other one shows that the target path is still built from the part below the watched folder.
  write_old(w / "uploaded" / "viejo.csv");
  write_old(w / "sub" / "x.csv");
  scan();
  EXPECT_EQ(service.sent, (std::vector<std::string>{"x.csv"}));
  EXPECT_TRUE(exists("uploaded/sub/x.csv"));
}

TEST_F(Scan, BlankKeyOrFolderOrMissingFolderDoesNothing) {
  write_old(w / "a.csv");
  const std::function<void(Settings&)> cases[] = {
      [](Settings& s) { s.api_key = " \t\u3000"; },
      [](Settings& s) { s.api_key = ""; },
      [](Settings& s) { s.carpeta = "  "; },
      [&](Settings& s) { s.carpeta = (w / "missing").string(); },
      [&](Settings& s) { s.carpeta = (w / "a.csv").string(); },
  };
  for (const auto& change : cases) {
    // The settings are put back after each case, so that just one value is wrong at a time and a
    // scan cannot stop because of an earlier case.
    Settings before = copy_settings(*state);
    set(change);
    scan();
    set([&](Settings& s) { s = before; });
  }
  EXPECT_TRUE(service.sent.empty());
  EXPECT_TRUE(exists("a.csv"));
  EXPECT_FALSE(exists("uploaded"));
}

TEST_F(Scan, UsesTheExtensionListOfTheSettings) {
  write_old(w / "a.CSV");
  write_old(w / "b.edi");
  set([](Settings& s) { s.extensiones = " edi "; });
  scan();
  EXPECT_EQ(service.sent, (std::vector<std::string>{"b.edi"}));
  // b.edi has been filed away and a.CSV is not on the list, so the count, which uses the same
  // filter as the scan, has nothing left.
  EXPECT_EQ(count_pending(copy_settings(*state)), 0u);
}

// A file goes once it has looked the same, at two looks 2 s apart, and was
// last changed more than 2 s ago: a scan that meets a new file pauses once
// for it rather than leave it an interval.
TEST_F(Scan, AFileGoesOnceItHasStoppedChanging) {
  write_test_file(w / "fresh.csv", "whole");  // modified just now, then left alone
  write_test_file(w / "future.csv", "x");
  fs::last_write_time(w / "future.csv", fs::file_time_type::clock::now() + std::chrono::hours(1));
  write_old(w / "old.csv");
  EXPECT_EQ(count_pending(copy_settings(*state)), 3u);
  const int64_t before = clock.now();
  scan();
  EXPECT_GE(clock.now() - before, 2000) << "the scan paused for the new files";
  std::sort(service.sent.begin(), service.sent.end());
  EXPECT_EQ(service.sent, (std::vector<std::string>{"fresh.csv", "future.csv", "old.csv"}));
  EXPECT_EQ(count_pending(copy_settings(*state)), 0u);
  EXPECT_FALSE(fs::exists(data / "envios.jsonl")) << "the journal goes once all is filed";
}

// What the scans remember of a file is of its place in the watched folder:
// when another folder is watched, its files are looked at afresh, even the
// very same file linked there under the same name.
TEST_F(Scan, AnotherWatchedFolderIsLookedAtAfresh) {
  write_old(w / "a" / "x.csv");
  fs::create_directory(w / "b");
  std::error_code ec;
  fs::create_hard_link(w / "a" / "x.csv", w / "b" / "x.csv", ec);
  if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
  service.verdict_of["x.csv"] = Verdict::unread;  // it stays where it is, and is tried again
  set([&](Settings& s) { s.carpeta = (w / "a").string(); });
  scan();
  set([&](Settings& s) { s.carpeta = (w / "b").string(); });
  // On the scans' clock: the pause is cut by the time the scan took to
  // come to it since its first look, which the clock counts as well.
  const int64_t before = clock.now();
  scan();
  EXPECT_GE(clock.now() - before, 2000) << "a first look at the file in its new folder";
  const int64_t paused = clock.ahead_ms;
  scan();
  EXPECT_EQ(clock.ahead_ms - paused, 0) << "the folder's second scan remembers the file";
  EXPECT_EQ(service.sent.size(), 3u);
}

TEST_F(Scan, AFileThatChangesBetweenTwoLooksWaitsForALaterScan) {
  // Another program still writes them: one appends, the other keeps the
  // old time as a copy that preserves dates does, so only its size tells.
  write_old(w / "growing.csv", "part 1");
  write_old(w / "dated.csv", "part 1");
  const fs::file_time_type dated = fs::last_write_time(w / "dated.csv");
  clock.on_sleep = [&] {
    write_test_file(w / "growing.csv", "part 1, part 2");
    write_test_file(w / "dated.csv", "part 1, part 2");
    fs::last_write_time(w / "dated.csv", dated);
    clock.on_sleep = nullptr;
  };
  scan();
  EXPECT_TRUE(service.sent.empty());
  EXPECT_EQ(count_pending(copy_settings(*state)), 2u);
  // Left alone since, they go whole at the next scan.
  scan();
  EXPECT_EQ(service.bytes_of["growing.csv"], "part 1, part 2");
  EXPECT_EQ(service.bytes_of["dated.csv"], "part 1, part 2");
  EXPECT_EQ(service.sent.size(), 2u);
}

TEST_F(Scan, AFileWrittenWhileTheScanRunsWaitsForALaterScan) {
  write_old(w / "a.csv");
  write_old(w / "b.csv");
  // Uploads take long; meanwhile another program starts writing the other.
  service.during = [&](const std::string& sent) {
    // The other file was old when listed but is now dated after the listing. The age check runs
    // again at each file's turn and compares with the clock of that moment, so the new time counts
    // as fresh and not as lying in the future.
    write_test_file(w / (sent == "a.csv" ? "b.csv" : "a.csv"), "half");
  };
  scan();
  ASSERT_EQ(service.sent.size(), 1u);
  const std::string waiting = service.sent[0] == "a.csv" ? "b.csv" : "a.csv";
  EXPECT_TRUE(exists(waiting));
}

TEST_F(Scan, AFileChangedWhileItTravelledStaysAndIsSentAgain) {
  write_old(w / "a.csv", "first");
  bool changed = false;
  service.during = [&](const std::string&) {
    std::ofstream out(w / "a.csv", std::ios::binary | std::ios::app);
    changed = static_cast<bool>(out << " and more");
  };
  scan();
  if (!changed) {
    // Windows lets no program open the file for writing while it travels:
    // what went out is what is filed.
    EXPECT_EQ(read_test_file(w / "uploaded" / "a.csv"), "first");
    return;
  }
  EXPECT_TRUE(exists("a.csv")) << "the added bytes were never sent";
  EXPECT_FALSE(exists("uploaded/a.csv"));

  service.during = nullptr;
  fs::last_write_time(w / "a.csv", fs::file_time_type::clock::now() - std::chrono::seconds(5));
  scan();
  EXPECT_EQ(service.bytes_of["a.csv"], "first and more");
  EXPECT_TRUE(exists("uploaded/a.csv"));
}

// Another program writes a file in two parts with a pause between them,
// holding it meanwhile (an flock or fcntl lock on Linux, an open for
// writing on Windows): it goes once, whole, after the writer lets go.
TEST_F(Scan, AFileHeldByAWriterGoesOnceWholeAfterItLetsGo) {
  for (WriterKind kind : detectable_writer_kinds()) {
    SCOPED_TRACE(writer_kind_name(kind));
    const fs::path file = w / (std::string("escrito-") + writer_kind_name(kind) + ".csv");
    write_old(file, "primera parte;");
    service.sent.clear();
    FileWriter writer;
    ASSERT_TRUE(writer.start(file, kind)) << writer.child().stderr_text;
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
    scan();
    scan();
    EXPECT_TRUE(service.sent.empty());
    EXPECT_EQ(count_pending(copy_settings(*state)), 1u);
    ASSERT_TRUE(writer.finish("segunda parte"));
    scan();
    EXPECT_EQ(service.sent.size(), 1u);
    EXPECT_EQ(service.bytes_of[file.filename().string()], "primera parte;segunda parte");
    EXPECT_EQ(read_test_file(w / "uploaded" / file.filename()), "primera parte;segunda parte");
  }
}

TEST_F(Scan, AFileReplacedDuringItsUploadStaysUnsent) {
  // The scan holds the file open while it travels; Windows lets another
  // program rename over it meanwhile, Wine does not.
  if (std::optional<std::string> wine = wine_version()) {
    GTEST_SKIP() << "Wine " << *wine << " cannot rename over a file that another handle holds "
                 << "open (no POSIX rename semantics)";
  }
  // Another file put in its place while it travelled, the same size as the
  // one sent, with a time in the same second or the very same time.
  struct Case {
    // "viejo" and "nuevo" are both 5 bytes long, so with a shift of 0 neither size nor time tells
    // the two files apart. The stamp has to carry something that belongs to the file itself.
    const char* name;
    std::chrono::nanoseconds shift;
  } cases[] = {{"same-time.csv", std::chrono::nanoseconds(0)},
               {"same-second.csv", std::chrono::milliseconds(1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_old(w / c.name, "viejo");
    // Read back from the disk and not computed, so that the replacement gets exactly the time the
    // file system stored.
    const fs::file_time_type sent_time = fs::last_write_time(w / c.name);
    // In the second round same-time.csv is still in the folder and is sent too, so the hook may
    // run twice. Each run puts an equal new file in the place of same-second.csv, and the checks
    // hold in either order.
    service.during = [&](const std::string&) {
      write_test_file(w / "nuevo.tmp", "nuevo");
      fs::last_write_time(w / "nuevo.tmp", sent_time + c.shift);
      fs::rename(w / "nuevo.tmp", w / c.name);
    };
    scan();
    EXPECT_EQ(read_test_file(w / c.name), "nuevo") << "the unsent file must stay";
    EXPECT_FALSE(exists(fs::path("uploaded") / c.name));
    service.during = nullptr;
  }
}

// The service has a file whose move fails (a full disk, a folder another
// program holds): later scans only move it, and it is never sent again.
TEST_F(Scan, AFileDeliveredButNotMovedIsOnlyMovedLater) {
  for (Verdict verdict : {Verdict::delivered, Verdict::refused}) {
    SCOPED_TRACE(verdict == Verdict::delivered ? "delivered" : "refused");
    const fs::path place = verdict == Verdict::delivered ? "uploaded" : "uploaded/rechazados";
    write_old(w / "sub" / "a.csv", "nuevo");
    service.verdict_of["a.csv"] = verdict;
    service.sent.clear();
    // A folder where the file should go: neither rename nor copy can replace it.
    write_old(w / place / "sub" / "a.csv" / "blocker");
    scan();
    scan();
    scan();
    EXPECT_EQ(service.sent.size(), 1u);
    EXPECT_EQ(read_test_file(w / "sub" / "a.csv"), "nuevo");

    fs::remove_all(w / place / "sub" / "a.csv");
    scan();
    EXPECT_EQ(service.sent.size(), 1u);
    EXPECT_FALSE(exists("sub/a.csv"));
    EXPECT_EQ(read_test_file(w / place / "sub" / "a.csv"), "nuevo");
    EXPECT_FALSE(fs::exists(data / "envios.jsonl")) << "nothing is left to file";
  }
}

// A delivered file that could not be filed and is then deleted (or
// changed) leaves nothing in the journal: no verdict waits for it for ever.
TEST_F(Scan, TheJournalForgetsAJudgedFileThatIsGone) {
  write_old(w / "a.csv", "entregado");
  write_old(w / "uploaded", "a file where the folder should be");
  scan();
  ASSERT_TRUE(fs::exists(data / "envios.jsonl"));
  fs::remove(w / "a.csv");
  scan();
  EXPECT_FALSE(fs::exists(data / "envios.jsonl"));
}

TEST_F(Scan, AFileThatCannotBeMovedIsWrittenDownOnce) {
  write_old(w / "a.csv");
  write_old(w / "uploaded", "a file where the folder should be");
  scan();
  scan();
  EXPECT_TRUE(exists("a.csv"));
  const std::string log = read_test_file(failure_log_path(data.path()));
  const std::string line = "Z No se pudo mover a.csv a " + platform::path_text(w / "uploaded") +
                           ". No se volver\u00E1 a enviar; mu\u00E9velo a mano cuando se pueda. (";
  EXPECT_THAT(log, testing::HasSubstr(line));
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

// The program ended between the service's answer and the move: the next
// start files the file away without sending it again.
TEST_F(Scan, AStartFilesWhatTheServiceHadWithoutSendingItAgain) {
  write_old(w / "a.csv", "entregado");
  write_old(w / "b.csv", "a medias");
  write_old(w / "uploaded", "a file where the folder should be");
  // a.csv was delivered; b.csv's send was cut with no answer.
  service.verdict_of["b.csv"] = Verdict::unread;
  scan();
  ASSERT_TRUE(exists("a.csv"));
  fs::remove(w / "uploaded");

  // A new start: a fresh state on the same data folder.
  state = make_app_state(data.path(), copy_settings(*state));
  service.sent.clear();
  service.verdict_of.clear();
  scan();
  EXPECT_EQ(service.sent, (std::vector<std::string>{"b.csv"})) << "only the unjudged one goes";
  EXPECT_EQ(read_test_file(w / "uploaded" / "a.csv"), "entregado");
  EXPECT_EQ(read_test_file(w / "uploaded" / "b.csv"), "a medias");
}

TEST_F(Scan, ALockThatCannotBeTakenIsWrittenDown) {
  fs::create_directory(data / "escaneo.lock");  // a folder: it cannot be opened to lock
  write_old(w / "a.csv");
  scan();
  EXPECT_EQ(service.sent, std::vector<std::string>{"a.csv"}) << "the scan runs all the same";
  EXPECT_TRUE(exists("uploaded/a.csv"));
  EXPECT_THAT(read_test_file(failure_log_path(data.path())),
              testing::HasSubstr("Z no se pudo tomar escaneo.lock: "));
}

// Another copy of the program holds the scan lock and does not let go
// (stopped in a debugger, or suspended): a scan waits a while, then is
// skipped and says so once; once the lock is free the next scan runs.
TEST_F(Scan, AScanLockHeldElsewhereHoldsScansUpForAWhileOnly) {
  write_old(w / "a.csv");
  state->scan_lock_wait_ms = 200;
  Child holder;
  ASSERT_TRUE(child_start(holder, platform::path_text(test_program_path()), {},
                          {{"BRIVOLA_HOLD_LOCK", platform::path_text(data / "escaneo.lock")}}));
  ASSERT_TRUE(child_says(holder, "bloqueado", std::chrono::minutes(1))) << holder.stderr_text;
  scan();
  scan(ScanAsk::watch);
  EXPECT_TRUE(service.sent.empty());
  EXPECT_TRUE(state->scan_held_elsewhere);
  const std::string line = "no se escanea mientras otra copia del programa tiene escaneo.lock";
  const std::string log = read_test_file(failure_log_path(data.path()));
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "once, not once per scan";

  child_kill(holder);
  scan();
  EXPECT_EQ(service.sent, std::vector<std::string>{"a.csv"});
  EXPECT_FALSE(state->scan_held_elsewhere);
}

// Sets a file's modification time to Unix second `secs`.
void set_time(const fs::path& p, int64_t secs) {
  fs::last_write_time(
      p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(secs))));
}

// 2027-01-03 14:15:00 UTC, as an earlier file's kept name reads it.
constexpr int64_t kEarlier = 1798985700;

TEST_F(Scan, AMoveCutShortByAFullDiskKeepsEveryFileAndDoesNotSendItAgain) {
  // Where no disk can be filled, say so before anything is made.
  std::string why_not;
  const std::function<int()> nothing = [] { return 0; };
  if (!run_with_file_size_limit(0, nothing, &why_not)) GTEST_SKIP() << why_not;
  std::optional<fs::path> other = second_volume();
  if (!other) GTEST_SKIP() << "no second file system (/dev/shm)";
  // "uploaded" on another file system, through a link, so that the move is
  // a copy; a file of the same name was filed there before.
  const fs::path elsewhere = *other / ("brivola-uploaded-" + w.path().filename().string());
  struct RemoveAll {
    fs::path folder;
    ~RemoveAll() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } cleanup{elsewhere};
  write_old(elsewhere / "big.csv", "archivado antes");
  set_time(elsewhere / "big.csv", kEarlier);
  std::error_code ec;
  fs::create_directory_symlink(elsewhere, w / "uploaded", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  const std::string big(200000, 'b');
  write_old(w / "big.csv", big);

  // The disk fills up after 64 KiB of the copy, for three scans.
  std::optional<int> sent = run_with_file_size_limit(
      65536,
      [&] {
        scan();
        scan();
        scan();
        return static_cast<int>(service.sent.size());
      },
      &why_not);
  ASSERT_TRUE(sent) << why_not;
  EXPECT_EQ(*sent, 1) << "delivered once, however often the move fails";
  EXPECT_TRUE(read_test_file(w / "big.csv") == big) << "the file stays for the next scan";
  const fs::path kept = elsewhere / "big.20270103-141500.csv";
  const std::string earlier = read_test_file(kept);
  EXPECT_TRUE(earlier == "archivado antes")
      << "the earlier file holds " << earlier.size() << " bytes";
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1)
      << "no temporary file is left";

  // With room again, the next scan files it without sending it again.
  scan();
  EXPECT_TRUE(service.sent.empty());
  EXPECT_TRUE(read_test_file(elsewhere / "big.csv") == big);
  EXPECT_EQ(read_test_file(kept), "archivado antes");
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 2);
  EXPECT_FALSE(exists("big.csv"));
}

// ERP exports often reuse one name: the newest file takes it, the earlier
// ones are kept beside it under their time.
TEST_F(Scan, ASecondFileOfTheSameNameKeepsTheFirstBesideIt) {
  write_old(w / "a.csv", "primero");
  service.verdict_of["a.csv"] = Verdict::refused;
  scan();
  write_old(w / "a.csv", "segundo");
  set_time(w / "a.csv", kEarlier);
  service.verdict_of.clear();
  scan();
  write_old(w / "a.csv", "tercero");
  scan();
  EXPECT_EQ(read_test_file(w / "uploaded" / "a.csv"), "tercero");
  EXPECT_EQ(read_test_file(w / "uploaded" / "a.20270103-141500.csv"), "segundo");
  EXPECT_EQ(read_test_file(w / "uploaded" / "rechazados" / "a.csv"), "primero");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(w / "uploaded")) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.20270103-141500.csv", "a.csv", "rechazados"}));
  EXPECT_FALSE(exists("a.csv"));
}

TEST_F(Scan, NothingIsEverLost) {
  // Every outcome, a move that fails, and files in every place to start with.
  const char* names[] = {"s1.csv", "s2.csv", "r1.csv", "n1.csv", "blocked.csv"};
  for (const char* n : names) write_old(w / "sub" / n, n);
  write_old(w / "uploaded" / "sub" / "s2.csv", "older s2");
  write_old(w / "uploaded" / "rechazados" / "sub" / "r9.csv", "r9");
  write_old(w / "uploaded" / "sub" / "blocked.csv" / "x");
  service.verdict_of = {{"r1.csv", Verdict::refused}, {"n1.csv", Verdict::file_fault}};

  for (int round = 0; round < 3; ++round) {
    scan();
    for (const char* n : names) {
      fs::path q = fs::path("sub") / n;
      int places = exists(q) + fs::is_regular_file(w / "uploaded" / q) +
                   fs::is_regular_file(w / "uploaded" / "rechazados" / q);
      EXPECT_EQ(places, 1) << n << " after scan " << round;
    }
  }
  EXPECT_EQ(read_test_file(w / "uploaded" / "rechazados" / "sub" / "r9.csv"), "r9");
  EXPECT_TRUE(exists("sub/blocked.csv"));
  EXPECT_TRUE(exists("sub/n1.csv"));
}

TEST_F(Scan, AFileThatVanishesBeforeItsTurnIsSkippedWithoutARecord) {
  write_old(w / "a.csv");
  write_old(w / "b.csv");
  write_old(w / "c.csv");
  // The first upload deletes the other two, as another program might.
  service.during = [&](const std::string& sent) {
    for (const char* n : {"a.csv", "b.csv", "c.csv"}) {
      if (sent != n) fs::remove(w / n);
    }
  };
  scan();
  // Whichever file comes first deletes the others, which then fail to open and are passed over
  // before the uploader is called.
  EXPECT_EQ(service.sent.size(), 1u);
}

TEST_F(Scan, AFileThatCannotBeReadIsSkippedAndTakenLater) {
  write_old(w / "locked.csv");
  write_old(w / "open.csv");
  ReadBlock block(w / "locked.csv");
  if (!block.ok()) GTEST_SKIP() << "permissions do not lock files against root";
  scan();
  EXPECT_EQ(service.sent, (std::vector<std::string>{"open.csv"}));
  EXPECT_TRUE(exists("locked.csv"));
  block.release();
  scan();
  EXPECT_EQ(service.sent.back(), "locked.csv");
}

TEST_F(Scan, ScansNeverOverlapAndAWaitingScanRunsItsOwnPass) {
  write_old(w / "a.csv");
  service.verdict_of["a.csv"] = Verdict::unreachable;  // stays, so each pass sends it
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> calls{0};
  Uploader slow = [&](const std::string&, const platform::RangeFile&, const UploadContext&) {
    int now = ++running;
    most = std::max(most.load(), now);
    ++calls;
    platform::sleep_ms(100);
    --running;
    Attempt a;
    a.verdict = Verdict::file_fault;
    return a;
  };
  const ScanClock clock = this->clock.clock();
  std::thread t1([&] { scan_folder_with(*state, slow, clock); });
  std::thread t2([&] { scan_folder_with(*state, slow, clock); });
  t1.join();
  t2.join();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(most.load(), 1);
}

Attempt answer(Verdict verdict, uint16_t http, std::optional<int64_t> retry_after_ms = {}) {
  Attempt a;
  a.verdict = verdict;
  a.http = http;
  a.retry_after_ms = retry_after_ms;
  return a;
}

// A service that can take no file is not hammered, and nothing is filed as
// judged that was never judged: the scan stops at the first such answer,
// and the files wait.
TEST_F(Scan, AServiceThatCanTakeNoFileStopsTheScanAndFilesNothing) {
  for (int i = 0; i < 50; ++i) write_old(w / ("f" + std::to_string(i) + ".csv"));
  set([](Settings& s) { s.intervalo_seg = 30; });
  struct Case {
    const char* what;
    Attempt answer;
    const char* motivo;
    int64_t wait_ms;
  } cases[] = {
      {"maintenance", answer(Verdict::busy, 503, 60000), "ocupado", 60000},
      {"rate limit", answer(Verdict::busy, 429, 7000), "ocupado", 7000},
      {"key expired", answer(Verdict::key_refused, 401), "clave", 10 * 60 * 1000},
      {"no answer", answer(Verdict::unreachable, 0), "sin-respuesta", 30000},
      {"no such path", answer(Verdict::wrong_address, 0), "direccion", 30000},
      {"a sign-in page", answer(Verdict::diverted, 200), "desvio", 30000},
      {"Retry-After beyond an hour", answer(Verdict::busy, 503, 86400000), "ocupado", 3600000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wait_end(state->espera);
    service.sent.clear();
    service.every = c.answer;
    const size_t records = history_read(data.path(), 1000).size();
    scan();
    const int64_t after = clock.now();
    EXPECT_EQ(service.sent.size(), 1u);
    EXPECT_EQ(history_read(data.path(), 1000).size(), records + 1);
    EXPECT_EQ(history_read(data.path(), 1).at(0).estado, Outcome::network_error);
    EXPECT_EQ(history_read(data.path(), 1).at(0).http, c.answer.http);
    EXPECT_FALSE(exists("uploaded"));
    EXPECT_EQ(count_pending(copy_settings(*state)), 50u);
    const std::optional<Wait> wait = wait_view(state->espera);
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->motivo, c.motivo);
    EXPECT_EQ(wait->http, c.answer.http);
    EXPECT_LE(wait->hasta_ms, after + c.wait_ms);
    EXPECT_GT(wait->hasta_ms, after + c.wait_ms - 1000);
  }
}

// The watch loop against a service that answers nothing for 45 minutes,
// then comes back: one request and one record per wait, the waits doubling
// from the interval up to the cap; then every file delivered within one
// cap, each once.
TEST_F(Scan, TheWatchLoopWaitsLongerAtEachFailureThenDeliversEverything) {
  for (int i = 0; i < 20; ++i) write_old(w / ("f" + std::to_string(i) + ".csv"));
  set([](Settings& s) { s.intervalo_seg = 30; });
  state->vigilando = true;
  service.every = answer(Verdict::unreachable, 0);
  std::vector<int64_t> sent_at;
  service.during = [&](const std::string&) { sent_at.push_back(clock.now()); };
  const Uploader upload = service.uploader();
  const ScanClock scan_clock = clock.clock();
  int64_t last = 0;
  auto run_for = [&](int64_t ms) {
    for (const int64_t end = clock.now() + ms; clock.now() < end;) {
      watch_tick(*state, upload, scan_clock, &last);
      clock.ahead_ms += 2000;  // the loop's tick
    }
  };
  run_for(45 * 60 * 1000);
  const int64_t waits[] = {30, 60, 120, 240, 480, 600, 600};
  ASSERT_GE(sent_at.size(), std::size(waits) + 1);
  for (size_t i = 0; i < std::size(waits); ++i) {
    const int64_t gap = sent_at[i + 1] - sent_at[i];
    EXPECT_GE(gap, waits[i] * 1000) << "after failure " << i + 1;
    EXPECT_LT(gap, waits[i] * 1000 + 2100) << "after failure " << i + 1;
  }
  EXPECT_LE(sent_at.size(), 9u) << "in 45 minutes";
  EXPECT_EQ(history_read(data.path(), 1000).size(), sent_at.size()) << "one record per attempt";
  EXPECT_EQ(count_pending(copy_settings(*state)), 20u);
  ASSERT_TRUE(wait_view(state->espera));
  EXPECT_EQ(wait_view(state->espera)->fallos, sent_at.size());

  // The service is back.
  service.every.reset();
  const size_t during_outage = service.sent.size();
  const int64_t back = clock.now();
  while (count_pending(copy_settings(*state)) > 0 && clock.now() - back <= 600 * 1000) {
    run_for(2000);
  }
  EXPECT_EQ(count_pending(copy_settings(*state)), 0u) << "within one cap";
  std::map<std::string, int> sends;
  for (size_t i = during_outage; i < service.sent.size(); ++i) ++sends[service.sent[i]];
  EXPECT_EQ(sends.size(), 20u);
  for (const auto& [name, times] : sends) EXPECT_EQ(times, 1) << name;
  EXPECT_FALSE(wait_view(state->espera));
}

TEST_F(Scan, NoRequestComesBeforeTheRetryAfterEnds) {
  write_old(w / "a.csv");
  write_old(w / "b.csv");
  state->vigilando = true;
  service.every = answer(Verdict::busy, 503, 3000);
  std::vector<int64_t> sent_at;
  service.during = [&](const std::string&) { sent_at.push_back(clock.now()); };
  const Uploader upload = service.uploader();
  const ScanClock scan_clock = clock.clock();
  int64_t last = 0;
  for (int tick = 0; tick < 10; ++tick) {
    if (sent_at.size() == 2) service.every.reset();
    watch_tick(*state, upload, scan_clock, &last);
    clock.ahead_ms += 500;  // ticks closer than the loop's, to catch an early one
  }
  ASSERT_GE(sent_at.size(), 2u);
  EXPECT_GE(sent_at[1] - sent_at[0], 3000);
}

// After a wait one file goes first; the rest follow only once it has a verdict.
TEST_F(Scan, AfterAWaitOneFileGoesFirst) {
  for (int i = 0; i < 5; ++i) write_old(w / ("f" + std::to_string(i) + ".csv"));
  service.every = answer(Verdict::unreachable, 0);
  scan(ScanAsk::watch);
  ASSERT_TRUE(wait_view(state->espera));
  wait_retry_now(state->espera);
  service.sent.clear();
  service.every = answer(Verdict::file_fault, 500);
  scan(ScanAsk::watch);
  ASSERT_EQ(service.sent.size(), 1u) << "no verdict on the first: the others wait";
  const std::string failed = service.sent[0];
  ASSERT_TRUE(wait_view(state->espera));
  EXPECT_EQ(wait_view(state->espera)->motivo, "fallo");
  EXPECT_EQ(wait_view(state->espera)->fallos, 2u);

  // Before the wait ends the loop's scans do nothing; a person's goes at once.
  service.every.reset();
  service.sent.clear();
  scan(ScanAsk::watch);
  EXPECT_TRUE(service.sent.empty());
  scan(ScanAsk::person);
  EXPECT_EQ(service.sent.size(), 5u);
  EXPECT_EQ(service.sent.back(), failed) << "the file the service failed on goes last";
  EXPECT_FALSE(wait_view(state->espera));
}

// A file the service fails on, while it takes the others, is set aside after
// five attempts; a service that fails on every file never sets one aside.
TEST_F(Scan, OnlyAFileTheServiceFailsOnAloneIsSetAside) {
  write_old(w / "malo.csv", "siempre falla");
  service.verdict_of["malo.csv"] = Verdict::file_fault;
  for (int round = 1; round <= 5; ++round) {
    write_old(w / ("nuevo" + std::to_string(round) + ".csv"));
    scan();
    EXPECT_EQ(exists("malo.csv"), round < 5) << "after scan " << round;
  }
  EXPECT_EQ(read_test_file(w / "uploaded" / "rechazados" / "malo.csv"), "siempre falla");
  std::vector<UploadRecord> of_malo;  // newest first
  for (const UploadRecord& r : history_read(data.path(), 100)) {
    if (r.fichero == "malo.csv") of_malo.push_back(r);
  }
  ASSERT_EQ(of_malo.size(), 5u);
  const UploadRecord& last = of_malo.front();
  EXPECT_EQ(last.estado, Outcome::rejected);
  EXPECT_EQ(of_malo[1].estado, Outcome::network_error);
  EXPECT_THAT(last.mensaje, testing::HasSubstr("apartado en rechazados"));

  // An outage that fails on every file.
  write_old(w / "a.csv");
  write_old(w / "b.csv");
  service.every = answer(Verdict::file_fault, 500);
  for (int round = 0; round < 12; ++round) scan();
  EXPECT_TRUE(exists("a.csv"));
  EXPECT_TRUE(exists("b.csv"));
}

TEST(ScanFolder, SendsToTheServiceAndFilesEachAnswer) {
  for (TestTls tls : {TestTls::none, TestTls::trusted}) {
    SCOPED_TRACE(tls == TestTls::none ? "http" : "https");
    TestService service(tls);
    service.script([](const TestRequest& req) {
      TestReply reply;
      reply.status = 201;
      reply.body = R"({"status":"ok"})";
      if (req.body().find("filename=\"malo.csv\"") != std::string_view::npos) {
        reply.status = 422;
        reply.body = R"({"error":"formato"})";
      }
      return reply;
    });
    TempDir data;
    TempDir w;
    write_old(w / "sub" / "bueno.csv", "1;2;3");
    write_old(w / "malo.csv", "???");
    Settings s = default_settings();
    s.api_url = service.url();
    s.api_key = "clave";
    s.carpeta = platform::path_text(w.path());
    std::shared_ptr<AppState> state = make_app_state(data.path(), s);
    // The program's own client, trusting the test root beside the built-in ones.
    net::HttpLimits options;
    options.extra_roots_pem = test_root_pem();

    TestClock clock;
    scan_folder_with(
        *state,
        [&](const std::string& fichero, const platform::RangeFile& file, UploadContext ctx) {
          ctx.limits = options;
          return send_open_file(ctx, fichero, Origin::automatic, file);
        },
        clock.clock());
    std::vector<TestRequest> seen = service.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const TestRequest& r : seen) {
      EXPECT_EQ(r.target, "/api/v1/edi/upload");
      EXPECT_EQ(header_value(r.headers, "X-Api-Key"), "clave");
    }
    EXPECT_EQ(read_test_file(w / "uploaded" / "sub" / "bueno.csv"), "1;2;3");
    EXPECT_EQ(read_test_file(w / "uploaded" / "rechazados" / "malo.csv"), "???");
    std::vector<UploadRecord> regs = history_read(data.path(), 10);
    ASSERT_EQ(regs.size(), 2u);
    for (const UploadRecord& r : regs) EXPECT_EQ(r.origen, Origin::automatic);
  }
}

TEST(ScanFolder, TwoCopiesSharingADataFolderSendEachFileOnce) {
  TestService service;
  // Each answer takes a moment, as over a real link, so that the scans meet.
  TestReply slow = test_reply(201, R"({"status":"ok"})");
  // With 40 files the first scan lasts at least 200 ms, long enough for the second to start while
  // it runs.
  slow.delay = std::chrono::milliseconds(5);
  service.on("/api/v1/edi/upload", slow);
  TempDir data;
  TempDir w;
  for (int i = 0; i < 40; ++i) {
    write_old(w / ("f" + std::to_string(i) + ".csv"), "datos " + std::to_string(i));
  }
  Settings s = default_settings();
  s.api_url = service.url();
  s.api_key = "clave";
  s.carpeta = platform::path_text(w.path());
  // Two copies of the program: a state each, one data folder and one
  // watched folder, scanning at the same moment.
  std::shared_ptr<AppState> copies[] = {make_app_state(data.path(), s),
                                        make_app_state(data.path(), s)};
  // A future rather than std::latch: the latch of the mingw-w64 C++ library
  // can miss its last arrival and leave a thread waiting for ever.
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::thread> scans;
  // Each state has its own mutex, so only the lock file in the shared data folder keeps these two
  // scans apart. The one that waits lists the folder after the other has filed its files.
  for (const std::shared_ptr<AppState>& copy : copies) {
    scans.emplace_back([start, copy] {
      start.wait();
      scan_folder(*copy);
    });
  }
  go.set_value();
  for (std::thread& scan : scans) scan.join();

  std::map<std::string, int> sends;
  for (const TestRequest& request : service.requests()) {
    const std::string_view body = request.body();
    // The 10 is the length of the text searched for, so the name starts right after the opening
    // quote and ends before the next one.
    const size_t from = body.find("filename=\"") + 10;
    ++sends[std::string(body.substr(from, body.find('"', from) - from))];
  }
  EXPECT_EQ(sends.size(), 40u);
  for (const auto& [name, times] : sends) EXPECT_EQ(times, 1) << name;
  EXPECT_EQ(std::distance(fs::directory_iterator(w / "uploaded"), fs::directory_iterator()), 40);
  // The limit of 100 is above the 80 records that sending each file twice would leave, so doubles
  // would show here.
  EXPECT_EQ(history_read(data.path(), 100).size(), 40u);
}

TEST(CountPending, CountsMatchingFilesBelowTheFolderOutsideUploaded) {
  TempDir w;
  write_old(w / "a.csv");
  write_old(w / "sub" / "b.xml");
  write_old(w / "c.pdf");
  write_old(w / "uploaded" / "d.csv");
  write_old(w / "uploaded" / "rechazados" / "e.csv");
  Settings s = default_settings();
  s.carpeta = w.path().string();
  s.api_key = "";  // not needed to count
  EXPECT_EQ(count_pending(s), 2u);
  // The default list takes a.csv and b.xml but not c.pdf; "*" adds that one. The two files under
  // "uploaded" stay out with either list.
  s.extensiones = "*";
  EXPECT_EQ(count_pending(s), 3u);
  s.carpeta = " " + w.path().string();  // used as stored, untrimmed
  EXPECT_EQ(count_pending(s), 0u);
  s.carpeta = " \t ";
  EXPECT_EQ(count_pending(s), 0u);
  s.carpeta = (w / "a.csv").string();
  EXPECT_EQ(count_pending(s), 0u);
}

// Each problem says what to do; looking never makes a folder, saving makes
// "uploaded" as the first file sent would.
TEST(ScanFolder, TheFolderProblemSaysWhatIsWrongWithTheFolder) {
  TempDir dir;
  write_test_file(dir / "fichero.csv", "x");
  write_test_file(dir / "ocupada" / "uploaded", "a file where the folder goes");
  write_test_file(dir / "ocupada2" / "uploaded" / "rechazados", "likewise");
  fs::create_directories(dir / "buena");
  fs::create_directories(dir / "lista" / "uploaded");
  const std::string base = platform::path_text(dir.path());
  const std::string sep = platform::path_text(fs::path("a") / "b").substr(1, 1);
  const std::string missing =
      "la carpeta " + base + sep + "no-existe no existe. Créala o elige otra en Configuración.";
  const std::string taken =
      base + sep + "ocupada" + sep +
      "uploaded no es una carpeta, y ahí se guardan los ficheros enviados. Cámbiale el nombre o "
      "quítalo.";
  struct Case {
    std::string carpeta;
    std::string problem;
    bool uploaded_made;  // by the check on saving
  } cases[] = {
      {"", "", false},
      {"  ", "", false},
      {base + sep + "buena", "", true},
      {base + sep + "lista", "", true},
      {base + sep + "no-existe", missing, false},
      {base + sep + "fichero.csv",
       base + sep + "fichero.csv no es una carpeta. Elige una carpeta en Configuración.", false},
      {base + sep + "ocupada", taken, false},
      {base + sep + "ocupada2",
       base + sep + "ocupada2" + sep + "uploaded" + sep +
           "rechazados no es una carpeta, y ahí se guardan los ficheros enviados. Cámbiale el "
           "nombre o quítalo.",
       true},
  };
  for (const Case& c : cases) {
    Settings s = default_settings();
    s.carpeta = c.carpeta;
    const fs::path uploaded = platform::path_from_text(c.carpeta) / "uploaded";
    const bool had_uploaded = fs::is_directory(uploaded);
    EXPECT_EQ(watched_folder_problem(s), c.problem) << c.carpeta;
    EXPECT_EQ(fs::is_directory(uploaded), had_uploaded) << c.carpeta << ": looking made it";
    EXPECT_EQ(check_folder_to_watch(s), c.problem) << c.carpeta;
    EXPECT_EQ(fs::is_directory(uploaded), c.uploaded_made) << c.carpeta;
  }
}

}  // namespace
