// What only Windows shows of the platform layer: case-insensitive names,
// UTF-16 names, where browsers and the temporary folder are found, and
// the sharing of open files.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>

#include "platform/browser.h"
#include "platform/file_range.h"
#include "platform/platform.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"

namespace {

using platform::path;

TEST(PlatformWin32, EntryNamesIgnoreCaseAsTheFileSystemDoes) {
  EXPECT_TRUE(platform::same_entry_name(L"uploaded", L"UPLOADED"));
  EXPECT_TRUE(platform::same_entry_name(L"Rechazados", L"rechazados"));
  // Ñ/ñ (U+00D1/U+00F1) and Ú/ú (U+00DA/U+00FA) lie outside ASCII, so folding only A to Z would
  // fail here.
  EXPECT_TRUE(platform::same_entry_name(L"\u00d1AND\u00da", L"\u00f1and\u00fa"));
  EXPECT_FALSE(platform::same_entry_name(L"uploaded", L"uploaded2"));
}

TEST(PlatformWin32, NamesThatAreNotTextHaveNoFileNameText) {
  // U+D800 is the first half of a surrogate pair, and a full stop follows it instead of the second
  // half, so the name is not valid UTF-16 and has no exact UTF-8 form.
  const path lone_surrogate = std::wstring(L"a\xD800.csv");
  EXPECT_EQ(platform::file_name_text(lone_surrogate), std::nullopt);
  // path_text still gives something to show: the bytes EF BF BD are U+FFFD, the replacement
  // character, in place of the stray half. Such text no longer names the file.
  EXPECT_EQ(platform::path_text(lone_surrogate), "a\xEF\xBF\xBD.csv");
}

TEST(PlatformWin32, BrowsersAreEdgeThenChromeUnderEachProgramFolder) {
  struct Case {
    std::string x86, x64;
    std::vector<std::string> want;
  } cases[] = {
      {"C:\\PF86",
       "C:\\PF",
       {"C:\\PF86\\Microsoft\\Edge\\Application\\msedge.exe",
        "C:\\PF86\\Google\\Chrome\\Application\\chrome.exe",
        "C:\\PF\\Microsoft\\Edge\\Application\\msedge.exe",
        "C:\\PF\\Google\\Chrome\\Application\\chrome.exe"}},
      {"",
       "C:\\PF",
       {"C:\\PF\\Microsoft\\Edge\\Application\\msedge.exe",
        "C:\\PF\\Google\\Chrome\\Application\\chrome.exe"}},
      {"", "", {}},
  };
  // The environment belongs to the whole process, so both values are kept here and put back after
  // the loop.
  const std::optional<std::string> old86 = platform::get_env("ProgramFiles(x86)");
  const std::optional<std::string> old64 = platform::get_env("ProgramFiles");
  for (const Case& c : cases) {
    test_set_env("ProgramFiles(x86)", c.x86);
    test_set_env("ProgramFiles", c.x64);
    std::vector<std::string> got;
    for (const path& p : platform::browser_candidates()) got.push_back(platform::path_text(p));
    // EXPECT rather than ASSERT: a failed case must not leave the test before the variables are
    // restored.
    EXPECT_EQ(got, c.want) << c.x86 << " / " << c.x64;
  }
  test_set_env("ProgramFiles(x86)", old86.value_or(""));
  test_set_env("ProgramFiles", old64.value_or(""));
}

TEST(PlatformWin32, TheDefaultBrowserOpensThroughTheSystemsOwnCmd) {
  platform::Command c = platform::open_url_command("http://127.0.0.1:8765");
  // With a full path, start_process names the program to CreateProcessW itself; a bare name would
  // be left to the system's search.
  EXPECT_TRUE(c.program.is_absolute());
  EXPECT_TRUE(platform::same_entry_name(c.program.filename(), L"cmd.exe"));
  EXPECT_EQ(c.args, (std::vector<std::string>{"/C", "start", "", "http://127.0.0.1:8765"}));
}

TEST(PlatformWin32, TempDirIsGetTempPath2WhereTheSystemHasIt) {
  using GetTempPath2 = DWORD(WINAPI*)(DWORD, LPWSTR);
  // Looked up at run time, because a direct import would keep the whole test program from loading
  // on a system without the function.
  auto get = reinterpret_cast<GetTempPath2>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  if (!get) {
    GTEST_SKIP() << (wine_version() ? "Wine " + *wine_version() + " has" : "this Windows has")
                 << " no GetTempPath2W";
  }
  wchar_t buf[MAX_PATH + 2];
  // The result is the length without the terminating null, and 0 means failure.
  DWORD n = get(MAX_PATH + 1, buf);
  ASSERT_GT(n, 0u);
  // The system's path ends in a backslash; appending "" gives ours a trailing separator too, so
  // the two texts can be equal.
  EXPECT_EQ(platform::path_text(platform::temp_dir() / ""), platform::path_text(path(buf)));
}

// A program that reads our files (an editor, a virus scanner), sharing
// everything as we do.
HANDLE open_reader(const path& file) {
  // The caller checks for INVALID_HANDLE_VALUE and closes the handle.
  return ::CreateFileW(file.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

TEST(PlatformWin32, AnAppendPassesAReaderHoldingTheFile) {
  TempDir dir;
  write_test_file(dir / "h", "uno\n");
  HANDLE reader = open_reader(dir / "h");
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(platform::append_file(dir / "h", "dos\n").ok);
  ::CloseHandle(reader);
  EXPECT_EQ(read_test_file(dir / "h"), "uno\ndos\n");
}

// A save renames its file into place while it still holds it with delete
// access; a test that reads the file at that moment (the arguments of a
// stand-in browser) must get its content all the same.
TEST(PlatformWin32, TestsReadAFileThatAWriterMayStillDelete) {
  TempDir dir;
  write_test_file(dir / "h", "uno\n");
  // Windows refuses a later open that does not share the access already granted, so read_test_file
  // must share both writing and deleting to get in.
  HANDLE writer = ::CreateFileW((dir / "h").c_str(), GENERIC_WRITE | DELETE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(read_test_file(dir / "h"), "uno\n");
  ::CloseHandle(writer);
}

TEST(PlatformWin32, ASaveReplacesAFileThatAReaderHolds) {
  if (std::optional<std::string> wine = wine_version()) {
    GTEST_SKIP() << "Wine " << *wine << " cannot rename over a file that another handle holds "
                 << "open (no POSIX rename semantics)";
  }
  TempDir dir;
  write_test_file(dir / "h", "viejo\n");
  HANDLE reader = open_reader(dir / "h");
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(platform::replace_file(dir / "h", "nuevo\n", false).ok);
  char buf[16] = {};
  DWORD n = 0;
  // An open handle stays with the file, not with its name, so this first read returns the 6 bytes
  // of the old content.
  EXPECT_TRUE(::ReadFile(reader, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "viejo\n") << "the reader keeps the file it opened";
  ::CloseHandle(reader);
  // Opening by name again finds the new file.
  EXPECT_EQ(read_test_file(dir / "h"), "nuevo\n");
}

// While a no_writers RangeFile has the file, the system lets nobody open it
// for writing, so that it cannot change while it travels; full sharing keeps
// nobody out.
TEST(RangeFileWin32, NobodyOpensAFileForWritingWhileANoWritersRangeFileHasIt) {
  struct Case {
    platform::Sharing sharing;
    bool writer_gets_in;
  } cases[] = {
      {platform::Sharing::no_writers, false},
      {platform::Sharing::full, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer_gets_in ? "full" : "no_writers");
    TempDir dir;
    const path file = dir / "envio.csv";
    write_test_file(file, "contenido");
    std::optional<platform::RangeFile> ours(std::in_place, file, c.sharing);
    ASSERT_TRUE(ours->ok());
    FileWriter kept_out;
    EXPECT_EQ(kept_out.start(file, WriterKind::open), c.writer_gets_in)
        << kept_out.child().stderr_text;
    if (c.writer_gets_in) {
      EXPECT_TRUE(kept_out.finish());
    } else {
      EXPECT_EQ(kept_out.child().stderr_text,
                "sin escribir: open: error " + std::to_string(ERROR_SHARING_VIOLATION) + "\n");
    }
    ours.reset();
    FileWriter after;
    EXPECT_TRUE(after.start(file, WriterKind::open)) << "once ours is closed";
    EXPECT_TRUE(after.finish("+"));
    EXPECT_EQ(read_test_file(file), "contenido+");
  }
}

}  // namespace
