/*
 * Builds the expected answers for history tests: one function parses the stored lines in file
 * order and returns the records last line first, and another counts totals over such a list. The
 * sample records depend only on the arguments, so a test can rebuild the same ones. The printers
 * serve GoogleTest, which finds them by argument-dependent lookup, so they must stay in the
 * namespace of the types they print.
 */
#include "history/test_history.h"

#include <string_view>

#include "base/json.h"
#include "history/history_line.h"
#include "platform/platform.h"

std::vector<UploadRecord> history_read_reference(const std::filesystem::path& dir_datos,
                                                 size_t limit) {
  std::string text;
  if (!platform::read_file(history_path(dir_datos), &text).ok) return {};
  std::vector<UploadRecord> all;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    // Without a final newline `lf` is npos and this takes all that remains, so an unterminated
    // last line is still parsed.
    std::string_view line = rest.substr(0, lf);
    const bool too_long = line.size() > kMostLineBytes;  // a CR before the LF counts
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::optional<UploadRecord> r = parse_history_line_json(line);
    if (r && !too_long) all.push_back(std::move(*r));
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  }
  std::vector<UploadRecord> out;
  // The limit is applied after unusable lines are dropped, so they don't use up any of it; a limit
  // of 0 gives an empty list.
  for (auto it = all.rbegin(); it != all.rend() && out.size() < limit; ++it) {
    out.push_back(std::move(*it));
  }
  return out;
}

Figures figures_reference(const std::vector<UploadRecord>& newest_first, int64_t now) {
  // Division truncates toward zero, so a negative remainder takes one more off: -1 gives 0 - 1 =
  // day -1, while -86400 gives exactly -1.
  auto day = [](int64_t secs) { return secs / 86400 - (secs % 86400 < 0); };
  Figures f;
  for (const UploadRecord& r : newest_first) {
    // Stopping here caps both figures: uploads beyond the first 100000 records aren't counted for
    // today either.
    if (f.total_reg == 100000) break;
    ++f.total_reg;
    f.subidos_hoy += r.estado == Outcome::uploaded && day(r.ts) == day(now);
  }
  return f;
}

// For example, i = 12 gives "pedido_100012.edi", manual, uploaded, with number 7000012 in the
// message.
UploadRecord sample_record(uint64_t i, int64_t ts) {
  static const char* const kNames[] = {"pedido_", "lista_carga_",  "albarán_",
                                       "IFTMIN_", "contenedores_", "facturación_"};
  static const char* const kExts[] = {".edi", ".csv", ".xml", ".txt"};
  UploadRecord r;
  r.ts = ts;
  r.fichero = std::string(kNames[i % 6]) + std::to_string(100000 + i) + kExts[i % 4];
  r.origen = i % 3 == 0 ? Origin::manual : Origin::automatic;
  switch (i % 10) {
    case 0:
      r.estado = Outcome::rejected;
      r.http = 422;
      r.mensaje =
          "Rechazado por el servicio (HTTP 422): el fichero no tiene un formato válido "
          "para este envío.";
      break;
    case 1:
      r.estado = Outcome::network_error;
      r.http = 0;
      r.mensaje =
          "Error de red: no se pudo conectar con el servicio Marbo tras dos intentos "
          "(tiempo agotado).";
      break;
    default:
      r.estado = Outcome::uploaded;
      r.http = 200;
      r.mensaje = "Subido correctamente: el servicio aceptó el fichero con el número " +
                  std::to_string(7000000 + i) + ".";
  }
  return r;
}

void PrintTo(const UploadRecord& r, std::ostream* os) {
  *os << "UploadRecord{" << r.ts << ", " << json_dump(json(r.fichero)) << ", "
      << json_dump(json(origen_text(r))) << ", " << json_dump(json(estado_text(r))) << ", "
      << r.http << ", " << json_dump(json(r.mensaje)) << "}";
}

void PrintTo(Origin o, std::ostream* os) {
  *os << (o == Origin::other ? "Origin::other" : origin_text(o));
}

void PrintTo(Outcome o, std::ostream* os) {
  *os << (o == Outcome::other ? "Outcome::other" : outcome_text(o));
}
