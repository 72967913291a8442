/*
 * These tests run the folder scanner against real files in temporary folders. Tables of cases
 * check the functions that only compute, the extension filter and the interval rule, and small
 * trees with links and odd spellings check the walk. The Scan fixture then runs whole scans with
 * FakeService in place of the network; its hook changes files in the middle of an upload, and the
 * test looks at where each file ended up. The last tests send through the real client to a local
 * service, one of them with two states sharing a data folder. The listing order belongs to the
 * system, so results are sorted or checked in a way that holds for more than one order.
 */
#include "upload/scanner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// A scan with a stand-in for the service: each file's outcome is looked up
// by name (uploaded when not listed), and every call is counted.
struct FakeService {
  std::map<std::string, Outcome> estado_of;
  std::vector<std::string> sent;  // file names in the order sent
  // A file sent again overwrites its entry, so this holds the bytes of the latest send.
  std::map<std::string, std::string> bytes_of;
  std::function<void(const std::string&)> during;  // runs inside each upload

  // The returned function keeps a pointer to this object, so the FakeService must outlive it. It
  // returns a record without adding it to the history, which the real uploader does itself.
  Uploader uploader() {
    return [this](const std::string& fichero,
                  const platform::RangeFile& file) -> std::optional<UploadRecord> {
      sent.push_back(fichero);
      std::string bytes;
      // The bytes are read through the handle that the scan holds open, and before the hook runs.
      // A hook that rewrites or replaces the file therefore does not alter what counts as sent.
      EXPECT_TRUE(file.read(0, static_cast<size_t>(file.stamp().size), &bytes).ok);
      bytes_of[fichero] = bytes;
      if (during) during(fichero);
      UploadRecord r;
      r.fichero = fichero;
      r.origen = Origin::automatic;
      auto it = estado_of.find(fichero);
      r.estado = it == estado_of.end() ? Outcome::uploaded : it->second;
      return r;
    };
  }
};

// Each test gets a fresh data folder apart from the watched one, so the lock file and the failure
// log never turn up among the files to send.
class Scan : public ::testing::Test {
 protected:
  Scan() {
    Settings s = default_settings();
    s.carpeta = w.path().string();
    s.api_key = "clave";
    state = make_app_state(data.path(), s);
  }
  // A scan reads the settings anew after taking its locks, so a change made here applies from the
  // next scan on. The lock on the settings is released before any scan starts.
  void set(const std::function<void(Settings&)>& change) {
    std::lock_guard<std::mutex> lock(state->mu);
    change(state->ajustes);
  }
  void scan() { scan_folder_with(*state, service.uploader()); }
  bool exists(const fs::path& rel) { return fs::exists(w / rel); }

  TempDir data;
  TempDir w;
  // Declared after both folders, so it is destroyed before they are removed.
  std::shared_ptr<AppState> state;
  FakeService service;
};

TEST_F(Scan, FilesGoWhereTheirOutcomeSaysMirroringSubfolders) {
  write_old(w / "sub" / "deeper" / "x.csv", "datos x");
  write_old(w / "r.csv");
  write_old(w / "n.csv");
  write_old(w / "otro.pdf");
  service.estado_of = {{"r.csv", Outcome::rejected}, {"n.csv", Outcome::network_error}};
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

  // No answer: tried again by every later scan; the filed ones are not.
  scan();
  scan();
  EXPECT_EQ(std::count(service.sent.begin(), service.sent.end(), "n.csv"), 3);
  // Three sends of n.csv, plus one each of x.csv and r.csv from the first scan.
  EXPECT_EQ(service.sent.size(), 5u);
  EXPECT_TRUE(exists("n.csv"));
}

// The page reads "Subiendo N de M…" from this count: N is the place of the
// file in flight in the scan's list, skipped files included.
TEST_F(Scan, TellsWhichFileOfTheListTravelsUntilTheScanEnds) {
  write_old(w / "a.csv");
  write_old(w / "b.csv");
  write_test_file(w / "c.csv", "still being written");  // skipped, yet counted
  write_old(w / "d.csv");
  std::vector<ScanCount> seen;  // in the order sent
  service.during = [&](const std::string& fichero) {
    std::optional<ScanCount> scan = progress_view(state->progreso).scan;
    // A failed ASSERT leaves only this hook, not the test. It still guards the line below, which
    // reads the optional.
    ASSERT_TRUE(scan) << fichero;
    seen.push_back(*scan);
  };
  scan();
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].total, 4u);
    // c.csv may stand anywhere in the listing, so the numbers can be 1, 2, 4 or 2, 3, 4 and so on.
    // They must rise and stay between i + 1 and 4, while the total keeps counting the skipped
    // file.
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

TEST_F(Scan, AFileJustWrittenWaitsForALaterScanButCountsAsPending) {
  write_test_file(w / "fresh.csv", "half");  // modified just now
  write_test_file(w / "future.csv", "x");
  fs::last_write_time(w / "future.csv", fs::file_time_type::clock::now() + std::chrono::hours(1));
  write_old(w / "old.csv");
  // The count does not look at a file's age, so all three are pending. The scan then holds back
  // only fresh.csv: a time later than the clock is treated as old, which lets future.csv go.
  EXPECT_EQ(count_pending(copy_settings(*state)), 3u);
  scan();
  std::sort(service.sent.begin(), service.sent.end());
  EXPECT_EQ(service.sent, (std::vector<std::string>{"future.csv", "old.csv"}));
  EXPECT_TRUE(exists("fresh.csv"));
  EXPECT_EQ(count_pending(copy_settings(*state)), 1u);

  // Three seconds is the least whole number that passes. Times are cut to seconds: with the clock
  // at 100.9, a file from 97.9 counts as 97, below 100 - 2, and goes, while one from 98.9 counts
  // as 98 and is held.
  fs::last_write_time(w / "fresh.csv", fs::file_time_type::clock::now() - std::chrono::seconds(3));
  scan();
  EXPECT_EQ(service.sent.back(), "fresh.csv");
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
  // The file grows from 5 to 14 bytes after its content was read, so its stamp no longer equals
  // the one taken at opening and the scan does not move it.
  service.during = [&](const std::string&) { write_test_file(w / "a.csv", "first and more"); };
  scan();
  EXPECT_TRUE(exists("a.csv")) << "the added bytes were never sent";
  EXPECT_FALSE(exists("uploaded/a.csv"));

  service.during = nullptr;
  // Without the older time the next scan would hold the file back as just written.
  fs::last_write_time(w / "a.csv", fs::file_time_type::clock::now() - std::chrono::seconds(5));
  scan();
  EXPECT_EQ(service.bytes_of["a.csv"], "first and more");
  EXPECT_TRUE(exists("uploaded/a.csv"));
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

TEST_F(Scan, AFailedMoveLeavesTheFileForTheNextScan) {
  write_old(w / "sub" / "a.csv", "nuevo");
  // A folder where the file should go: neither rename nor copy can replace it.
  write_old(w / "uploaded" / "sub" / "a.csv" / "blocker");
  scan();
  EXPECT_EQ(read_test_file(w / "sub" / "a.csv"), "nuevo");

  fs::remove_all(w / "uploaded" / "sub" / "a.csv");
  scan();
  // One send by the scan whose move failed and one by the next: a failed move costs a repeated
  // upload, not the file.
  EXPECT_EQ(service.sent.size(), 2u);
  EXPECT_FALSE(exists("sub/a.csv"));
  EXPECT_EQ(read_test_file(w / "uploaded" / "sub" / "a.csv"), "nuevo");
}

TEST_F(Scan, AFileThatCannotBeMovedIsWrittenDown) {
  write_old(w / "a.csv");
  // The walk passes over this file by its name, as it would the folder. It then stands in the way
  // when the target folder is needed for the move.
  write_old(w / "uploaded", "a file where the folder should be");
  scan();
  EXPECT_TRUE(exists("a.csv"));
  EXPECT_THAT(read_test_file(failure_log_path(data.path())),
              testing::HasSubstr("Z no se pudo mover a.csv: "));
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

TEST_F(Scan, AMoveCutShortByAFullDiskKeepsTheEarlierFileAndSendsTheFileAgain) {
  // Where no disk can be filled, say so before anything is made.
  std::string why_not;
  const std::function<int()> nothing = [] { return 0; };
  // A trial run that does nothing shows whether the limit can be set here at all, and fills in the
  // reason if it cannot.
  if (!run_with_file_size_limit(0, nothing, &why_not)) GTEST_SKIP() << why_not;
  std::optional<fs::path> other = second_volume();
  if (!other) GTEST_SKIP() << "no second file system (/dev/shm)";
  // "uploaded" on another file system, through a link, so that the move is
  // a copy; a file of the same name was filed there before.
  const fs::path elsewhere = *other / ("brivola-uploaded-" + w.path().filename().string());
  // This folder lies outside the temporary ones, so it needs its own removal, which also happens
  // when the test skips or fails part way. The error code keeps the destructor from throwing.
  struct RemoveAll {
    fs::path folder;
    ~RemoveAll() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } cleanup{elsewhere};
  write_old(elsewhere / "big.csv", "archivado antes");
  std::error_code ec;
  fs::create_directory_symlink(elsewhere, w / "uploaded", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  const std::string big(200000, 'b');
  write_old(w / "big.csv", big);

  // The disk fills up after 64 KiB of the copy.
  std::optional<int> sent = run_with_file_size_limit(
      65536,
      [&] {
        // The count is handed back as the result because what the scan adds to service.sent in
        // here is not seen outside: the check after the second scan finds a single send.
        scan();
        return static_cast<int>(service.sent.size());
      },
      &why_not);
  ASSERT_TRUE(sent) << why_not;
  EXPECT_EQ(*sent, 1);
  // Compared inside EXPECT_TRUE so that a failure does not print 200000 characters.
  EXPECT_TRUE(read_test_file(w / "big.csv") == big) << "the file stays for the next scan";
  const std::string filed = read_test_file(elsewhere / "big.csv");
  EXPECT_TRUE(filed == "archivado antes") << "the earlier file holds " << filed.size() << " bytes";
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1)
      << "no temporary file is left";

  // With room again, the next scan sends it again and files it.
  scan();
  EXPECT_EQ(service.sent, (std::vector<std::string>{"big.csv"}));
  EXPECT_TRUE(read_test_file(elsewhere / "big.csv") == big);
  EXPECT_FALSE(exists("big.csv"));
}

TEST_F(Scan, ASecondFileOfTheSameNameReplacesTheFirst) {
  write_old(w / "a.csv", "primero");
  service.estado_of["a.csv"] = Outcome::rejected;
  scan();
  write_old(w / "a.csv", "segundo");
  service.estado_of.clear();
  scan();
  write_old(w / "a.csv", "tercero");
  scan();
  // Accepted and rejected files go to separate trees, so "tercero" replaces "segundo" while
  // "primero" stays under "rechazados".
  EXPECT_EQ(read_test_file(w / "uploaded" / "a.csv"), "tercero");
  EXPECT_EQ(read_test_file(w / "uploaded" / "rechazados" / "a.csv"), "primero");
  EXPECT_FALSE(exists("a.csv"));
}

TEST_F(Scan, NothingIsEverLost) {
  // Every outcome, a move that fails, and files in every place to start with.
  const char* names[] = {"s1.csv", "s2.csv", "r1.csv", "n1.csv", "blocked.csv"};
  for (const char* n : names) write_old(w / "sub" / n, n);
  write_old(w / "uploaded" / "sub" / "s2.csv", "older s2");
  write_old(w / "uploaded" / "rechazados" / "sub" / "r9.csv", "r9");
  write_old(w / "uploaded" / "sub" / "blocked.csv" / "x");
  service.estado_of = {{"r1.csv", Outcome::rejected}, {"n1.csv", Outcome::network_error}};

  for (int round = 0; round < 3; ++round) {
    scan();
    for (const char* n : names) {
      fs::path q = fs::path("sub") / n;
      // The sum counts the places that hold the file. Under "uploaded" only regular files count,
      // because blocked.csv is a folder there and would otherwise make two. The older s2.csv is
      // replaced by the first scan, which leaves one.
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
  service.estado_of["a.csv"] = Outcome::network_error;  // stays, so each pass sends it
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> calls{0};
  // FakeService writes to plain containers without a lock, so this test with two threads has its
  // own uploader that counts in atomics. The pause leaves time for an overlap to show.
  Uploader slow = [&](const std::string& fichero,
                      const platform::RangeFile&) -> std::optional<UploadRecord> {
    int now = ++running;
    most = std::max(most.load(), now);
    ++calls;
    platform::sleep_ms(100);
    --running;
    UploadRecord r;
    r.fichero = fichero;
    r.estado = Outcome::network_error;
    return r;
  };
  std::thread t1([&] { scan_folder_with(*state, slow); });
  std::thread t2([&] { scan_folder_with(*state, slow); });
  t1.join();
  t2.join();
  // The file stays after each pass, so two calls mean that the scan that waited listed the folder
  // again and did not give up.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(most.load(), 1);
}

TEST(ScanFolder, SendsToTheServiceAndFilesEachAnswer) {
  for (TestTls tls : {TestTls::none, TestTls::trusted}) {
    SCOPED_TRACE(tls == TestTls::none ? "http" : "https");
    TestService service(tls);
    service.script([](const TestRequest& req) {
      TestReply reply;
      reply.status = 201;
      reply.body = R"({"status":"ok"})";
      // The answer depends on the file name in the request body, since the order of the two
      // requests is not fixed. The 422 is what sends malo.csv to "rechazados".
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

    // scan_folder would use the client settings of the state. Passing the uploader by hand lets
    // the test add its own root for the https round.
    scan_folder_with(*state, [&](const std::string& fichero, const platform::RangeFile& file) {
      return upload_open_file(*state, fichero, Origin::automatic, file, options);
    });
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

}  // namespace
