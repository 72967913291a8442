// The page's "Elegir…" against a stand-in zenity (no portal on the bus the
// state names): the chosen folder comes back, one chooser at a time, and
// the other requests are served meanwhile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "api/endpoints.h"
#include "core/app_state.h"
#include "platform/test_temp_dir.h"

namespace fs = std::filesystem;

namespace {

class FolderEndpoints : public ::testing::Test {
 protected:
  FolderEndpoints() {
    state = make_app_state(data.path(), default_settings());
    state->choosers = {.bus_address = "unix:path=" + (data / "nadie").string()};
  }
  json answer_of(const Response& r) {
    EXPECT_EQ(r.status, 200u);
    return json_parse(r.body).value_or(json());
  }
  // A zenity that says it has opened, then waits to be let go, and gives
  // `out` with `status`.
  void stand_in(int status, const std::string& out) {
    ASSERT_EQ(::mkfifo((data / "abierto").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((data / "suelta").c_str(), 0600), 0);
    const fs::path program = data / "zenity";
    write_test_file(program, "#!/bin/sh\necho > '" + (data / "abierto").string() + "'\nread x < '" +
                                 (data / "suelta").string() + "'\nprintf '" + out + "'\nexit " +
                                 std::to_string(status) + "\n");
    fs::permissions(program, fs::perms(0755));
    state->choosers.zenity = program;
  }
  // Waits until the stand-in is open (its write ends once we read).
  void wait_open() { std::ifstream(data / "abierto").get(); }
  void let_go() { std::ofstream(data / "suelta") << "\n"; }

  TempDir data;
  std::shared_ptr<AppState> state;
};

TEST_F(FolderEndpoints, TheChosenFolderComesBackAndASecondChooserIsRefusedMeanwhile) {
  stand_in(0, "/srv/elegida\\n");
  EXPECT_EQ(answer_of(get_elegir_carpeta(*state)), json({{"disponible", true}}));
  json first;
  std::thread chooser([&] { first = answer_of(post_elegir_carpeta(*state, "{}")); });
  wait_open();
  const json second = answer_of(post_elegir_carpeta(*state, "{}"));
  EXPECT_EQ(second["carpeta"], nullptr);
  EXPECT_EQ(second["error"],
            "Ya hay una ventana abierta para elegir la carpeta: búscala detrás de esta.");
  EXPECT_EQ(answer_of(get_estado(*state))["carpeta"], "") << "served while the chooser is open";
  let_go();
  chooser.join();
  EXPECT_EQ(first, json({{"carpeta", "/srv/elegida"}}));
}

TEST_F(FolderEndpoints, ACancelGivesNullAndNoChooserGivesAnError) {
  stand_in(1, "");
  std::thread chooser([&] {
    wait_open();
    let_go();
  });
  EXPECT_EQ(answer_of(post_elegir_carpeta(*state, R"({"carpeta":"/"})")),
            json({{"carpeta", nullptr}}));
  chooser.join();

  state->choosers.zenity.clear();
  EXPECT_EQ(answer_of(get_elegir_carpeta(*state)), json({{"disponible", false}}));
  const json none = answer_of(post_elegir_carpeta(*state, "{}"));
  EXPECT_EQ(none["carpeta"], nullptr);
  EXPECT_TRUE(none["error"].is_string());
}

}  // namespace
