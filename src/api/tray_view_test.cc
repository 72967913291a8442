#include "api/tray_view.h"

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "platform/platform.h"
#include "platform/test_temp_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(TrayView, ALookTakesWhatTheScansJudgedAndWhetherThePageWasSeen) {
  TempDir data;
  TempDir watched;
  Settings s = default_settings();
  s.carpeta = platform::path_text(watched / "ida");
  auto state = make_app_state(data.path(), s);
  state->vigilando = true;
  wait_start(state->espera,
             Wait{"sin-respuesta", "el servicio no responde", 0, int64_t{1799999999} * 1000, 1});
  judged_note(state->juzgados, true, "a.edi");
  judged_note(state->juzgados, false, "b.edi");
  judged_note(state->juzgados, false, "c.edi");

  ViewMemory seen;
  Observation o = observe(*state, seen, 5000);
  EXPECT_EQ(o.now_ms, 5000);
  EXPECT_TRUE(o.watching);
  ASSERT_TRUE(o.wait);
  EXPECT_EQ(o.next_attempt_time, platform::local_time_of_day(1799999999));
  EXPECT_EQ(o.delivered, 1u);
  EXPECT_EQ(o.refused, 2u);
  EXPECT_EQ(o.refused_names, (std::vector<std::string>{"b.edi", "c.edi"}));
  EXPECT_EQ(o.folder_problem, "la carpeta " + s.carpeta + " no existe. Créala o elige otra.");
  EXPECT_FALSE(o.looked) << "the first look has nothing to compare with";

  fs::create_directories(watched / "ida");
  state->ultimo_latido = state->ultimo_latido + 1;
  o = observe(*state, seen, 8000);
  EXPECT_EQ(o.delivered, 0u) << "the news was taken";
  EXPECT_EQ(o.refused, 0u);
  EXPECT_EQ(o.folder_problem, "");
  EXPECT_TRUE(o.looked);
  o = observe(*state, seen, 11000);
  EXPECT_FALSE(o.looked);
}

}  // namespace
