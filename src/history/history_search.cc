#include "history/history_search.h"

#include "base/text.h"
#include "base/unicode_lower.h"

namespace {

// The words of a state beside its own text: the filter buttons' labels
// and, for a state that is not a delivery, the filter it falls under.
std::string_view state_words(const UploadRecord& r) {
  switch (r.estado) {
    case Outcome::uploaded:
      return "subidos";
    case Outcome::rejected:
      return "rechazados \u00B7 con error";
    case Outcome::network_error:
      return "error de red \u00B7 con error";
    case Outcome::other:
      break;
  }
  return "con error";
}

// The page labels an origin other than "manual" as the scanner's.
std::string_view origin_label(const UploadRecord& r) {
  return r.origen == Origin::manual ? "Manual" : "Autom\u00E1tico";
}

// `message` less each comma-separated count of zero ("0 pendientes"); the
// label before a first count ("CSV: ") stays.
std::string without_zero_counts(std::string_view message) {
  std::string out;
  for (size_t start = 0;;) {
    const size_t comma = message.find(',', start);
    std::string_view piece = message.substr(start, comma - start);
    const size_t colon = piece.rfind(':');
    const std::string_view label =
        colon == std::string_view::npos ? std::string_view() : piece.substr(0, colon + 1);
    if (trim_unicode(piece.substr(label.size())).starts_with("0 ")) piece = label;
    if (!piece.empty()) {
      if (!out.empty()) out += ',';
      out += piece;
    }
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

std::optional<Shown> parse_shown(std::string_view text) {
  if (text == "todos") return Shown::all;
  if (text == "subido") return Shown::uploaded;
  if (text == "con-error") return Shown::failed;
  if (text == "rechazado") return Shown::rejected;
  return std::nullopt;
}

HistoryQuery make_query(Shown shown, std::string_view typed) {
  return {shown, unicode_lower(trim_unicode(to_valid_utf8(typed)))};
}

std::string search_text(const UploadRecord& r) {
  std::string text = r.fichero;
  text += '\n';
  text += estado_text(r);
  text += " \u00B7 ";
  text += state_words(r);
  text += '\n';
  text += origin_label(r);
  text += '\n';
  text += without_zero_counts(r.mensaje);
  return unicode_lower(to_valid_utf8(text));
}

bool matches(const UploadRecord& r, const HistoryQuery& q) {
  switch (q.shown) {
    case Shown::all:
      break;
    case Shown::uploaded:
      if (r.estado != Outcome::uploaded) return false;
      break;
    case Shown::failed:
      if (r.estado == Outcome::uploaded) return false;
      break;
    case Shown::rejected:
      if (r.estado != Outcome::rejected) return false;
      break;
  }
  return q.words.empty() || search_text(r).find(q.words) != std::string::npos;
}
