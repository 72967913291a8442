/*
 * Checks that one look at the state takes the scans' news just once while the count of refused
 * files the page has not shown stays. The state is built by hand over temporary directories, then
 * observe runs three times with later clock values, since what each call leaves behind decides
 * what the next one reports.
 */
#include "api/tray_view.h"

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "platform/platform.h"
#include "platform/test_temp_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(TrayView, ALookTakesWhatTheScansJudgedAndWhatThePageHasNotShown) {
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

  Observation o = observe(*state, 5000);
  EXPECT_EQ(o.now_ms, 5000);
  EXPECT_TRUE(o.watching);
  ASSERT_TRUE(o.wait);
  EXPECT_EQ(o.next_attempt_time, platform::local_time_of_day(1799999999));
  EXPECT_EQ(o.delivered, 1u);
  EXPECT_EQ(o.refused, 2u);
  EXPECT_EQ(o.refused_names, (std::vector<std::string>{"b.edi", "c.edi"}));
  EXPECT_EQ(o.folder_problem, "la carpeta " + s.carpeta +
                                  " no existe. Cr\u00E9ala o elige otra en Configuraci\u00F3n.");
  EXPECT_EQ(o.refused_unseen, 2u);

  // The first look named this folder as missing, because nothing had created it; once it exists
  // the same check yields an empty text.
  fs::create_directories(watched / "ida");
  o = observe(*state, 8000);
  EXPECT_EQ(o.delivered, 0u) << "the news was taken";
  EXPECT_EQ(o.refused, 0u);
  EXPECT_EQ(o.folder_problem, "");
  EXPECT_EQ(o.refused_unseen, 2u) << "until the page shows them";
  judged_seen(state->juzgados);
  EXPECT_EQ(observe(*state, 11000).refused_unseen, 0u);
}

}  // namespace
