#include "history/history_line.h"

#include <array>
#include <cstring>
#include <limits>

#include "base/enum_text.h"
#include "base/json.h"
#include "base/text.h"

namespace {

std::string json_string(std::string_view s) { return json_dump(json(s)); }

constexpr EnumTexts<Origin> kOrigins[] = {
    {Origin::manual, "manual"},
    {Origin::automatic, "auto"},
};

constexpr EnumTexts<Outcome> kOutcomes[] = {
    {Outcome::uploaded, "subido"},
    {Outcome::rejected, "rechazado"},
    {Outcome::network_error, "error-red"},
};

// The value that `text` names into *value, or E::other into *value and the
// text into *other.
template <typename E, size_t N>
void set_named(const EnumTexts<E> (&table)[N], std::string_view text, E* value,
               std::string* other) {
  std::optional<E> named = enum_from_text(table, text);
  *value = named.value_or(E::other);
  if (named) {
    other->clear();
  } else {
    other->assign(text);
  }
}

// --- The fast reader ---

// ASCII bytes that stand for themselves inside a JSON string: all but the
// quotation mark, the backslash and the control characters.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Whether all eight bytes of `w` are kPlain, tested at once: none below
// 0x20 or from 0x80 up, none a quotation mark or a backslash.
bool all_plain(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  auto any_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  auto any_below = [](uint64_t x, uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
  return !((w & kHigh) | any_below(w, 0x20) | any_zero(w ^ (kOnes * '"')) |
           any_zero(w ^ (kOnes * '\\')));
}

// The two-character escapes: the letter after the backslash, and its byte.
constexpr std::string_view kEscapeLetters = "\"\\/bfnrt";
constexpr std::string_view kEscaped = "\"\\/\b\f\n\r\t";

struct Cursor {
  std::string_view s;
  size_t i = 0;

  template <size_t N>
  bool literal(const char (&lit)[N]) {
    constexpr size_t n = N - 1;
    if (s.size() - i < n || std::memcmp(s.data() + i, lit, n) != 0) return false;
    i += n;
    return true;
  }

  // Decimal digits without a leading zero, at most `max_digits` of them.
  bool digits(int max_digits, uint64_t* v) {
    size_t start = i;
    uint64_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (static_cast<int>(i - start) == max_digits) return false;
      n = n * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    if (i == start || (s[start] == '0' && i - start > 1)) return false;
    *v = n;
    return true;
  }

  // A ts within 64 bits; "-0" is left to the general reader.
  bool int64(int64_t* v) {
    bool negative = i < s.size() && s[i] == '-';
    if (negative) ++i;
    uint64_t n;
    constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
    if (!digits(19, &n) || n > kMax + negative || (negative && n == 0)) return false;
    *v = negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
    return true;
  }

  int hex4() {
    if (s.size() - i < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_value(s[i++]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // The end of the bytes from `at` on that stand for themselves in a string:
  // kPlain ones and whole UTF-8 sequences. npos at a sequence that is not
  // valid UTF-8.
  size_t plain_end(size_t at) const {
    for (;;) {
      for (uint64_t w; s.size() - at >= 8 && (std::memcpy(&w, s.data() + at, 8), all_plain(w));) {
        at += 8;
      }
      while (at < s.size() && kPlain[static_cast<uint8_t>(s[at])]) ++at;
      if (at >= s.size() || static_cast<uint8_t>(s[at]) < 0x80) return at;
      size_t bad;
      const size_t len = utf8_sequence(s.substr(at), &bad);
      if (len == 0) return std::string_view::npos;
      at += len;
    }
  }

  // The body of a string whose opening quotation mark is already read, up to
  // and including its closing one.
  bool string(std::string* out) {
    out->clear();
    for (;;) {
      size_t run = plain_end(i);
      if (run == std::string_view::npos) return false;
      out->append(s.data() + i, run - i);
      i = run;
      if (i >= s.size()) return false;
      char c = s[i++];
      if (c == '"') return true;
      if (c != '\\' || i >= s.size()) return false;  // a control character, or cut short
      char e = s[i++];
      if (size_t k = kEscapeLetters.find(e); k != std::string_view::npos) {
        out->push_back(kEscaped[k]);
        continue;
      }
      if (e != 'u') return false;
      int cp = hex4();
      if (cp < 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;  // surrogates: general
      utf8_append(*out, static_cast<char32_t>(cp));
    }
  }

  bool only_white_space_left() {
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
  }
};

// --- The general reader ---

// The integer `v` when it is one within [lo, hi]; fractions, exponents and
// integers beyond 64 bits (which the reader keeps as floats) are not.
template <typename T>
bool integer_in(const json& v, T* out) {
  constexpr int64_t lo = std::numeric_limits<T>::min();
  constexpr uint64_t hi = std::numeric_limits<T>::max();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > hi) return false;
    *out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {  // negative: unsigned ones were taken above
    int64_t n = v.get<int64_t>();
    if (n < lo) return false;
    *out = static_cast<T>(n);
    return true;
  }
  return false;
}

bool text(const json& v, std::string* out) {
  if (!v.is_string()) return false;
  *out = v.get<std::string>();
  return true;
}

template <typename E, size_t N>
bool named_text(const EnumTexts<E> (&table)[N], const json& v, E* value, std::string* other) {
  if (!v.is_string()) return false;
  set_named(table, v.get_ref<const std::string&>(), value, other);
  return true;
}

constexpr std::array<const char*, 6> kKeys = {"ts",     "fichero", "origen",
                                              "estado", "http",    "mensaje"};

}  // namespace

std::string_view origin_text(Origin o) { return enum_text(kOrigins, o); }
std::string_view outcome_text(Outcome o) { return enum_text(kOutcomes, o); }

std::string_view origen_text(const UploadRecord& r) {
  return r.origen == Origin::other ? r.origen_other : origin_text(r.origen);
}
std::string_view estado_text(const UploadRecord& r) {
  return r.estado == Outcome::other ? r.estado_other : outcome_text(r.estado);
}

void set_origen_text(std::string_view text, UploadRecord* r) {
  set_named(kOrigins, text, &r->origen, &r->origen_other);
}
void set_estado_text(std::string_view text, UploadRecord* r) {
  set_named(kOutcomes, text, &r->estado, &r->estado_other);
}

std::filesystem::path history_path(const std::filesystem::path& dir_datos) {
  return dir_datos / "history.jsonl";
}

std::string history_line(const UploadRecord& r) {
  std::string line = "{\"ts\":" + std::to_string(r.ts);
  line += ",\"fichero\":" + json_string(r.fichero);
  line += ",\"origen\":" + json_string(origen_text(r));
  line += ",\"estado\":" + json_string(estado_text(r));
  line += ",\"http\":" + std::to_string(r.http);
  line += ",\"mensaje\":" + json_string(r.mensaje);
  line += "}\n";
  return line;
}

bool parse_history_line_canonical(std::string_view line, UploadRecord* r) {
  if (line.size() > kMostLineBytes) return false;
  Cursor c{line};
  uint64_t http = 0;
  std::string origen, estado;  // the texts the program writes fit inside: no allocation
  bool read = c.literal("{\"ts\":") && c.int64(&r->ts) && c.literal(",\"fichero\":\"") &&
              c.string(&r->fichero) && c.literal(",\"origen\":\"") && c.string(&origen) &&
              c.literal(",\"estado\":\"") && c.string(&estado) && c.literal(",\"http\":") &&
              c.digits(5, &http) && c.literal(",\"mensaje\":\"") && c.string(&r->mensaje) &&
              c.literal("}") && c.only_white_space_left();
  if (!read || http > 0xFFFF) return false;
  set_origen_text(origen, r);
  set_estado_text(estado, r);
  r->http = static_cast<uint16_t>(http);
  return true;
}

std::optional<UploadRecord> parse_history_line_json(std::string_view line) {
  if (line.size() > kMostLineBytes) return std::nullopt;
  std::optional<json> v = json_parse(line);
  if (!v) return std::nullopt;
  // The six values in field order: the members of an object (a repeated key
  // already failed the reader; other keys are ignored), or an array of six.
  std::array<const json*, 6> f;
  if (v->is_object()) {
    for (size_t k = 0; k < kKeys.size(); ++k) {
      auto it = v->find(kKeys[k]);
      if (it == v->end()) return std::nullopt;
      f[k] = &*it;
    }
  } else if (v->is_array() && v->size() == kKeys.size()) {
    for (size_t k = 0; k < kKeys.size(); ++k) f[k] = &(*v)[k];
  } else {
    return std::nullopt;
  }
  UploadRecord r;
  if (integer_in(*f[0], &r.ts) && text(*f[1], &r.fichero) &&
      named_text(kOrigins, *f[2], &r.origen, &r.origen_other) &&
      named_text(kOutcomes, *f[3], &r.estado, &r.estado_other) && integer_in(*f[4], &r.http) &&
      text(*f[5], &r.mensaje)) {
    return r;
  }
  return std::nullopt;
}

bool parse_history_line_into(std::string_view line, UploadRecord* r) {
  if (parse_history_line_canonical(line, r)) return true;
  std::optional<UploadRecord> general = parse_history_line_json(line);
  if (!general) return false;
  *r = std::move(*general);
  return true;
}

std::optional<UploadRecord> parse_history_line(std::string_view line) {
  UploadRecord r;
  if (!parse_history_line_into(line, &r)) return std::nullopt;
  return r;
}
