#include "history/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "history/failure_log.h"
#include "history/history_line.h"
#include "history/test_history.h"
#include "platform/platform.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"

namespace {

constexpr int64_t kDay = 86400;
// A multiple of kDay, 19876 * 86400 = 1717286400, so kToday - 1 is the last second of the day
// before and kToday + kDay - 1 the last second of the same day. The day-boundary cases below
// depend on this.
constexpr int64_t kToday = 19876 * kDay;  // 00:00:00 UTC of some day

// With the defaults, records differ only in ts, so a test can tell them apart by their stamps
// alone. The stamp also decides the day a record counts for.
UploadRecord reg(int64_t ts, Outcome estado = Outcome::uploaded, std::string fichero = "a.edi") {
  return UploadRecord{ts, std::move(fichero), Origin::automatic, estado, 200, "ok"};
}

// reg(ts) with a message that makes its line, without the LF, `bytes` long.
UploadRecord reg_of_line(int64_t ts, size_t bytes) {
  UploadRecord r = reg(ts);
  r.mensaje = "\u00F1";
  r.mensaje.insert(0, bytes - (history_line(r).size() - 1), 'y');
  return r;
}

// Adds the bytes exactly as given, with no line feed of its own, so a test can leave a line cut or
// finish one later. A failed ASSERT here returns from this helper only; the calling test goes on.
void append_raw(const std::filesystem::path& file, std::string_view bytes) {
  ASSERT_TRUE(platform::append_file(file, bytes).ok);
}

// Shifts the file's modification time, as an edit made later would.
void touch_later(const std::filesystem::path& file) {
  // The shift starts from the file's own time and not from the clock, so the new time differs even
  // when the file was written an instant ago.
  std::filesystem::last_write_time(
      file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
}

// Keeps the order of the records, so a comparison checks both which records were read and that the
// newest comes first.
std::vector<int64_t> stamps(const std::vector<UploadRecord>& regs) {
  std::vector<int64_t> out;
  for (const UploadRecord& r : regs) out.push_back(r.ts);
  return out;
}

// The history as read now must be what reading the whole file gives, for
// every limit the program passes and a few more, and for figures on several
// days.
void expect_same_as_full_read(const std::filesystem::path& dir) {
  // The reference is read once, and each smaller limit is then expected to be a prefix of it. This
  // holds because records come newest first: a limit of 2 must give the first two of the full
  // list.
  std::vector<UploadRecord> all = history_read_reference(dir, SIZE_MAX);
  // The limits stand on both sides of 5000 and go past the size of the smaller files. They run in
  // rising order in one process, so a later call may ask for more than an earlier one left behind.
  for (size_t limit : {0, 1, 2, 3, 300, 4999, 5000, 5001, 6000, 100000}) {
    std::vector<UploadRecord> want(all.begin(), all.begin() + std::min(limit, all.size()));
    EXPECT_EQ(history_read(dir, limit), want) << "limit " << limit;
  }
  // The first and last second of the day must give the same count, while the second after and the
  // second before belong to other days. The figures therefore have to follow `now` even when the
  // file has not changed between calls.
  for (int64_t now : {kToday, kToday + kDay - 1, kToday + kDay, kToday - 1}) {
    Figures got = history_figures(dir, now), want = figures_reference(all, now);
    EXPECT_EQ(got.subidos_hoy, want.subidos_hoy) << "now " << now;
    EXPECT_EQ(got.total_reg, want.total_reg) << "now " << now;
  }
}

// Reads `line` both ways: when the fast reader takes it, it must give what
// the general one gives; parse_history_line always must. Whether the fast
// reader took it.
bool read_both_ways(const std::string& line) {
  // The general reader is the yardstick: the other two are compared with its result, including its
  // refusals, which show up as an empty optional.
  std::optional<UploadRecord> general = parse_history_line_json(line);
  EXPECT_EQ(parse_history_line(line), general) << line;
  UploadRecord fast;
  // Declining is no failure, since the fast reader may leave any line to the general one. Callers
  // count the true results to prove that the fast path was tried at all.
  if (!parse_history_line_canonical(line, &fast)) return false;
  EXPECT_EQ(std::optional<UploadRecord>(fast), general) << line;
  return true;
}

// --- The line ---

TEST(HistoryLine, KeysInOrderCompactWithOneLineFeed) {
  UploadRecord r{1718000000, "pedido 1.edi",         Origin::manual, Outcome::uploaded,
                 201,        "Subido correctamente."};
  EXPECT_EQ(history_line(r),
            "{\"ts\":1718000000,\"fichero\":\"pedido 1.edi\",\"origen\":\"manual\","
            "\"estado\":\"subido\",\"http\":201,\"mensaje\":\"Subido correctamente.\"}\n");
  EXPECT_EQ(history_line(UploadRecord{-5, "", Origin::automatic, Outcome::network_error, 0, ""}),
            "{\"ts\":-5,\"fichero\":\"\",\"origen\":\"auto\",\"estado\":\"error-red\","
            "\"http\":0,\"mensaje\":\"\"}\n");
  // The extremes of both numbers: the longest ts, 19 digits and a sign, and the largest value of a
  // 16-bit http. Origin::other and Outcome::other with no kept text are written as empty strings.
  EXPECT_EQ(history_line(UploadRecord{INT64_MIN, "", Origin::other, Outcome::other, 65535, ""}),
            "{\"ts\":-9223372036854775808,\"fichero\":\"\",\"origen\":\"\",\"estado\":\"\","
            "\"http\":65535,\"mensaje\":\"\"}\n");
}

// Each case goes through the four text fields in turn, because origen_other and estado_other reach
// the line by the same need for escaping as fichero and mensaje.
TEST(HistoryLine, EscapesStringsAsTheFileNeeds) {
  struct Case {
    std::string in;
    std::string out;
  };
  std::vector<Case> cases = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\b", "\\b"},
      {"\t", "\\t"},
      {"\n", "\\n"},
      {"\f", "\\f"},
      {"\r", "\\r"},
      {"/", "/"},
      {"\x7f", "\x7f"},
      {"ñé€😀", "ñé€😀"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},  // not UTF-8: repaired rather than made unreadable
  };
  const char* hex = "0123456789abcdef";
  for (int c = 0; c < 0x20; ++c) {
    if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    cases.push_back(
        {std::string(1, static_cast<char>(c)), std::string("\\u00") + hex[c >> 4] + hex[c & 15]});
  }
  for (const Case& c : cases) {
    for (std::string UploadRecord::*field : {&UploadRecord::fichero, &UploadRecord::origen_other,
                                             &UploadRecord::estado_other, &UploadRecord::mensaje}) {
      // Origin::other and Outcome::other are needed here: only with them is the text of
      // origen_other and estado_other what the line shows.
      UploadRecord r{1, "f", Origin::other, Outcome::other, 2, "m", "o", "e"};
      r.*field = c.in;
      std::string line = history_line(r);
      // The quotes on both sides make this match the whole value, so an extra character before or
      // after the escaped text fails the test.
      EXPECT_NE(line.find("\"" + c.out + "\""), std::string::npos) << line;
      // The first line feed must be the last character. A raw one inside a text would split the
      // record in two when the file is read by lines.
      EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
  }
}

TEST(HistoryLine, ReadsBackWhatItWrites) {
  // A fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::string alphabet;
  for (int c = 0; c < 0x80; ++c) alphabet += static_cast<char>(c);
  alphabet += "ñé€😀";
  for (int n = 0; n < 2000; ++n) {
    auto text = [&] {
      std::string s;
      // The index stays below 0x80 and so picks ASCII characters only, control characters
      // included. A lone byte out of a longer character would be repaired by the writer, and the
      // record would not read back equal. Longer characters are added whole, in about one text of
      // three.
      for (size_t k = rng() % 12; k > 0; --k) s += alphabet[rng() % 0x80];
      if (rng() % 3 == 0) s += "ñé€😀";
      return s;
    };
    UploadRecord r;
    r.ts = static_cast<int64_t>(rng());
    r.fichero = text();
    // The text goes through the setter and not straight into origen_other, so a text that happens
    // to name a known value is stored as that value, just as a reader would store it. Otherwise
    // the comparison below could fail on two forms of the same line.
    set_origen_text(text(), &r);
    set_estado_text(text(), &r);
    r.http = static_cast<uint16_t>(rng());
    r.mensaje = text();
    std::string line = history_line(r);
    line.pop_back();
    UploadRecord fast;
    // Stronger than agreement: the fast reader has to take every line the writer makes, since
    // declining would silently send ordinary lines down the general path.
    ASSERT_TRUE(parse_history_line_canonical(line, &fast)) << line;
    EXPECT_EQ(fast, r);
    EXPECT_EQ(parse_history_line_json(line), r);
  }
}

// Each line by the reading rules; the fast reader must agree with the general
// one on every line it takes, and take no line the general one refuses.
TEST(HistoryLine, ReadingRulesTable) {
  const UploadRecord a{5, "a.edi", Origin::automatic, Outcome::uploaded, 200, "ok"};
  auto with = [&](auto change) {
    UploadRecord r = a;
    change(r);
    return std::optional<UploadRecord>(r);
  };
  // The canonical line of `a`, with the value of `key` written as `value`.
  auto line_with = [](std::string_view key, std::string_view value) {
    // Values are JSON source and are pasted in unchecked, quotes included. A case can thus put
    // further members behind a value: mensaje given as "ok","x":null yields a line with a seventh
    // key.
    const std::pair<std::string_view, std::string_view> members[] = {
        {"ts", "5"},     {"fichero", "\"a.edi\""}, {"origen", "\"auto\""}, {"estado", "\"subido\""},
        {"http", "200"}, {"mensaje", "\"ok\""}};
    std::string line = "{";
    for (const auto& [k, v] : members) {
      if (line.size() > 1) line += ',';
      line += "\"" + std::string(k) + "\":" + std::string(k == key ? value : v);
    }
    return line + "}";
  };
  // No member has an empty key, so nothing is replaced and this is the plain line of `a`.
  const std::string canon = line_with("", "");
  // The record's own object counts as one level. nested(127) inside it makes 128 levels and is
  // accepted; nested(128) makes 129 and is refused.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    // An empty `want` means that the line is no record. The same expectation serves the general
    // reader and parse_history_line; the fast reader is held to it only for lines it takes.
    std::string line;
    std::optional<UploadRecord> want;
  } cases[] = {
      {canon, a},
      {canon + "\r", a},
      {" \t" + canon + " \r\n", a},
      {R"({"mensaje":"ok","http":200,"estado":"subido","origen":"auto","fichero":"a.edi","ts":5})",
       a},
      {R"({ "ts" : 5 , "fichero" : "a.edi", "origen":"auto","estado":"subido","http":200,"mensaje":"ok"})",
       a},
      {R"([5,"a.edi","auto","subido",200,"ok"])", a},
      {R"( [ 5 , "a.edi","auto","subido",200,"ok" ] )", a},
      // extra keys, whatever their values
      {line_with("mensaje", R"("ok","x":null)"), a},
      {R"({"z":{"ts":"no"},"ts":5,"fichero":"a.edi","origen":"auto","estado":"subido","http":200,"mensaje":"ok","y":[1,2.5,true]})",
       a},
      {line_with("mensaje", "\"ok\",\"x\":" + nested(127)), a},
      {line_with("mensaje", "\"ok\",\"x\":" + nested(128)), std::nullopt},
      // numbers
      {line_with("ts", R"(-9223372036854775808)"), with([](UploadRecord& r) { r.ts = INT64_MIN; })},
      {line_with("ts", R"(9223372036854775807)"), with([](UploadRecord& r) { r.ts = INT64_MAX; })},
      {line_with("ts", R"(1234567890123456789)"),
       with([](UploadRecord& r) { r.ts = 1234567890123456789; })},
      {line_with("ts", R"(9223372036854775808)"), std::nullopt},
      {line_with("ts", R"(-9223372036854775809)"), std::nullopt},
      {line_with("ts", R"(-0)"), with([](UploadRecord& r) { r.ts = 0; })},
      {line_with("ts", R"(05)"), std::nullopt},
      {line_with("ts", R"(+5)"), std::nullopt},
      {line_with("ts", R"(1.5)"), std::nullopt},
      {line_with("ts", R"(5.0)"), std::nullopt},
      {line_with("ts", R"(5e0)"), std::nullopt},
      {line_with("ts", R"("5")"), std::nullopt},
      {line_with("http", R"(0)"), with([](UploadRecord& r) { r.http = 0; })},
      {line_with("http", R"(65535)"), with([](UploadRecord& r) { r.http = 65535; })},
      {line_with("http", R"(65536)"), std::nullopt},
      {line_with("http", R"(70000)"), std::nullopt},
      {line_with("http", R"(-1)"), std::nullopt},
      {line_with("http", R"(200.0)"), std::nullopt},
      {line_with("http", R"(null)"), std::nullopt},
      // keys
      {R"({"ts":5,"fichero":"a.edi","origen":"auto","estado":"subido","http":200})", std::nullopt},
      {line_with("fichero", R"(null)"), std::nullopt},
      {line_with("mensaje", R"("ok","ts":5)"), std::nullopt},
      {line_with("mensaje", R"("ok","x":{"k":1,"k":1})"), std::nullopt},
      {R"({"TS":5,"fichero":"a.edi","origen":"auto","estado":"subido","http":200,"mensaje":"ok"})",
       std::nullopt},
      // arrays: exactly six values, in field order
      {R"([5,"a.edi","auto","subido",200])", std::nullopt},
      {R"([5,"a.edi","auto","subido",200,"ok",1])", std::nullopt},
      {R"(["a.edi",5,"auto","subido",200,"ok"])", std::nullopt},
      // strings and escapes
      {line_with("fichero", R"("a\/b\"c\\d\u00e9\u20ac\ud83d\ude00\u0000\b\f\n\r\t")"),
       with([](UploadRecord& r) { r.fichero = std::string("a/b\"c\\dé€😀\0\b\f\n\r\t", 22); })},
      {line_with("fichero", R"("\u00E9\u00e9")"), with([](UploadRecord& r) { r.fichero = "éé"; })},
      {line_with("fichero", R"("\ud800")"), std::nullopt},
      {line_with("fichero", R"("\udc00\ud800")"), std::nullopt},
      {line_with("fichero", R"("\u00g0")"), std::nullopt},
      {line_with("fichero", R"("\x")"), std::nullopt},
      {line_with("fichero", "\"a\tb\""), std::nullopt},
      {line_with("fichero", "\"a\x7fz\""), with([](UploadRecord& r) { r.fichero = "a\x7fz"; })},
      {line_with("fichero", R"("ñ€😀")"), with([](UploadRecord& r) { r.fichero = "ñ€😀"; })},
      // origen and estado: each text the program writes names its value, also
      // when escaped; any other text is kept as it is, the line a record
      {line_with("origen", R"("manual")"),
       with([](UploadRecord& r) { r.origen = Origin::manual; })},
      {line_with("estado", R"("rechazado")"),
       with([](UploadRecord& r) { r.estado = Outcome::rejected; })},
      {line_with("estado", R"("error-red")"),
       with([](UploadRecord& r) { r.estado = Outcome::network_error; })},
      {line_with("estado", R"("sub\u0069do")"), a},
      {line_with("estado", R"("Subido")"), with([](UploadRecord& r) {
         // The comparison is by exact case: "Subido" does not name Outcome::uploaded, yet the line
         // stays a record and keeps its text.
         r.estado = Outcome::other;
         r.estado_other = "Subido";
       })},
      {line_with("origen", R"("")"), with([](UploadRecord& r) {
         // An empty text is a text like another: the record is kept, with nothing in origen_other.
         r.origen = Origin::other;
         r.origen_other = "";
       })},
      {line_with("origen", R"("autom\u00e1tico")"), with([](UploadRecord& r) {
         r.origen = Origin::other;
         r.origen_other = "automático";
       })},
      {line_with("estado", R"(1)"), std::nullopt},
      // not UTF-8: in a value, in an ignored member, outside strings
      {line_with("fichero", "\"a\xff\""), std::nullopt},
      {line_with("fichero", "\"a\xc3\x28\""), std::nullopt},
      {line_with("fichero", "\"a\xed\xa0\x80\""), std::nullopt},  // a surrogate
      {line_with("fichero", "\"a\xc0\xaf\""), std::nullopt},      // overlong
      {line_with("mensaje", "\"ok\",\"x\":\"\xf4\x90\x80\x80\""), std::nullopt},
      {canon + "\xff", std::nullopt},
      // not one JSON value
      {"", std::nullopt},
      {" \t\r", std::nullopt},
      {canon.substr(0, canon.size() - 1), std::nullopt},
      {canon + canon, std::nullopt},
      {canon + " x", std::nullopt},
      {"\xEF\xBB\xBF" + canon, std::nullopt},
      {"\xC2\xA0" + canon, std::nullopt},
      {canon + "\f", std::nullopt},
      {"null", std::nullopt},
      {"5", std::nullopt},
      {R"("x")", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_history_line_json(c.line), c.want) << c.line;
    EXPECT_EQ(parse_history_line(c.line), c.want) << c.line;
    UploadRecord fast;
    // If the fast reader takes a line whose `want` is empty, the comparison fails too, so this
    // also catches lines it should have declined.
    if (parse_history_line_canonical(c.line, &fast)) {
      EXPECT_EQ(std::optional<UploadRecord>(fast), c.want) << c.line;
    }
  }
  UploadRecord fast;
  // The loop above would pass with a fast reader that declined everything. These two checks
  // require it to take the plain line, also with the carriage return that a CRLF file leaves at
  // its end.
  EXPECT_TRUE(parse_history_line_canonical(canon, &fast));
  EXPECT_TRUE(parse_history_line_canonical(canon + "\r", &fast));
}

// Up to kMostLineBytes a line may be a record, by either reader; a longer
// one never is.
TEST(HistoryLine, NoLineLongerThanTheMostIsARecord) {
  for (size_t bytes : {kMostLineBytes - 1, kMostLineBytes, kMostLineBytes + 1}) {
    const UploadRecord r = reg_of_line(5, bytes);
    std::string canonical = history_line(r);
    canonical.pop_back();
    ASSERT_EQ(canonical.size(), bytes);
    // The same members, ts last: a line only the general reader takes.
    const std::string ts = "\"ts\":5,";
    std::string other = "{" + canonical.substr(1 + ts.size());
    other.insert(other.size() - 1, "," + ts.substr(0, ts.size() - 1));
    ASSERT_EQ(other.size(), bytes);
    const bool record = bytes <= kMostLineBytes;
    for (const std::string& line : {canonical, other}) {
      std::optional<UploadRecord> got = parse_history_line(line),
                                  general = parse_history_line_json(line);
      EXPECT_EQ(got.has_value(), record) << bytes;
      EXPECT_EQ(general.has_value(), record) << bytes;
      EXPECT_TRUE(!got || *got == r) << bytes;
      EXPECT_TRUE(!general || *general == r) << bytes;
    }
    UploadRecord fast;
    EXPECT_EQ(parse_history_line_canonical(canonical, &fast), record) << bytes;
    EXPECT_FALSE(parse_history_line_canonical(other, &fast)) << bytes;
  }
}

// Lines near the canonical form with random damage: the fast reader either
// declines or agrees with the general one.
TEST(HistoryLine, FastReaderAgreesWithGeneralOnDamagedLines) {
  std::mt19937_64 rng(11);
  // Pieces that matter to a JSON reader: structure, halves of escapes, digits, and single bytes of
  // UTF-8. Some are harmless only together, as \xc3 followed by \xa9 is one whole letter, while
  // either alone is invalid.
  const std::string pieces[] = {
      "\"", "\\", "\\u",  "\\ud83d", "\\u00e9", "0",    "-",    "9", "}", "{", ",", ":",   " ",
      "\r", "\n", "\x7f", "\xc3",    "\xa9",    "\xff", "\x01", "e", ".", "[", "]", "null"};
  int accepted = 0;
  std::vector<std::string> lines;
  for (int i = 0; i < 20; ++i) lines.push_back(history_line(sample_record(i, 1718000000 + i * 7)));
  for (int n = 0; n < 5000; ++n) {
    std::string line = lines[rng() % lines.size()];
    line.pop_back();
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
      // The position may be one past the last character. Insert then appends and erase removes
      // nothing, both allowed by std::string; only the overwrite below needs its own bounds check.
      size_t at = rng() % (line.size() + 1);
      switch (rng() % 3) {
        case 0:
          line.insert(at, pieces[rng() % std::size(pieces)]);
          break;
        case 1:
          line.erase(at, 1 + rng() % 3);
          break;
        default:
          if (at < line.size()) line[at] = static_cast<char>(rng());
      }
    }
    // Adds 1 for a line the fast reader took and 0 for one it declined.
    accepted += read_both_ways(line);
  }
  EXPECT_GT(accepted, 100);  // the damage often leaves a line the fast reader takes
}

// Lines in the exact layout of history_line whose strings hold raw pieces:
// escapes good and bad, UTF-8 good and bad, control characters, quotes.
TEST(HistoryLine, FastReaderAgreesWithGeneralOnOddStrings) {
  std::mt19937_64 rng(13);
  const std::string good[] = {
      "a",       "abcdefgh", "0123456789abcdef", "\\\"", "\\\\", "\\/", "\\u00e9", "\\u00E9",
      "\\u0000", "\\u20ac",  "\\ud83d\\ude00",   "é",    "€",    "😀",   "\x7f",    " "};
  const std::string bad[] = {"\\ud83d",      "\\ude00",      "\\u12",    "\\x",
                             "\\",           "\"",           "\xc3",     "\x80",
                             "\xff",         "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80",
                             "\xf0\x9f\x98", "\x1f",         "\t"};
  auto text = [&] {
    std::string s;
    for (size_t k = rng() % 8; k > 0; --k) {
      // One piece in sixteen is bad. A line holds up to 28 pieces in its four texts, so a much
      // higher share would leave few lines for the fast reader to take.
      s += rng() % 16 ? good[rng() % std::size(good)] : bad[rng() % std::size(bad)];
    }
    return s;
  };
  int accepted = 0;
  for (int n = 0; n < 2000; ++n) {
    std::string line =
        "{\"ts\":" + std::to_string(static_cast<int64_t>(rng())) + ",\"fichero\":\"" + text() +
        "\",\"origen\":\"" + text() + "\",\"estado\":\"" + text() +
        "\",\"http\":" + std::to_string(rng() % 70000) + ",\"mensaje\":\"" + text() + "\"}";
    accepted += read_both_ways(line);
  }
  EXPECT_GT(accepted, 200);  // the test reaches the fast reader, not only its refusals
}

// --- Appending and reading the file ---

TEST(History, MissingFileReadsEmptyAndFirstAppendCreatesIt) {
  TempDir dir;
  EXPECT_TRUE(history_read(dir.path(), 300).empty());
  Figures f = history_figures(dir.path(), kToday);
  EXPECT_EQ(f.subidos_hoy, 0u);
  EXPECT_EQ(f.total_reg, 0u);
  // Reading must leave no trace: neither history_read nor history_figures may create the file they
  // did not find.
  EXPECT_FALSE(std::filesystem::exists(history_path(dir.path())));

  history_append(dir.path(), reg(kToday + 10));
  // Compared byte by byte: the first line of a new file has nothing before it, neither a mark nor
  // an empty line.
  EXPECT_EQ(read_test_file(dir / "history.jsonl"), history_line(reg(kToday + 10)));
  EXPECT_EQ(history_read(dir.path(), 300), std::vector<UploadRecord>{reg(kToday + 10)});
  EXPECT_EQ(history_figures(dir.path(), kToday).subidos_hoy, 1u);
}

TEST(History, AppendToMissingFolderMakesNoFolder) {
  TempDir dir;
  history_append(dir / "no-such-folder", reg(1));
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
}

// Each text of an appended record, as the file keeps it: whole up to
// kMostTextBytes, else cut where a character ends and marked.
TEST(History, LongTextsAreCutAsTheyAreAppended) {
  const size_t most = kMostTextBytes;
  const std::string mark = "\u2026";
  const std::string a(most, 'a');
  struct Case {
    std::string text;
    std::string kept;
  } cases[] = {
      {"", ""},
      {"corto \u00E9", "corto \u00E9"},
      {a, a},
      {a.substr(3) + "\u20AC", a.substr(3) + "\u20AC"},  // at the limit, ending in a character
      {a + "b", a.substr(3) + mark},
      {std::string(3 << 19, 'x'), std::string(most - 3, 'x') + mark},  // 1.5 MiB
      // A character across the cut is left out whole.
      {a.substr(4) + "\u20AC" + "zz", a.substr(4) + mark},
      {a.substr(5) + "\U0001F600" + "zz", a.substr(5) + mark},
      {a.substr(7) + "\U0001F600" + "zzzz", a.substr(7) + "\U0001F600" + mark},
  };
  for (std::string UploadRecord::*field : {&UploadRecord::fichero, &UploadRecord::origen_other,
                                           &UploadRecord::estado_other, &UploadRecord::mensaje}) {
    for (const Case& c : cases) {
      TempDir dir;
      UploadRecord r{kToday, "f", Origin::other, Outcome::other, 2, "m", "o", "e"};
      r.*field = c.text;
      history_append(dir.path(), r);
      UploadRecord want = r;
      want.*field = c.kept;
      EXPECT_LE(c.kept.size(), most);
      EXPECT_EQ(history_read(dir.path(), 1), std::vector<UploadRecord>{want}) << c.text.size();
      cut_long_texts(&r);
      EXPECT_EQ(r, want) << "the cut of a record handed on besides";
    }
  }
}

// A record the file cannot take (a full disk; here a folder in its place)
// is kept, written down once, and appended in order once the file takes it.
TEST(History, ARecordTheFileCannotTakeIsKeptAndAppendedInOrderLater) {
  TempDir dir;
  std::filesystem::create_directory(dir / "history.jsonl");
  history_append(dir.path(), reg(1));
  history_append(dir.path(), reg(2));
  EXPECT_EQ(history_unwritten(dir.path()), 2u);
  const std::string log = read_test_file(failure_log_path(dir.path()));
  const std::string line = "Z no se pudo anotar en history.jsonl (se anota en cuanto se pueda): ";
  EXPECT_THAT(log, testing::HasSubstr(line));
  EXPECT_EQ(log.find(line), log.rfind(line)) << "once, not once per record";

  std::filesystem::remove(dir / "history.jsonl");
  history_append_waiting(dir.path());
  EXPECT_EQ(history_unwritten(dir.path()), 0u);
  history_append(dir.path(), reg(3));
  EXPECT_EQ(history_read(dir.path(), 10), (std::vector<UploadRecord>{reg(3), reg(2), reg(1)}));
}

// Another copy holds the appends' lock (stopped in the middle of one): an
// append waits a moment, then keeps its record; later ones do not wait.
TEST(History, AnAppendLockHeldElsewhereHoldsAnAppendUpForAMomentOnly) {
  TempDir dir;
  Child holder;
  ASSERT_TRUE(
      child_start(holder, platform::path_text(test_program_path()), {},
                  {{"BRIVOLA_HOLD_APPEND", platform::path_text(history_path(dir.path()))}}));
  ASSERT_TRUE(child_says(holder, "bloqueado", std::chrono::minutes(1))) << holder.stderr_text;
  history_append(dir.path(), reg(1));
  history_append(dir.path(), reg(2));
  EXPECT_EQ(history_unwritten(dir.path()), 2u);
  child_kill(holder);
  history_append_waiting(dir.path());
  EXPECT_EQ(history_unwritten(dir.path()), 0u);
  EXPECT_EQ(history_read(dir.path(), 10), (std::vector<UploadRecord>{reg(2), reg(1)}));
}

TEST(History, UnreadableHistoryReadsEmpty) {
  TempDir dir;
  std::filesystem::create_directory(dir / "history.jsonl");  // a folder, not a file
  // The callers get an empty history and zero figures rather than an error, the same as for a
  // missing file.
  EXPECT_TRUE(history_read(dir.path(), 300).empty());
  EXPECT_EQ(history_figures(dir.path(), kToday).total_reg, 0u);
}

TEST(History, CrlfReadsAsLf) {
  TempDir dir;
  std::string lf, crlf;
  for (int i = 0; i < 5; ++i) {
    std::string line = history_line(reg(kToday + i));
    lf += line;
    // Puts the carriage return just before the line feed that history_line has already written.
    line.insert(line.size() - 1, "\r");
    crlf += line;
  }
  write_test_file(dir / "history.jsonl", crlf);
  std::vector<UploadRecord> got = history_read(dir.path(), 300);
  write_test_file(dir / "history.jsonl", lf);
  // Both versions go into the same file within moments. The later time marks the second as
  // changed, so the read below does not have to rely on the clock having moved between the writes.
  touch_later(dir / "history.jsonl");
  EXPECT_EQ(got, history_read(dir.path(), 300));
  EXPECT_EQ(got.size(), 5u);
}

TEST(History, LastLineWithoutLineFeedIsARecord) {
  TempDir dir;
  std::string last = history_line(reg(kToday + 2));
  last.pop_back();
  write_test_file(dir / "history.jsonl", history_line(reg(kToday + 1)) + last);
  // The unfinished last line is the newest record and comes first; the figures below count it as
  // well.
  EXPECT_EQ(stamps(history_read(dir.path(), 300)), (std::vector<int64_t>{kToday + 2, kToday + 1}));
  EXPECT_EQ(history_figures(dir.path(), kToday).total_reg, 2u);
}

TEST(History, BadLinesAreSkippedAlone) {
  TempDir dir;
  std::string text;
  text += history_line(reg(kToday + 1));
  // From here to the NUL bytes no line is a record. Those that look like one carry a stamp of 5 or
  // 1.5, which is absent from the expected list, so one accepted by mistake shows at once.
  text += "\n";                             // empty
  text += "   \n";                          // blank
  text += "{\"ts\":5,\"fichero\":\"cut\n";  // cut short
  // The same key twice makes the line invalid; neither value is preferred.
  text +=
      "{\"ts\":5,\"fichero\":\"a\",\"fichero\":\"b\",\"origen\":\"auto\",\"estado\":\"subido\","
      "\"http\":1,\"mensaje\":\"\"}\n";
  text +=
      "{\"ts\":5,\"fichero\":\"a\",\"origen\":\"auto\",\"estado\":\"subido\",\"http\":70000,"
      "\"mensaje\":\"\"}\n";
  text +=
      "{\"ts\":5,\"fichero\":\"a\",\"origen\":\"auto\",\"estado\":\"subido\",\"http\":-1,"
      "\"mensaje\":\"\"}\n";
  text +=
      "{\"ts\":1.5,\"fichero\":\"a\",\"origen\":\"auto\",\"estado\":\"subido\",\"http\":1,"
      "\"mensaje\":\"\"}\n";
  text += "{\"ts\":5,\"fichero\":\"a\",\"origen\":\"auto\",\"estado\":\"subido\",\"http\":1}\n";
  text +=
      "{\"ts\":5,\"fichero\":null,\"origen\":\"auto\",\"estado\":\"subido\",\"http\":1,\"mensaje\":"
      "\"\"}\n";
  text +=
      "{\"ts\":5,\"fichero\":\"\xff\",\"origen\":\"auto\",\"estado\":\"subido\",\"http\":1,"
      "\"mensaje\":\"\"}\n";
  text += "\xc3\x28 not UTF-8 outside a record\n";
  // Deeper than the 128 levels the general reader accepts, and never closed.
  text += std::string(200, '[') + "\n";
  // The explicit length is needed: from the literal alone std::string would stop at the first NUL
  // and the line would be empty.
  text += std::string("\0\0\0\0", 4) + "\n";  // what a crash can leave
  text += history_line(reg(kToday + 2));
  // A good record again: an unknown key is ignored, whatever its value. The array form after it is
  // good too, having the six values in field order.
  text +=
      "{\"ts\":9,\"fichero\":\"a\",\"origen\":\"auto\",\"estado\":\"subido\",\"http\":1,"
      "\"mensaje\":\"\",\"x\":[{}]}\n";
  text += "[10,\"a.edi\",\"auto\",\"subido\",200,\"ok\"]\n";
  write_test_file(dir / "history.jsonl", text);
  EXPECT_EQ(stamps(history_read(dir.path(), 300)),
            (std::vector<int64_t>{10, 9, kToday + 2, kToday + 1}));
  expect_same_as_full_read(dir.path());
}

// A line longer than any record, a record's form or not, and a tail of NUL
// bytes that a crash left: each is skipped as it is read, and the records
// around them are read, also one appended after the tail.
TEST(History, LinesLongerThanAnyRecordAreSkippedAndTheRestRead) {
  TempDir dir;
  std::string text = history_line(reg(kToday + 1));
  text += history_line(reg_of_line(kToday + 100, kMostLineBytes + 1));
  text += history_line(reg(kToday + 2));
  text += std::string(3 << 20, 'x') + "\n";
  text += history_line(reg(kToday + 3));
  text += history_line(reg_of_line(kToday + 4, kMostLineBytes));  // the longest a record can be
  text += history_line(reg(kToday + 5));
  text += std::string(3 << 20, '\0');
  write_test_file(dir / "history.jsonl", text);

  const std::vector<int64_t> around = {kToday + 5, kToday + 4, kToday + 3, kToday + 2, kToday + 1};
  EXPECT_EQ(stamps(history_read(dir.path(), 300)), around);
  EXPECT_EQ(history_figures(dir.path(), kToday).total_reg, 5u);
  expect_same_as_full_read(dir.path());

  history_append(dir.path(), reg(kToday + 6));
  std::vector<int64_t> more = around;
  more.insert(more.begin(), kToday + 6);
  EXPECT_EQ(stamps(history_read(dir.path(), 300)), more);
  expect_same_as_full_read(dir.path());
  history_forget(dir.path());
  EXPECT_EQ(stamps(history_read(dir.path(), 300)), more) << "read afresh";
  EXPECT_EQ(stamps(history_read(dir.path(), 6000)), more) << "straight from the file";
}

TEST(History, LimitTakesTheNewestLinesLastFirst) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 500; ++i) text += history_line(reg(kToday + i));
  write_test_file(dir / "history.jsonl", text);
  std::vector<UploadRecord> got = history_read(dir.path(), 300);
  ASSERT_EQ(got.size(), 300u);
  for (size_t k = 0; k < got.size(); ++k)
    EXPECT_EQ(got[k].ts, kToday + 499 - static_cast<int64_t>(k));
  EXPECT_EQ(history_read(dir.path(), 501).size(), 500u);
  EXPECT_EQ(history_read(dir.path(), 100000).size(), 500u);
  EXPECT_EQ(history_read(dir.path(), 1), std::vector<UploadRecord>{reg(kToday + 499)});
  EXPECT_TRUE(history_read(dir.path(), 0).empty());
}

TEST(History, FiguresCountSubidosOfTheUtcDay) {
  struct Case {
    int64_t now;
    int64_t ts;
    std::string estado;
    uint64_t hoy;
  } cases[] = {
      {kToday + 3600, kToday - 1, "subido", 0},         // 23:59:59 yesterday
      {kToday + 3600, kToday, "subido", 1},             // 00:00:00 today
      {kToday + kDay - 1, kToday, "subido", 1},         // the day's last second
      {kToday + kDay, kToday + kDay - 1, "subido", 0},  // tomorrow already
      {kToday + 3600, kToday + 5, "rechazado", 0},
      {kToday + 3600, kToday + 5, "error-red", 0},
      {kToday + 3600, kToday + 5, "Subido", 0},
      {kToday + 3600, kToday + 5, "subido ", 0},
      {-1, -kDay, "subido", 1},  // 1969-12-31: days round down
      {-1, 0, "subido", 0},
      {0, -1, "subido", 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    UploadRecord r = reg(c.ts);
    // Through the setter, "Subido" and "subido " become Outcome::other with their text kept, and
    // so do not count as uploads.
    set_estado_text(c.estado, &r);
    // The counted records are manual ones, so a count that took automatic uploads alone would
    // fail.
    r.origen = c.hoy ? Origin::manual : Origin::automatic;
    history_append(dir.path(), r);
    Figures f = history_figures(dir.path(), c.now);
    EXPECT_EQ(f.subidos_hoy, c.hoy) << c.now << " " << c.ts << " " << c.estado;
    EXPECT_EQ(f.total_reg, 1u);
  }
}

// Figures look at the newest 100000 records only, also while the newest is a
// line without its LF.
TEST(History, FiguresLookAtTheNewest100000) {
  TempDir dir;
  auto short_line = [](int64_t ts, const char* estado) {
    return "{\"ts\":" + std::to_string(ts) +
           ",\"fichero\":\"f\",\"origen\":\"auto\",\"estado\":\"" + estado +
           "\",\"http\":200,\"mensaje\":\"\"}\n";
  };
  std::string text;
  for (int i = 0; i < 50; ++i) text += short_line(kToday, "subido");  // beyond the window
  // The window: every fourth subido today, the rest refused or of yesterday.
  for (int j = 0; j < 100000; ++j) {
    // In each group of four, j = 0 is an upload of today, 1 and 3 are uploads of yesterday, and 2
    // is a refusal of today. Only the first counts: 100000 / 4 = 25000.
    text += j % 4 == 0 ? short_line(kToday + 1, "subido")
                       : short_line(j % 2 ? kToday - 1 : kToday, j % 2 ? "subido" : "rechazado");
  }
  write_test_file(dir / "history.jsonl", text);
  Figures f = history_figures(dir.path(), kToday + 100);
  EXPECT_EQ(f.total_reg, 100000u);
  EXPECT_EQ(f.subidos_hoy, 25000u);

  std::string tail = short_line(kToday, "rechazado");
  tail.pop_back();
  append_raw(dir / "history.jsonl", tail);  // pushes j=0 (subido today) out
  f = history_figures(dir.path(), kToday + 100);
  EXPECT_EQ(f.total_reg, 100000u);
  // The new line is a refusal and adds nothing, while the record that left the window was counted:
  // 25000 - 1.
  EXPECT_EQ(f.subidos_hoy, 24999u);

  // The leading line feed only ends the line already there and must not make it count a second
  // time. The new upload adds one and j = 1, of yesterday, takes nothing away, so the count
  // returns to 25000.
  append_raw(dir / "history.jsonl", "\n" + short_line(kToday, "subido"));  // pushes j=1 out
  f = history_figures(dir.path(), kToday + 100);
  EXPECT_EQ(f.total_reg, 100000u);
  EXPECT_EQ(f.subidos_hoy, 25000u);
  EXPECT_EQ(history_read(dir.path(), 2)[1].estado, Outcome::rejected);
}

TEST(History, ConcurrentAppendsNeverMix) {
  TempDir dir;
  constexpr int kThreads = 8, kEach = 1000;
  std::string long_text(600, 'x');
  long_text += "ñ€";
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The thread's name and the loop index together identify each record, which lets the set
        // below reveal a lost or doubled one.
        history_append(dir.path(), UploadRecord{i, "hilo" + std::to_string(t), Origin::automatic,
                                                Outcome::uploaded, 200, long_text});
      }
    });
  }
  for (std::thread& th : threads) th.join();

  std::string text = read_test_file(dir / "history.jsonl");
  std::set<std::pair<std::string, int64_t>> seen;
  size_t lines = 0;
  // Walks the file from one line feed to the next. A broken line stops the test here, where
  // history_read would merely skip it and hide the damage.
  for (size_t start = 0, lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    ++lines;
    std::optional<UploadRecord> r =
        parse_history_line(std::string_view(text).substr(start, lf - start));
    ASSERT_TRUE(r) << "line " << lines;
    EXPECT_EQ(r->mensaje, long_text);
    seen.emplace(r->fichero, r->ts);
  }
  EXPECT_EQ(lines, 8000u);
  // With as many distinct pairs as lines, each of the 8 * 1000 records is there exactly once.
  EXPECT_EQ(seen.size(), 8000u);
  EXPECT_EQ(history_read(dir.path(), 100000).size(), 8000u);
}

TEST(History, AnAppendAfterACutLastLineStartsALineOfItsOwn) {
  const std::string whole =
      R"({"ts":1,"fichero":"a.csv","origen":"auto","estado":"subido","http":201,"mensaje":""})"
      "\n";
  struct Case {
    std::string before;
    std::string separator;  // what the append puts before its line
  } cases[] = {
      {"", ""},
      {whole, ""},
      {whole + R"({"ts":2,"fich)", "\n"},  // cut by a full disk or a power cut
      {"x", "\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // For the empty case no file is made at all, so the append has to create it.
    if (!c.before.empty()) append_raw(dir / "history.jsonl", c.before);
    history_append(dir.path(), reg(kToday + 5, Outcome::uploaded, "nuevo.csv"));
    // What was there stays byte for byte. The cut piece becomes a bad line of its own, skipped
    // when reading, instead of swallowing the new record.
    EXPECT_EQ(
        read_test_file(dir / "history.jsonl"),
        c.before + c.separator + history_line(reg(kToday + 5, Outcome::uploaded, "nuevo.csv")));
    std::vector<UploadRecord> regs = history_read(dir.path(), 10);
    ASSERT_FALSE(regs.empty()) << c.before;
    EXPECT_EQ(regs[0].fichero, "nuevo.csv") << "the new record is read, whatever came before";
  }
}

TEST(History, TwoProcessesAppendingKeepWholeLines) {
  // Two copies of the program may share one data folder; see test_main.cc
  // for the part the test program plays here.
  TempDir dir;
  const std::string program = platform::path_text(test_program_path());
  // The variable carries the folder to the child processes; the argument, "uno" or "dos", is the
  // fichero their records are found under below.
  const std::map<std::string, std::string> env = {
      {"BRIVOLA_APPEND_HISTORY", platform::path_text(dir.path())}};
  Child one, two;
  ASSERT_TRUE(child_start(one, program, {"uno"}, env));
  // Both are started before either is waited for, so that their appends can overlap.
  ASSERT_TRUE(child_start(two, program, {"dos"}, env));
  ASSERT_EQ(child_wait(one, std::chrono::seconds(120)), 0);
  ASSERT_EQ(child_wait(two, std::chrono::seconds(120)), 0);

  std::string text = read_test_file(dir / "history.jsonl");
  std::map<std::string, std::set<int64_t>> seen;
  size_t lines = 0;
  for (size_t start = 0, lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    ++lines;
    std::optional<UploadRecord> r =
        parse_history_line(std::string_view(text).substr(start, lf - start));
    ASSERT_TRUE(r) << "line " << lines;
    seen[r->fichero].insert(r->ts);
  }
  // Lines and distinct stamps are both counted: 2000 whole lines, of which each process has 1000
  // different ones.
  EXPECT_EQ(lines, 2000u);
  EXPECT_EQ(seen["uno"].size(), 1000u);
  EXPECT_EQ(seen["dos"].size(), 1000u);
}

// --- What reads cache between calls ---

TEST(HistoryCache, FollowsAppendsAndLinesBeingWritten) {
  TempDir dir;
  std::filesystem::path file = dir / "history.jsonl";
  // Read once while there is no file, so that the first append must be noticed against a
  // remembered empty history.
  expect_same_as_full_read(dir.path());
  for (int i = 0; i < 20; ++i)
    history_append(dir.path(), reg(kToday + i, i % 3 ? Outcome::uploaded : Outcome::rejected));
  expect_same_as_full_read(dir.path());

  // A line arriving in pieces: cut short, then whole without its LF, then ended.
  std::string line = history_line(reg(kToday + 100));
  append_raw(file, line.substr(0, 30));
  expect_same_as_full_read(dir.path());
  // Everything from byte 30 up to, but without, the line feed: size - 30 - 1 bytes. The line is
  // now a whole record and must be read as one.
  append_raw(file, line.substr(30, line.size() - 31));
  expect_same_as_full_read(dir.path());
  EXPECT_EQ(history_read(dir.path(), 1)[0].ts, kToday + 100);
  // Ends a record that has already been read as the unfinished last line. It must still be there
  // once, not twice.
  append_raw(file, "\r\n");
  expect_same_as_full_read(dir.path());

  // Bad lines, and a last line that stays bad.
  append_raw(file, "garbage\n\n" + history_line(reg(kToday + 101)) + "{\"ts\":");
  expect_same_as_full_read(dir.path());
  // Completes the line to {"ts":7}, which is valid JSON but lacks the other keys, so it remains no
  // record.
  append_raw(file, "7}\n");
  expect_same_as_full_read(dir.path());
}

TEST(HistoryCache, KeepsMoreThanThePageAsksFor) {
  TempDir dir;
  std::string text;
  // With the 30 appended below, the file goes from 5990 to 6020 records and so passes the limit of
  // 6000 that expect_same_as_full_read asks for.
  for (int i = 0; i < 5990; ++i)
    text += history_line(reg(kToday + i, i % 2 ? Outcome::uploaded : Outcome::network_error));
  write_test_file(dir / "history.jsonl", text);
  expect_same_as_full_read(dir.path());
  for (int i = 0; i < 30; ++i) {
    history_append(dir.path(), reg(kToday + 10000 + i));
    history_figures(dir.path(), kToday);  // each append read on its own: the kept ones move on
  }
  expect_same_as_full_read(dir.path());
}

// Lines longer than one read from the end, and more appended at once than
// is read to catch up. A record's line may be as long as kMostLineBytes; a
// longer one is skipped, even in a record's form.
TEST(HistoryCache, LongLinesAndLargeAppends) {
  TempDir dir;
  std::filesystem::path file = dir / "history.jsonl";
  UploadRecord big = reg(kToday + 2);
  big.mensaje = std::string(3 << 19, 'x') + "ñ";  // 1.5 MiB
  const UploadRecord longest = reg_of_line(kToday + 6, kMostLineBytes);
  const UploadRecord big_tail = reg_of_line(kToday + 5, kMostLineBytes);
  std::string tail = history_line(big_tail);
  tail.pop_back();
  write_test_file(file, history_line(reg(kToday + 1)) + history_line(big) + history_line(longest) +
                            history_line(reg(kToday + 3)) + std::string(5 << 18, '[') + "\n" +
                            history_line(reg(kToday + 4)) + tail);
  std::vector<UploadRecord> got = history_read(dir.path(), 10);
  EXPECT_EQ(stamps(got),
            (std::vector<int64_t>{kToday + 5, kToday + 4, kToday + 3, kToday + 6, kToday + 1}));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(got[0] == big_tail);
  EXPECT_TRUE(got[3] == longest);

  // Over 8 MiB at once: 50,000 lines of one shape.
  UploadRecord r = reg(0, Outcome::uploaded, "lista_carga.csv");
  r.mensaje = std::string(150, 'm');
  std::string rest = history_line(r).substr(std::string("{\"ts\":0").size());
  std::string many = "\n";
  for (int i = 1; i <= 50000; ++i) many += "{\"ts\":" + std::to_string(kToday + 10 + i) + rest;
  ASSERT_GT(many.size(), 8u << 20);
  append_raw(file, many);
  Figures f = history_figures(dir.path(), kToday);
  EXPECT_EQ(f.total_reg, 50005u);
  EXPECT_EQ(f.subidos_hoy, 50005u);
  r.ts = kToday + 10 + 50000;
  EXPECT_EQ(history_read(dir.path(), 1), std::vector<UploadRecord>{r});
  history_forget(dir.path());
  Figures again = history_figures(dir.path(), kToday);
  EXPECT_EQ(again.total_reg, f.total_reg);
  EXPECT_EQ(again.subidos_hoy, f.subidos_hoy);
}

// A line that grows past kMostLineBytes while reads follow the file, in
// pieces smaller than that and larger: skipped from then on, however it
// ends, and what comes after it read.
TEST(HistoryCache, FollowsALineThatGrowsTooLongToBeARecord) {
  TempDir dir;
  std::filesystem::path file = dir / "history.jsonl";
  append_raw(file, history_line(reg(kToday + 1)));
  expect_same_as_full_read(dir.path());

  // A record's form in quarters of the most: the fifth takes it past, the seventh
  // is its LF alone.
  const std::string line = history_line(reg_of_line(kToday + 2, kMostLineBytes / 4 * 6));
  for (size_t at = 0; at < line.size(); at += kMostLineBytes / 4) {
    append_raw(file, line.substr(at, kMostLineBytes / 4));
    expect_same_as_full_read(dir.path());
  }
  append_raw(file, history_line(reg(kToday + 3)));
  expect_same_as_full_read(dir.path());

  append_raw(file, std::string(3 << 20, '\0'));  // more than the line's most at once
  expect_same_as_full_read(dir.path());
  append_raw(file, std::string(100, '\0'));
  expect_same_as_full_read(dir.path());
  history_append(dir.path(), reg(kToday + 4));
  expect_same_as_full_read(dir.path());
  EXPECT_EQ(stamps(history_read(dir.path(), 10)),
            (std::vector<int64_t>{kToday + 4, kToday + 3, kToday + 1}));
}

TEST(HistoryCache, SeesTruncationReplacementAndEdits) {
  TempDir dir;
  std::filesystem::path file = dir / "history.jsonl";
  std::string text;
  for (int i = 0; i < 300; ++i) text += history_line(reg(kToday + i));
  write_test_file(file, text);
  expect_same_as_full_read(dir.path());

  // Shrunk.
  std::filesystem::resize_file(file, text.size() / 2);
  expect_same_as_full_read(dir.path());
  // Emptied and written again past where it ended.
  std::string other;
  for (int i = 0; i < 400; ++i) other += history_line(reg(kToday - kDay + i, Outcome::rejected));
  // The file is longer than before, as after an append, but its old part is different too. Taking
  // the growth alone as new lines would leave records that no longer exist.
  write_test_file(file, other);
  expect_same_as_full_read(dir.path());

  // Replaced by another file.
  std::string replacement;
  for (int i = 0; i < 50; ++i) replacement += history_line(reg(kToday + 5000 + i));
  write_test_file(dir / "nuevo", replacement);
  // The name now leads to another file, whose content was never appended to the one read before.
  std::filesystem::rename(dir / "nuevo", file);
  expect_same_as_full_read(dir.path());

  // A line inserted before the end, then an append.
  std::string edited = replacement;
  edited.insert(history_line(reg(0)).size() * 10, history_line(reg(kToday + 7)));
  {
    // Opening for both input and output keeps the content and writes over it from the start.
    // Output alone would empty the file first.
    std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.write(edited.data(), static_cast<std::streamsize>(edited.size()));
  }
  // No read comes between the edit and the append, so the next one meets both changes at once and
  // cannot treat the growth as a plain append.
  history_append(dir.path(), reg(kToday + 9999));
  expect_same_as_full_read(dir.path());

  // The newest complete line changed in place, and an append.
  std::string now = read_test_file(file);
  // The last "subido" belongs to the newest line. With a capital it becomes Outcome::other, so
  // both the record and the count of uploads change while the length of the line does not.
  now[now.rfind("subido")] = 'S';
  {
    std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.write(now.data(), static_cast<std::streamsize>(now.size()));
  }
  history_append(dir.path(), reg(kToday + 10000));
  expect_same_as_full_read(dir.path());

  // An old line changed in place, same size, later.
  now = read_test_file(file);
  // The first match is in the oldest line with that text, far from the end of the file where
  // appends show.
  now[now.find("subido")] = 'X';
  {
    std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.write(now.data(), static_cast<std::streamsize>(now.size()));
  }
  // Neither the size nor the end of the file has changed, so the later time is what tells this
  // file from the one already read.
  touch_later(file);
  expect_same_as_full_read(dir.path());

  // Removed, then started again.
  std::filesystem::remove(file);
  // A removed file must read as empty, not as what was last seen; the append after it starts a
  // history of one record.
  expect_same_as_full_read(dir.path());
  history_append(dir.path(), reg(kToday + 1));
  expect_same_as_full_read(dir.path());
}

TEST(HistoryCache, ReadsWhileOthersAppend) {
  TempDir dir;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i)
        history_append(dir.path(), reg(kToday + i, t ? Outcome::uploaded : Outcome::rejected));
    });
  }
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        Figures f = history_figures(dir.path(), kToday);
        std::vector<UploadRecord> regs = history_read(dir.path(), 400);
        // Both figures must come from the same state of the file: a count of uploads taken later
        // than the total could exceed it.
        EXPECT_LE(f.subidos_hoy, f.total_reg);
        EXPECT_LE(regs.size(), 400u);
      }
    });
  }
  // The writers are joined first and `done` is set only then, so the readers keep going for as
  // long as lines are added. Joining the readers before setting it would wait forever.
  for (std::thread& th : threads) th.join();
  done = true;
  for (std::thread& th : readers) th.join();
  expect_same_as_full_read(dir.path());
  // Two writers of 500 records each; none may be missing once the readers have stopped.
  EXPECT_EQ(history_figures(dir.path(), kToday).total_reg, 1000u);
}

}  // namespace
