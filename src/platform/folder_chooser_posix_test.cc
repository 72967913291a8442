// The folder chooser on Linux against stand-ins: the desktop portal on a
// session bus of the test's own (python3-dbusmock with the FileChooser of
// test_portal_posix.py), and zenity and kdialog as scripts at places of the
// test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/folder_chooser.h"
#include "platform/test_bus_posix.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"

namespace fs = std::filesystem;

namespace {

class FolderChooser : public ::testing::Test {
 protected:
  // The portal on the test's bus, answering `respuesta` with `uri`.
  void start_portal(int respuesta, const std::string& uri) {
    ASSERT_TRUE(start_test_bus(bus, dir.path()));
    const std::string parameters = R"({"respuesta": )" + std::to_string(respuesta) +
                                   R"(, "uri": ")" + uri + R"(", "registro": ")" +
                                   (dir / "registro").string() + R"("})";
    ASSERT_TRUE(start_bus_mock(
        bus, portal, "org.freedesktop.portal.Desktop",
        {"-t", BRIVOLA_SOURCE_DIR "/src/platform/test_portal_posix.py", "-p", parameters}));
    choosers.bus_address = bus.address;
  }
  // A stand-in chooser program that records its arguments and ends with
  // `status`, printing `out`.
  fs::path stand_in(const std::string& name, int status, const std::string& out) {
    const fs::path program = dir / name;
    write_test_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "args").string() +
                                 "'\nprintf '%s' '" + out + "'\nexit " + std::to_string(status) +
                                 "\n");
    fs::permissions(program, fs::perms(0755));
    return program;
  }

  TempDir dir;
  TestBus bus;
  Child portal;
  // No portal unless one is started: a bus address where none listens.
  platform::FolderChoosers choosers{.bus_address = "unix:path=" + (dir / "nadie").string()};
};

TEST_F(FolderChooser, ThePortalGivesTheFolderChosenStartingAtTheFieldsFolder) {
  const fs::path chosen = dir / "elegida con espacio";
  fs::create_directories(chosen);
  start_portal(0, "file://" + dir.path().string() + "/elegida%20con%20espacio");
  EXPECT_TRUE(platform::folder_chooser_available(choosers));
  std::optional<fs::path> got;
  const platform::Status s = platform::choose_folder(choosers, "Elegir", dir.path(), &got);
  ASSERT_TRUE(s.ok) << s.message;
  EXPECT_EQ(got, chosen);
  EXPECT_EQ(read_test_file(dir / "registro"), "Elegir|True|" + dir.path().string() + "\n");
}

TEST_F(FolderChooser, APortalCancelGivesNoFolderAndNoError) {
  start_portal(1, "file:///");
  std::optional<fs::path> got = fs::path("antes");
  const platform::Status s = platform::choose_folder(choosers, "Elegir", dir / "no-existe", &got);
  EXPECT_TRUE(s.ok) << s.message;
  EXPECT_EQ(got, std::nullopt);
  // A start that is no folder is not passed on.
  EXPECT_EQ(read_test_file(dir / "registro"), "Elegir|True|\n");
}

TEST_F(FolderChooser, WithoutAPortalZenityOrKdialogIsRunFromItsPlace) {
  struct Case {
    const char* name;
    int status;
    std::string out;
    std::optional<fs::path> chosen;
    std::string args;
  } cases[] = {
      {"zenity", 0, "/srv/elegida\n", fs::path("/srv/elegida"),
       "--file-selection\n--directory\n--title=Elegir\n--filename=" + dir.path().string() + "/\n"},
      {"zenity", 1, "", std::nullopt,
       "--file-selection\n--directory\n--title=Elegir\n--filename=" + dir.path().string() + "/\n"},
      {"kdialog", 0, "/srv/otra\n", fs::path("/srv/otra"),
       "--title\nElegir\n--getexistingdirectory\n" + dir.path().string() + "\n"},
  };
  for (const Case& c : cases) {
    platform::FolderChoosers here = choosers;
    (std::string(c.name) == "zenity" ? here.zenity : here.kdialog) =
        stand_in(c.name, c.status, c.out);
    EXPECT_TRUE(platform::folder_chooser_available(here)) << c.name;
    std::optional<fs::path> got;
    const platform::Status s = platform::choose_folder(here, "Elegir", dir.path(), &got);
    EXPECT_TRUE(s.ok) << c.name << ": " << s.message;
    EXPECT_EQ(got, c.chosen) << c.name;
    EXPECT_EQ(read_test_file(dir / "args"), c.args) << c.name;
  }
}

TEST_F(FolderChooser, NoneIsAvailableWithoutPortalOrRunnableProgram) {
  platform::FolderChoosers none = choosers;
  EXPECT_FALSE(platform::folder_chooser_available(none));
  none.zenity = dir / "no-existe";
  none.kdialog = stand_in("kdialog", 0, "/x");
  fs::permissions(none.kdialog, fs::perms(0644));
  // As root, access() grants X_OK to a file that no one may run only when
  // some execute bit is set: none is, so this holds for root too.
  EXPECT_FALSE(platform::folder_chooser_available(none));
  std::optional<fs::path> got;
  const platform::Status s = platform::choose_folder(none, "Elegir", dir.path(), &got);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(got, std::nullopt);
  // A chooser program that fails is an error, not a cancel.
  none.zenity = stand_in("zenity", 5, "");
  EXPECT_FALSE(platform::choose_folder(none, "Elegir", dir.path(), &got).ok);
}

TEST_F(FolderChooser, TheExampleFolderIsUnderTheHomeFolder) {
  const std::optional<std::string> home = platform::get_env("HOME");
  if (!home || home->empty() || home->front() != '/') GTEST_SKIP() << "needs HOME";
  EXPECT_EQ(platform::example_watched_folder(), (fs::path(*home) / "Marbo" / "salida").string());
}

}  // namespace
