// The status and control endpoints: status (the page's heartbeat), settings,
// history, the progress of uploads, the watch switch, scan-now and quit.
#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <system_error>

#include "api/endpoints.h"
#include "base/text.h"
#include "base/trouble_text.h"
#include "core/app_state.h"
#include "core/build_info.h"
#include "core/detached_thread.h"
#include "core/network_settings.h"
#include "core/settings.h"
#include "core/watchdog.h"
#include "history/history.h"
#include "history/history_search.h"
#include "platform/folder_chooser.h"
#include "upload/resend.h"
#include "upload/scanner.h"

namespace {

constexpr size_t kDefaultRecords = 300;

// Keys in ascending order: the order the page and scripts see.
json settings_json(const Settings& s) {
  return {{"api_key", s.api_key},
          {"api_url", s.api_url},
          {"carpeta", s.carpeta},
          {"extensiones", s.extensiones},
          {"intervalo_seg", s.intervalo_seg},
          {"vigilar_auto", s.vigilar_auto}};
}

json record_json(const UploadRecord& r) {
  return {{"estado", estado_text(r)}, {"fichero", r.fichero},     {"http", r.http},
          {"mensaje", r.mensaje},     {"origen", origen_text(r)}, {"ts", r.ts}};
}

// An unsigned decimal: digits only after an optional "+", within 64 bits.
std::optional<uint64_t> parse_count(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// Hands the value of each "key=value" pair of the query named `key`, in
// order, to `use(value)` until it returns true.
template <typename Use>
void each_value(std::string_view query, std::string_view key, Use use) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != key) continue;
    if (use(pair.substr(eq + 1))) return;
  }
}

// The number of records asked for by the first usable "n=" of the query.
size_t record_limit(std::string_view query) {
  size_t limit = kDefaultRecords;
  each_value(query, "n", [&](std::string_view v) {
    std::optional<uint64_t> n = parse_count(v);
    if (n) limit = static_cast<size_t>(std::clamp<uint64_t>(*n, 1, kMostRecordsRead));
    return n.has_value();
  });
  return limit;
}

// The filter of the first usable "filtro=" and the search of the first
// "q=" (percent-encoded, as the page encodes it).
HistoryQuery history_query(std::string_view query) {
  Shown shown = Shown::all;
  each_value(query, "filtro", [&](std::string_view v) {
    std::optional<Shown> s = parse_shown(v);
    if (s) shown = *s;
    return s.has_value();
  });
  std::string typed;
  each_value(query, "q", [&](std::string_view v) {
    typed = decode_file_name(v);
    return true;
  });
  return make_query(shown, typed);
}

// The answer to a save whose file could not be written: the record is in
// effect all the same, until the program ends, and a setting that works
// only until then would fail the user later and out of sight.
Response not_saved(const AppState& state, std::string_view file, const platform::Status& why) {
  return respond_error(
      500, trouble_message(Trouble::not_saved, {.file = std::string(file),
                                                .folder = platform::path_text(state.dir_datos),
                                                .detail = why.message}));
}

}  // namespace

Response get_estado(AppState& state) {
  // The heartbeat comes first: whatever fails below, the page is alive.
  state.ultimo_latido = static_cast<int64_t>(now_secs());
  const Settings s = current_settings(state);
  // Records the history could not take yet go now, if it takes them.
  history_append_waiting(state.dir_datos);
  const Figures figures = history_figures(state.dir_datos, static_cast<int64_t>(now_secs()));
  const uint64_t pendientes = count_pending(s);
  // While the files wait for the service: why, until when, and how many.
  json espera = nullptr;
  if (const std::optional<Wait> w = wait_view(state.espera)) {
    espera = {{"causa", w->causa},
              {"esperan", pendientes},
              {"http", w->http},
              {"motivo", w->motivo},
              {"proximo_ms", w->hasta_ms}};
  }
  const std::string problema = watched_folder_problem(s);
  return respond_json({{"carpeta", s.carpeta},
                       {"carpeta_ejemplo", platform::example_watched_folder()},
                       {"carpeta_problema", problema.empty() ? json(nullptr) : json(problema)},
                       {"configurada", !is_blank(s.api_key)},
                       {"escaneo_ocupado", state.scan_held_elsewhere.load()},
                       {"espera", std::move(espera)},
                       {"intervalo", s.intervalo_seg},
                       {"pendientes", pendientes},
                       {"rechazados_sin_ver", judged_unseen(state.juzgados)},
                       {"sin_anotar", history_unwritten(state.dir_datos)},
                       {"subidos_hoy", figures.subidos_hoy},
                       {"total_reg", figures.total_reg},
                       {"version_prog", kVersion},
                       {"vigilando", state.vigilando.load()}});
}

Response get_ajustes(AppState& state) {
  return respond_json(settings_json(current_settings(state)));
}

Response post_ajustes(AppState& state, std::string_view body) {
  // An invalid body changes nothing; the answer shows what is in effect.
  // A saved key or address may mend what the files wait for: they go at
  // once.
  std::optional<Settings> s = parse_settings(body);
  if (!s) return get_ajustes(state);
  // A folder that cannot be watched is saved all the same (it may be a
  // drive not yet plugged in), and the answer tells why.
  const std::string problema = check_folder_to_watch(*s);
  const platform::Status saved = save_settings(state, std::move(*s));
  wait_retry_now(state.espera);
  if (!saved.ok) return not_saved(state, "settings.json", saved);
  json answer = settings_json(current_settings(state));
  answer["carpeta_problema"] = problema.empty() ? json(nullptr) : json(problema);
  return respond_json(answer);
}

Response get_elegir_carpeta(AppState& state) {
  return respond_json({{"disponible", platform::folder_chooser_available(state.choosers)}});
}

Response post_elegir_carpeta(AppState& state, std::string_view body) {
  // The chooser starts at the folder the field holds, when it is one.
  platform::path start;
  if (std::optional<json> v = json_parse(body); v && v->is_object()) {
    auto it = v->find("carpeta");
    if (it != v->end() && it->is_string()) {
      start = platform::path_from_text(it->get<std::string>());
    }
  }
  if (state.choosing_folder.exchange(true)) {
    return respond_json({{"carpeta", nullptr},
                         {"error",
                          "Ya hay una ventana abierta para elegir la carpeta: "
                          "búscala detrás de esta."}});
  }
  std::optional<platform::path> chosen;
  const platform::Status shown =
      platform::choose_folder(state.choosers, "Elegir la carpeta a vigilar", start, &chosen);
  state.choosing_folder = false;
  if (!shown.ok) {
    return respond_json({{"carpeta", nullptr},
                         {"error", "No se pudo abrir el selector de carpetas (" + shown.message +
                                       "). Escribe la ruta en el campo."}});
  }
  return respond_json({{"carpeta", chosen ? json(platform::path_text(*chosen)) : json(nullptr)}});
}

Response get_red(AppState& state) {
  return respond_json(network_settings_json(current_network(state)));
}

Response post_red(AppState& state, std::string_view body) {
  // As with the settings, an invalid body changes nothing and the answer
  // shows what is in effect.
  if (std::optional<NetworkSettings> n = parse_network_settings(body)) {
    const platform::Status saved = save_network_settings(state, std::move(*n));
    wait_retry_now(state.espera);
    if (!saved.ok) return not_saved(state, "red.json", saved);
  }
  return get_red(state);
}

Response get_avisos(AppState& state) {
  return respond_json(notice_settings_json(current_notice_settings(state)));
}

Response post_avisos(AppState& state, std::string_view body) {
  if (std::optional<NoticeSettings> n = parse_notice_settings(body)) {
    if (const platform::Status saved = save_notice_settings(state, *n); !saved.ok) {
      return not_saved(state, "avisos.json", saved);
    }
  }
  return get_avisos(state);
}

Response get_registro(AppState& state, std::string_view query) {
  const size_t limit = record_limit(query);
  const HistoryQuery q = history_query(query);
  const std::vector<UploadRecord> records =
      keeps_all(q) ? history_read(state.dir_datos, limit)
                   : history_find(state.dir_datos, limit,
                                  [&](const UploadRecord& r) { return matches(r, q); });
  // The newest refusal of each name whose file is still in "rechazados"
  // can be sent again from its row.
  const Settings s = current_settings(state);
  std::set<std::string_view> looked;
  json list = json::array();
  for (const UploadRecord& r : records) {
    json item = record_json(r);
    if (r.estado == Outcome::rejected && looked.insert(r.fichero).second &&
        refused_file(s, r.fichero)) {
      item["reenviable"] = true;
    }
    list.push_back(std::move(item));
  }
  return respond_json(list);
}

Response get_progreso(AppState& state) {
  const ProgressView view = progress_view(state.progreso);
  json answer = json::object();
  if (const std::optional<Sending>& s = view.sending) {
    answer["fichero"] = s->fichero;
    answer["origen"] = origin_text(s->origen);
    answer["enviados"] = s->enviados;
    answer["total"] = s->total;
  }
  if (view.scan) answer["lote"] = {{"actual", view.scan->actual}, {"total", view.scan->total}};
  return respond_json(answer);
}

Response post_vigilar(AppState& state, std::string_view body) {
  bool on = false;
  if (std::optional<json> v = json_parse(body); v && v->is_object()) {
    auto it = v->find("on");
    on = it != v->end() && it->is_boolean() && it->get<bool>();
  }
  state.vigilando = on;
  return respond_text(204, "");
}

Response post_rechazados_vistos(AppState& state) {
  judged_seen(state.juzgados);
  return respond_text(204, "");
}

Response post_escanear(AppState& state) {
  scan_folder(state, ScanAsk::person);
  return respond_text(204, "");
}

Response post_salir(AppState&) {
  Response r = respond_text(204, "");
  // Runs once the 204 is on its way, so the page learns that we are going.
  r.after = [] {
    if (!start_detached(delayed_exit)) delayed_exit();
  };
  return r;
}
