/*
 * Checks the settings record from its defaults and JSON text up to saves and reloads shared by
 * several copies of the program. The first tests work on text alone; the later ones give each case
 * a temporary data folder and build an AppState on it, which plays one running copy. There
 * copy_settings() gives the record in memory, while current_settings() also picks up a file saved
 * by another writer. Expected records start from default_settings(), which depends on
 * MARBO_API_URL, so a test that needs a known address sets the variable before it builds them.
 */
#include "core/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "base/text.h"
#include "core/app_state.h"
#include "history/failure_log.h"
#include "platform/platform.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"

// Readable failures: the record as its file text.
void PrintTo(const Settings& s, std::ostream* os) { *os << settings_text(s); }

namespace {

// Sets MARBO_API_URL for one test and puts the old value back.
struct ScopedEnv {
  // The initialiser saves the old value before the body overwrites it. Null and "" both set empty
  // text.
  explicit ScopedEnv(const char* value) : old_(platform::get_env("MARBO_API_URL")) {
    test_set_env("MARBO_API_URL", value ? value : "");
  }
  // A variable that was not set before comes back as empty text, not as a missing one.
  ~ScopedEnv() { test_set_env("MARBO_API_URL", old_.value_or("")); }
  std::optional<std::string> old_;
};

TEST(DefaultApiUrl, TrimsBlanksAndTrailingSlashes) {
  struct Case {
    const char* env;
    std::string want;
  } cases[] = {
      {nullptr, BRIVOLA_SERVICE_URL},
      {"", BRIVOLA_SERVICE_URL},
      {"   \t", BRIVOLA_SERVICE_URL},
      {"  https://h.test/portal//  ", "https://h.test/portal"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"///", ""},
      {"\xC2\xA0https://h.test/\xE2\x80\x83", "https://h.test"},  // Unicode blanks
      {"http://h.test/a/ /", "http://h.test/a/ "},
      {"\xff", BRIVOLA_SERVICE_URL},  // not valid text
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.env);
    // Reads the variable back to learn whether the environment kept the invalid bytes. Where it
    // did not, the row would test some other value.
    if (c.env && !is_valid_utf8(c.env) && platform::get_env("MARBO_API_URL") != c.env) {
      continue;  // this OS's environment holds only valid text (Windows)
    }
    EXPECT_EQ(default_api_url(), c.want) << (c.env ? c.env : "(unset)");
  }
}

// Builds an expected record from the defaults of the moment, so a row names only the fields its
// text changes. It reads MARBO_API_URL at each call.
Settings with(std::function<void(Settings&)> change) {
  Settings s = default_settings();
  change(s);
  return s;
}

TEST(ParseSettings, ValidTexts) {
  // Must stand before the table: the rows call default_settings() as they are built, and
  // parse_settings() has to see the same address later.
  ScopedEnv env("http://env.test");
  struct Case {
    std::string text;
    Settings want;
  } cases[] = {
      {"{}", default_settings()},
      {R"({"api_key":"k"})", with([](Settings& s) { s.api_key = "k"; })},
      {R"( {"api_url":"x/","carpeta":"C:\\Marbo","intervalo_seg":0,"extensiones":"","vigilar_auto":false} )",
       with([](Settings& s) {
         // A given address is kept as written; the trimming of default_api_url() does not reach
         // it, so the slash stays.
         s.api_url = "x/";
         s.carpeta = "C:\\Marbo";
         s.intervalo_seg = 0;
         s.extensiones = "";
         s.vigilar_auto = false;
       })},
      {R"({"intervalo_seg":-0})", with([](Settings& s) { s.intervalo_seg = 0; })},
      {R"({"intervalo_seg":18446744073709551615})",
       with([](Settings& s) { s.intervalo_seg = 18446744073709551615ull; })},
      {R"({"intervalo_seg":100000,"otro":[1,{"a":null}]})",
       with([](Settings& s) { s.intervalo_seg = 100000; })},
      {R"({"api_key":" k "})", with([](Settings& s) { s.api_key = " k "; })},
      {"[]", default_settings()},
      {R"(["u","k"])", with([](Settings& s) {
         // The array form fills fields by position, and those past its end keep their defaults:
         // two values set only api_url and api_key.
         s.api_url = "u";
         s.api_key = "k";
       })},
      {R"(["u","k","c",7,"csv",false])", with([](Settings& s) {
         s.api_url = "u";
         s.api_key = "k";
         s.carpeta = "c";
         s.intervalo_seg = 7;
         s.extensiones = "csv";
         s.vigilar_auto = false;
       })},
  };
  for (const Case& c : cases) {
    std::optional<Settings> got = parse_settings(c.text);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// One fault anywhere refuses the whole text. 18446744073709551616 is one more than a uint64_t
// holds; 1e2 is refused although its value is whole; a repeated key is refused even when the key
// is unknown; seven array values are one too many. The 100000 nested brackets must be refused
// without exhausting the stack.
TEST(ParseSettings, InvalidTextsGiveNothing) {
  const std::string bad[] = {
      "",
      "\xEF\xBB\xBF{}",
      R"({"intervalo_seg":-5})",
      R"({"intervalo_seg":10.5})",
      R"({"intervalo_seg":"30"})",
      R"({"intervalo_seg":1e2})",
      R"({"intervalo_seg":18446744073709551616})",
      R"({"api_key":null})",
      R"({"vigilar_auto":1})",
      R"({"api_key":"a","api_key":"b"})",
      R"({"otro":1,"otro":2})",
      R"({} x)",
      R"("texto")",
      R"(["u","k","c",7,"csv",false,"séptimo"])",
      R"(["u",5])",
      "{\"api_key\":\"\xff\"}",
      std::string(100000, '[') + std::string(100000, ']'),
  };
  for (const std::string& t : bad) EXPECT_FALSE(parse_settings(t)) << t.substr(0, 60);
}

TEST(SettingsText, EightLinesInFieldOrder) {
  Settings s;
  s.api_url = "https://h.test/portal";
  s.api_key = "k\"\\\n\x01/é";
  s.carpeta = "C:\\Marbo";
  s.intervalo_seg = 30;
  s.extensiones = "csv";
  s.vigilar_auto = true;
  EXPECT_EQ(settings_text(s),
            "{\n"
            "  \"api_url\": \"https://h.test/portal\",\n"
            "  \"api_key\": \"k\\\"\\\\\\n\\u0001/é\",\n"
            "  \"carpeta\": \"C:\\\\Marbo\",\n"
            "  \"intervalo_seg\": 30,\n"
            "  \"extensiones\": \"csv\",\n"
            "  \"vigilar_auto\": true\n"
            "}");
}

TEST(SettingsText, ReadsBackToTheSameRecord) {
  Settings s;
  s.api_url = "u";
  // The length is given because the text starts with a NUL, which would otherwise end it at once.
  // The seven bytes are five single ones and the two of ñ in UTF-8.
  s.api_key = std::string("\x00\x1f\x7f\"\\ñ", 7);
  s.carpeta = "/tmp/a b";
  s.intervalo_seg = 18446744073709551615ull;
  s.extensiones = "";
  s.vigilar_auto = false;
  // An empty result compares unequal to any record, so a refused text fails here too.
  EXPECT_EQ(parse_settings(settings_text(s)), s);
}

TEST(LoadSettings, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  EXPECT_EQ(load_settings(dir.path()), default_settings());
  EXPECT_FALSE(std::filesystem::exists(settings_path(dir.path())));
}

TEST(LoadSettings, BadFilesGiveDefaultsAndStayUntouched) {
  std::string garbage(10 * 1024 * 1024, '\0');
  // Since 251 is prime, the bytes run through all values from 0 to 250 before repeating. The
  // second is 138 (0x8A), a continuation byte with no lead byte, so this text is not valid UTF-8.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919) % 251);
  // Valid text, so that the JSON reader itself has to refuse it.
  const char kJsonish[] = "{}[]\":,0123456789.-eE \ntruefalsnul\\a";
  std::string valid_garbage(10 * 1024 * 1024, ' ');
  for (size_t i = 0; i < valid_garbage.size(); ++i) {
    // The -1 leaves out the closing NUL, so 36 characters are in play. The text begins "{a", since
    // 7919 % 36 is 35, the index of the last character; i / 13 shifts the pattern every 13 places
    // so that it does not simply cycle.
    valid_garbage[i] = kJsonish[(i * 7919 + i / 13) % (sizeof kJsonish - 1)];
  }
  const std::string files[] = {
      "\xEF\xBB\xBF{\"api_key\":\"k\"}",
      R"({"api_key":"k","api_key":"k"})",
      R"({"api_key":"k","intervalo_seg":-5})",
      R"({"api_key":"k","intervalo_seg":10.5})",
      R"({"api_key":"k","intervalo_seg":"30"})",
      garbage,
      std::string(100000, '[') + std::string(100000, ']'),
      "{\"api_key\":\"k\"}\xff",
      valid_garbage,
  };
  for (const std::string& f : files) {
    TempDir dir;
    write_test_file(settings_path(dir.path()), f);
    EXPECT_EQ(load_settings(dir.path()), default_settings()) << f.substr(0, 40);
    // Loading must not repair or replace a bad file: its bytes stay for the user to mend.
    EXPECT_EQ(read_test_file(settings_path(dir.path())), f);
  }
}

TEST(LoadSettings, PartialFileKeepsItsValues) {
  TempDir dir;
  write_test_file(settings_path(dir.path()), R"({"api_key":"k","api_url":"http://otro"})");
  Settings s = load_settings(dir.path());
  EXPECT_EQ(s.api_key, "k");
  EXPECT_EQ(s.api_url, "http://otro");
  EXPECT_EQ(s.intervalo_seg, 30u);
}

TEST(SaveSettings, ReplacesUrlWritesFileOwnerOnlyAndReadsBack) {
  // Has blanks and a trailing slash, so the address expected below also shows that saving uses the
  // trimmed form.
  ScopedEnv env(" http://env.test/ ");
  TempDir dir;
  auto state = make_app_state(dir.path(), default_settings());
  Settings s = default_settings();
  s.api_url = "http://desde-la-pagina";
  s.api_key = "secreta";
  s.vigilar_auto = false;
  // Set against vigilar_auto = false, so that a save which applied that setting to the running
  // watch would be noticed.
  state->vigilando = true;
  EXPECT_TRUE(save_settings(*state, s).ok);

  Settings want = s;
  // The address sent by the page is dropped for the one of default_api_url(), in memory and in the
  // file alike.
  want.api_url = "http://env.test";
  EXPECT_EQ(copy_settings(*state), want);
  EXPECT_EQ(load_settings(dir.path()), want);
  EXPECT_TRUE(state->vigilando) << "saving never switches watching";
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Saves twice because creating the file and replacing an existing one could each leave different
// permissions.
TEST(SaveSettings, TheFileIsForItsOwnerAlone) {
  if (std::optional<std::string> wine = wine_version()) {
    GTEST_SKIP() << "Wine " << *wine << " keeps no DACL of a file's own: it derives one from "
                 << "the Unix mode";
  }
  TempDir dir;
  auto state = make_app_state(dir.path(), default_settings());
  EXPECT_TRUE(save_settings(*state, default_settings()).ok);
  EXPECT_TRUE(owner_only_file(settings_path(dir.path()))) << "first save";
  EXPECT_TRUE(save_settings(*state, default_settings()).ok);
  EXPECT_TRUE(owner_only_file(settings_path(dir.path()))) << "a save over an older file";
}

TEST(SaveSettings, UnwritableFolderKeepsTheRecordInMemory) {
  TempDir dir;
  // The data folder itself does not exist, so there is nowhere to put the file, yet the new record
  // must still be in effect.
  auto state = make_app_state(dir / "no-existe", default_settings());
  Settings s = default_settings();
  s.api_key = "k";
  EXPECT_FALSE(save_settings(*state, s).ok) << "told";
  EXPECT_EQ(copy_settings(*state).api_key, "k");
}

TEST(SaveSettings, AFileThatCannotBeWrittenIsWrittenDown) {
  TempDir dir;
  std::filesystem::create_directory(settings_path(dir.path()));  // a folder in its place
  auto state = make_app_state(dir.path(), default_settings());
  Settings s = default_settings();
  // A distinctive key, so that the search of the log below cannot match other text by chance.
  s.api_key = "clave-que-no-se-anota";
  EXPECT_FALSE(save_settings(*state, s).ok);
  EXPECT_EQ(copy_settings(*state).api_key, s.api_key);
  const std::string log = read_test_file(failure_log_path(dir.path()));
  EXPECT_THAT(log, testing::HasSubstr("Z no se pudo guardar settings.json: "));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr(s.api_key)));
}

TEST(SaveSettings, ConcurrentSavesLeaveTheFileEqualToMemory) {
  TempDir dir;
  auto state = make_app_state(dir.path(), default_settings());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Takes t by value, since the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Settings s = default_settings();
        s.api_key = "clave-" + std::to_string(t) + "-" + std::to_string(i);
        // Gives each thread its own length, from 0 to 7000 characters, so that pieces of two saves
        // mixed in one file would show.
        s.carpeta = std::string(static_cast<size_t>(1000 * t), 'x');
        EXPECT_TRUE(save_settings(*state, s).ok);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // Holds only if the swap in memory and the write are one step. Otherwise two saves could swap in
  // the order A, B and write in the order B, A, leaving B in memory and A in the file.
  EXPECT_EQ(load_settings(dir.path()), copy_settings(*state));
}

TEST(SaveSettings, AKillDuringASaveLeavesTheOldOrTheNewFile) {
  // See test_main.cc for the part the test program plays here.
  TempDir dir;
  const std::string program = platform::path_text(test_program_path());
  const std::map<std::string, std::string> env = {
      {"BRIVOLA_SAVE_SETTINGS", platform::path_text(dir.path())}};
  Settings first = default_settings();
  first.api_key = "uno";
  // Puts a whole file in place before the first round, so that a missing one can only come from a
  // killed save.
  EXPECT_TRUE(save_settings(*make_app_state(dir.path(), default_settings()), first).ok);
  // A fixed seed repeats the same delays from run to run with the same library.
  std::mt19937 random(42);
  for (int round = 0; round < 12; ++round) {
    Child saver;
    ASSERT_TRUE(child_start(saver, program, {}, env));
    platform::sleep_ms(std::uniform_int_distribution<int>(150, 400)(random));
    child_kill(saver);
    const std::string text = read_test_file(settings_path(dir.path()));
    // A cut file does not parse, as its closing brace is gone, so parsing is the test for a whole
    // one.
    std::optional<Settings> s = parse_settings(text);
    ASSERT_TRUE(s) << "round " << round << ": "
                   << (std::filesystem::exists(settings_path(dir.path())) ? "cut or mixed: "
                                                                          : "gone")
                   << text.substr(0, 80);
    EXPECT_TRUE(s->api_key == "uno" || s->api_key == "dos") << s->api_key;
  }
}

// Two copies of the program on one data folder: each AppState is one copy.
TEST(ReloadSettings, EachCopyActsOnTheLastSavedSettings) {
  TempDir dir;
  auto one = make_app_state(dir.path(), load_settings(dir.path()));
  auto two = make_app_state(dir.path(), load_settings(dir.path()));
  Settings first = default_settings();
  first.api_key = "clave-de-uno";
  first.carpeta = "/datos/uno";
  EXPECT_TRUE(save_settings(*one, first).ok);
  EXPECT_EQ(current_settings(*two), first);

  Settings second = first;
  second.api_key = "clave-de-dos";
  second.intervalo_seg = 120;
  EXPECT_TRUE(save_settings(*two, second).ok);
  EXPECT_EQ(current_settings(*one), second);
  EXPECT_EQ(current_settings(*two), second);

  // Both save, one just after the other: both end on the later one, the
  // one that saved first included.
  Settings third = second;
  third.api_key = "clave-3";
  Settings fourth = second;
  fourth.api_key = "clave-4";
  EXPECT_TRUE(save_settings(*one, third).ok);
  EXPECT_TRUE(save_settings(*two, fourth).ok);
  // The first copy wrote the file itself, but a successful save forgets what was seen of it, so
  // this look reads the file again and finds the later record.
  EXPECT_EQ(current_settings(*one), fourth);
  EXPECT_EQ(current_settings(*two), fourth);
}

TEST(ReloadSettings, WhatAnotherWriterLeavesAndWhatACopyThenUses) {
  Settings mine = default_settings();
  mine.api_key = "aaaa";
  Settings theirs = mine;
  theirs.api_key = "bbbb";  // the same size: only the file's identity tells
  struct Case {
    const char* what;
    std::optional<std::string> text;  // nothing: the file is removed
    Settings expected;
  } cases[] = {
      {"another save", settings_text(theirs), theirs},
      {"not JSON", std::string("{\"api_key\": \"bb"), mine},
      {"not UTF-8", std::string("{\"api_key\": \"\xff\"}"), mine},
      {"removed", std::nullopt, mine},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto copy = make_app_state(dir.path(), default_settings());
    EXPECT_TRUE(save_settings(*copy, mine).ok);
    // This look also notes the file's attributes as seen. Without it the next look would read the
    // file in any case, and the change below would not be what triggers it.
    EXPECT_EQ(current_settings(*copy), mine) << c.what;
    const platform::path file = settings_path(dir.path());
    if (c.text) {
      // Writes past the AppState, as another process would, so the copy can learn of it only from
      // the file.
      ASSERT_TRUE(platform::replace_file(file, *c.text, true).ok);
    } else {
      ASSERT_TRUE(platform::remove_file(file).ok);
    }
    EXPECT_EQ(current_settings(*copy), c.expected) << c.what;
  }
}

TEST(ReloadSettings, ASaveThatCannotBeWrittenStaysInEffect) {
  TempDir dir;
  Settings old = default_settings();
  old.api_key = "vieja";
  // The old record differs in its key, so reading it back over the new one could not go unnoticed.
  write_test_file(settings_path(dir.path()), settings_text(old));
  Settings mine = old;
  mine.api_key = "nueva";
  mine.carpeta = std::string(100000, 'x');  // more than the disk has room for
  std::string why_not;
  std::optional<int> kept = run_with_file_size_limit(
      65536,
      [&] {
        auto copy = make_app_state(dir.path(), load_settings(dir.path()));
        EXPECT_TRUE(save_settings(*copy, mine).ok);
        return current_settings(*copy) == mine ? 0 : 1;
      },
      &why_not);
  // No result means the limit could not be applied here, which says nothing about the settings.
  if (!kept) GTEST_SKIP() << why_not;
  EXPECT_EQ(*kept, 0) << "the old file was read back over the record just saved";
  EXPECT_EQ(load_settings(dir.path()), old);
}

TEST(ReloadSettings, AnUnchangedFileIsNotReadAgain) {
  TempDir dir;
  Settings mine = default_settings();
  mine.api_key = "aaaa";
  auto copy = make_app_state(dir.path(), default_settings());
  EXPECT_TRUE(save_settings(*copy, mine).ok);
  // A time in whole seconds, which every file system keeps exactly.
  const std::filesystem::path file = settings_path(dir.path());
  const auto then = std::chrono::time_point_cast<std::chrono::seconds>(
      std::filesystem::last_write_time(file) - std::chrono::hours(1));
  std::filesystem::last_write_time(file, then);
  // The changed time makes this look read the file once more and note the attributes that the
  // rewrite below then reproduces.
  ASSERT_EQ(current_settings(*copy), mine);
  // Rewritten in place to the same size and given the same time: its
  // attributes are those already seen, so the copy does not read it.
  Settings other = mine;
  other.api_key = "bbbb";
  {
    // Opening for both reading and writing keeps the file and does not truncate it, so its
    // identity stays. Both keys have four letters, so its size stays too.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f << settings_text(other);
  }
  // Comes after the block has closed the stream, because a later flush would set a new time.
  std::filesystem::last_write_time(file, then);
  EXPECT_EQ(current_settings(*copy), mine);
}

}  // namespace
