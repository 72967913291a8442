/*
 * Checks two functions of the client that need no server: the choice of base addresses and the
 * message drawn from an answer body. Each test walks a table of inputs with the exact result
 * expected, and prints the input of a row that fails. The calls share no state, so rows can be
 * added or moved freely.
 */
#include "upload/service_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char kSummary[] = R"({"summary":{"published":12,"pending":0,"rejected":1,"failed":0}})";
const char kSummaryMessage[] = "CSV: 12 publicados, 0 pendientes, 1 rechazados, 0 con error";

TEST(UploadBasesTest, Table) {
  struct Case {
    const char* api_url;
    const char* first;
    const char* second;
  } cases[] = {
      {"https://h/portal//", "https://h/portal", "https://h"},
      {"https://h/portal/portal", "https://h/portal/portal", "https://h"},
      {"https://h//portal", "https://h//portal", "https://h"},
      {"https://h", "https://h", "https://h/portal"},
      {"https://h/", "https://h", "https://h/portal"},
      {"https://h/api", "https://h/api", "https://h/api/portal"},
      {"https://h/Portal", "https://h/Portal", "https://h/Portal/portal"},
      {"https://h/xportal", "https://h/xportal", "https://h/xportal/portal"},
      {"", "", "/portal"},
  };
  for (const Case& c : cases) {
    // Comparing whole vectors fixes the order of the bases and their number, not just their
    // presence.
    EXPECT_EQ(upload_bases(c.api_url), (std::vector<std::string>{c.first, c.second})) << c.api_url;
  }
}

// The body is tried as an object with "summary", then a string "status", then a string "detail",
// and otherwise becomes trimmed text. A count that is a string, a fraction or above the signed
// 64-bit maximum reads as 0. The row with "status" twice expects the raw text, so json_parse must
// yield no value for a repeated key.
TEST(AnswerMessageTest, Table) {
  const std::string a1000(1000, 'a');
  const std::string a300(300, 'a');
  // 299 ASCII bytes and then a two-byte letter that byte 300 would cut.
  const std::string cut = std::string(299, 'a') + "\xC3\xB1" + "bbb";
  // 129 nested objects, 775 bytes in all. The outermost has none of the keys looked for, so the
  // raw text is expected, cut at 300 bytes.
  std::string deep;
  for (int i = 0; i < 129; ++i) deep += R"({"a":)";
  deep += "1" + std::string(129, '}');
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      // "summary" decides first, whatever else is there.
      {kSummary, kSummaryMessage},
      {R"({"summary":{"published":3,"pending":"2","rejected":-1,"failed":1.0},"status":"x"})",
       "CSV: 3 publicados, 0 pendientes, -1 rechazados, 0 con error"},
      {R"({"summary":null})", "CSV: 0 publicados, 0 pendientes, 0 rechazados, 0 con error"},
      {R"({"summary":[1,2]})", "CSV: 0 publicados, 0 pendientes, 0 rechazados, 0 con error"},
      {R"({"summary":{"published":9223372036854775807,"pending":9223372036854775808,)"
       R"("rejected":-9223372036854775808,"failed":2.5}})",
       "CSV: 9223372036854775807 publicados, 0 pendientes, -9223372036854775808 rechazados, 0 "
       "con error"},
      // "status" with its optional parts, in their order.
      {R"({"status":"aceptado","reference":"R1","publicCode":"C7"})",
       "aceptado \u00B7 ref R1 \u00B7 c\u00F3digo C7"},
      {R"({"error":"duplicado","publicCode":"","reference":"R1","status":"aceptado"})",
       "aceptado \u00B7 ref R1 \u00B7 duplicado"},
      {R"({"status":"ok","reference":5,"publicCode":null,"error":["e"]})", "ok"},
      {R"({"status":"con \"comillas\" y \u00e9"})", "con \"comillas\" y \u00E9"},
      {R"({"status":""})", ""},
      // The service's words are cut alike in every form, where a character ends.
      {R"({"status":")" + a1000 + R"("})", a300 + "\u2026"},
      {R"({"status":")" + a300 + R"("})", a300},
      {R"({"status":")" + cut + R"("})", std::string(299, 'a') + "\u2026"},
      {R"({"status":"ok","reference":")" + a1000 + R"("})",
       "ok \u00B7 ref " + a300.substr(10) + "\u2026"},
      {R"({"detail":")" + cut + R"("})", std::string(299, 'a') + "\u2026"},
      {R"({"detail":")" + a1000 + R"("})", a300 + "\u2026"},
      // "detail" when "status" is not a string.
      {R"({"status":5,"detail":"Formato no v\u00e1lido"})", "Formato no v\u00E1lido"},
      {R"({"detail":"solo detalle","x":1})", "solo detalle"},
      // Everything else is the trimmed text.
      {R"({"status":5,"detail":7})", R"({"status":5,"detail":7})"},
      {R"("ok")", R"("ok")"},
      {R"([{"status":"ok"}])", R"([{"status":"ok"}])"},
      {"  ok \r\n", "ok"},
      {"\u00A0\u3000texto\u2028", "texto"},
      {R"({"status":"ok"} x)", R"({"status":"ok"} x)"},
      {R"({"status":"a","status":"b"})", R"({"status":"a","status":"b"})"},
      {deep, deep.substr(0, 300) + "\u2026"},
      {"", ""},
      {" \t\r\n", ""},
      {a300, a300},
      {"  " + a300 + "\n", a300},
      {a1000, a300 + "\u2026"},
      {cut, std::string(299, 'a') + "\u2026"},
      {"mal \xFF byte", "mal \uFFFD byte"},
      // Repaired before it is read as JSON.
      {"{\"status\":\"a\xC3\"}", "a\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_message(c.body), c.message) << c.body;
}

}  // namespace
