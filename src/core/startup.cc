/*
 * Turns the program's arguments into a start request and supplies the texts that answer it, along
 * with the data folder's path and a reader for shortened delays. Parsing only records the
 * decision; nothing here prints, exits or creates a folder.
 */
#include "core/startup.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "core/app_state.h"
#include "core/build_info.h"
#include "platform/platform.h"

std::filesystem::path find_data_dir() {
  std::filesystem::path base = platform::app_data_base().value_or(platform::temp_dir());
  return base / kProductName;
}

bool background_mode(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--background" || a == "--fondo") return true;
  }
  return false;
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  // Looks through the whole list, so the flag counts even after an option that ends the loop
  // below: "--version --fondo" sets both.
  line.background = background_mode(args);
  // Starts past the program's name. The first deciding option wins: "--foo --help" reports --foo
  // as unknown.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "--fondo" || a == "--background" || !a.starts_with('-') || a == "-") continue;
    if (a == "--help" || a == "-h" || a == "--ayuda") {
      line.request = StartRequest::help;
    } else if (a == "--version") {
      line.request = StartRequest::version;
    } else {
      line.request = StartRequest::unknown_option;
      line.unknown = a;
    }
    break;
  }
  return line;
}

// Some literals are split after a hex escape because a following "a" would be read as one more hex
// digit.
std::string help_text() {
  // Lines of at most 80 columns, for a terminal of any width.
  return "Uso: brivola-dorarodu [opci\xC3\xB3n]\n"
         "Env\xC3\xAD"
         "a ficheros al servicio Marbo. Sin opciones abre su p\xC3\xA1gina en una "
         "ventana;\n"
         "la sirve en http://127.0.0.1, en el primer puerto libre del 8765 al 8775.\n"
         "\n"
         "Opciones:\n"
         "  --fondo, --background  sin ventana: sirve la p\xC3\xA1gina y vigila la carpeta\n"
         "                         hasta que se pulsa \xC2\xABSalir del programa\xC2\xBB\n"
         "  -h, --help, --ayuda    muestra esta ayuda y termina\n"
         "  --version              muestra la versi\xC3\xB3n y termina\n"
         "\n"
         "Entorno:\n"
         "  MARBO_API_URL          direcci\xC3\xB3n del servicio, mientras settings.json no\n"
         "                         guarde otra\n"
         "\n"
         "Estado de salida: 0 al terminar bien (tambi\xC3\xA9n si ya hab\xC3\xAD"
         "a una copia\n"
         "en marcha), 1 si no hay puerto libre, 2 si una opci\xC3\xB3n no existe.\n";
}

std::string version_text() { return std::string(kProductName) + " " + kVersion + "\n"; }

std::string unknown_option_text(std::string_view option) {
  // An argument may hold any bytes, so it is made valid UTF-8 before it joins the message.
  return "brivola-dorarodu: opci\xC3\xB3n desconocida: " + to_valid_utf8(option) +
         "\nLas opciones se ven con \xC2\xAB" + "brivola-dorarodu --help\xC2\xBB.\n";
}

// Accepts whole seconds from 1 up and can only shorten: with a usual 60000, "3" gives 3000 and
// "90" gives 60000, while "0", "5s" and "" give nothing. Capping before multiplying keeps a huge
// number from overflowing.
std::optional<int64_t> shortened_ms(std::string_view value, int64_t usual_ms) {
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
  if (ec != std::errc() || end != value.data() + value.size() || value.empty() || secs < 1) {
    return std::nullopt;
  }
  return std::min<int64_t>(secs, usual_ms / 1000) * 1000;
}
