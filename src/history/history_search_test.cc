#include "history/history_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history/test_history.h"
#include "platform/test_temp_dir.h"

namespace {

const char kSummary[] = "CSV: 12 publicados, 0 pendientes, 1 rechazados, 0 con error";

// The records of the page's history as a person meets them.
std::vector<UploadRecord> records() {
  UploadRecord otro{5, "raro.csv", Origin::other, Outcome::other, 200, ""};
  otro.origen_other = "a mano";
  otro.estado_other = "Revisado";
  return {
      {1, "pedido 0413.edi", Origin::automatic, Outcome::uploaded, 201, kSummary},
      {2, "albaran.edi", Origin::manual, Outcome::uploaded, 201, "aceptado \u00B7 ref A7"},
      {3, "Precios.CSV", Origin::automatic, Outcome::rejected, 422, "Formato no v\u00E1lido"},
      {4, "carga.xml", Origin::automatic, Outcome::network_error, 0, "Connection Failed"},
      otro,
  };
}

std::vector<std::string> names_found(Shown shown, std::string_view typed) {
  std::vector<std::string> out;
  const HistoryQuery q = make_query(shown, typed);
  for (const UploadRecord& r : records()) {
    if (matches(r, q)) out.push_back(r.fichero);
  }
  return out;
}

TEST(HistorySearch, FindsRecordsByTheWordsTheListShows) {
  using V = std::vector<std::string>;
  const V all{"pedido 0413.edi", "albaran.edi", "Precios.CSV", "carga.xml", "raro.csv"};
  struct Case {
    Shown shown;
    const char* typed;
    V found;
  } cases[] = {
      {Shown::all, "", all},
      {Shown::all, "   ", all},
      // A state by its own text and by the filters' words.
      {Shown::all, "error-red", {"carga.xml"}},
      {Shown::all, "ERROR DE RED", {"carga.xml"}},
      {Shown::all, "rechazado", {"pedido 0413.edi", "Precios.CSV"}},
      {Shown::all, "subido", {"pedido 0413.edi", "albaran.edi"}},
      {Shown::all, "revisado", {"raro.csv"}},
      // "0 con error" says there was none; a failure is "con error".
      {Shown::all, "error", {"Precios.CSV", "carga.xml", "raro.csv"}},
      {Shown::all, "con error", {"Precios.CSV", "carga.xml", "raro.csv"}},
      {Shown::all, "pendientes", {}},
      {Shown::all, "1 rechazados", {"pedido 0413.edi"}},
      {Shown::all, "12 publicados", {"pedido 0413.edi"}},
      // The name, the message and the origin's label, in any case.
      {Shown::all, " precios.csv ", {"Precios.CSV"}},
      {Shown::all, "FORMATO NO V\u00C1LIDO", {"Precios.CSV"}},
      {Shown::all, "a7", {"albaran.edi"}},
      {Shown::all, "autom\u00E1tico", {"pedido 0413.edi", "Precios.CSV", "carga.xml", "raro.csv"}},
      {Shown::all, "manual", {"albaran.edi"}},
      // No match spans two fields.
      {Shown::all, "edi subido", {}},
      // The filters, alone and with a search.
      {Shown::failed, "", {"Precios.CSV", "carga.xml", "raro.csv"}},
      {Shown::failed, "carga", {"carga.xml"}},
      {Shown::rejected, "", {"Precios.CSV"}},
      {Shown::uploaded, "", {"pedido 0413.edi", "albaran.edi"}},
      {Shown::uploaded, "error", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names_found(c.shown, c.typed), c.found)
        << static_cast<int>(c.shown) << " " << c.typed;
  }
}

TEST(HistorySearch, FilterNames) {
  EXPECT_EQ(parse_shown("todos"), Shown::all);
  EXPECT_EQ(parse_shown("subido"), Shown::uploaded);
  EXPECT_EQ(parse_shown("con-error"), Shown::failed);
  EXPECT_EQ(parse_shown("rechazado"), Shown::rejected);
  for (const char* other : {"", "error-red", "Con-error", "todos "}) {
    EXPECT_FALSE(parse_shown(other)) << other;
  }
}

// A failure older than the newest records kept in memory is found all the
// same, and the newest matches come first.
TEST(HistorySearch, FindLooksThroughTheWholeFile) {
  TempDir dir;
  history_append(dir.path(), {1, "viejo.csv", Origin::automatic, Outcome::rejected, 422, "mal"});
  history_append(dir.path(), {2, "viejo2.csv", Origin::automatic, Outcome::network_error, 0, ""});
  for (uint64_t i = 0; i < kMostRecordsRead + 10; ++i) {
    history_append(dir.path(), sample_record(i, 100 + static_cast<int64_t>(i)));
  }
  history_append(dir.path(), {1'000'000, "nuevo.csv", Origin::manual, Outcome::rejected, 422, ""});
  const HistoryQuery failed = make_query(Shown::failed, "");
  const HistoryQuery old = make_query(Shown::failed, "viejo");
  std::vector<std::string> names;
  for (const UploadRecord& r :
       history_find(dir.path(), 10, [&](const UploadRecord& r) { return matches(r, old); })) {
    names.push_back(r.fichero);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"viejo2.csv", "viejo.csv"}));
  // Every match, newest first, as the reference reading gives them; and
  // no more than asked for.
  for (size_t limit : {size_t{1}, size_t{3}, size_t{400}}) {
    std::vector<UploadRecord> want;
    for (const UploadRecord& r : history_read_reference(dir.path(), SIZE_MAX)) {
      if (matches(r, failed) && want.size() < limit) want.push_back(r);
    }
    EXPECT_EQ(
        history_find(dir.path(), limit, [&](const UploadRecord& r) { return matches(r, failed); }),
        want)
        << limit;
  }
}

}  // namespace
