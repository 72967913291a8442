/*
 * Pins the exact bytes the writer produces and which texts the reader takes or refuses. Writer
 * cases compare whole output strings, while reader cases look at whether a value came back, at its
 * number kind and at a few contents.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace {

// Expected texts are mostly raw strings, so the backslashes in them are bytes of the output. The
// 0x7F, non-ASCII and U+FFFD cases use ordinary literals because those bytes must appear
// unescaped.
TEST(JsonWriter, EscapesExactlyAsTheFilesNeed) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00", 1), R"("\u0000")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"/", R"("/")"},
      {"\x7f", "\"\x7f\""},
      {"é€😀", "\"é€😀\""},
      {"\xff", "\"\xEF\xBF\xBD\""},  // invalid UTF-8 never makes writing fail
  };
  for (const Case& c : cases) EXPECT_EQ(json_dump(json(c.in)), c.out) << c.in;
}

TEST(JsonWriter, ObjectsAreCompactWithKeysAscending) {
  json o;
  // Keys go in out of order, so the expected text holds only if the writer sorts them.
  o["vigilando"] = true;
  o["configurada"] = false;
  o["intervalo"] = 30;
  o["a"] = json::array({1, "x"});
  EXPECT_EQ(json_dump(o), R"({"a":[1,"x"],"configurada":false,"intervalo":30,"vigilando":true})");
}

TEST(JsonReader, AcceptsOneValueWithJsonWhitespaceAround) {
  EXPECT_TRUE(json_parse(" \t\r\n{} \n"));
  EXPECT_TRUE(json_parse("[1,2]"));
  EXPECT_TRUE(json_parse("\"x\""));
}

TEST(JsonReader, RefusesWhatTheFilesMustNotHold) {
  const char* bad[] = {
      "",
      "\xEF\xBB\xBF{}",          // byte-order mark
      "{} x",                    // content after the value
      "{}{}",                    // two values
      R"({"a":1,"a":2})",        // repeated key
      R"({"a":{"b":1,"b":1}})",  // repeated key, nested
      "\xC2\xA0{}",              // non-JSON white space
      "{\"a\":\"\xff\"}",        // invalid UTF-8 in a string
      "[1,]",
      "// c\n{}",
  };
  for (const char* t : bad) EXPECT_FALSE(json_parse(t)) << t;
}

TEST(JsonReader, NestingStopsAt128Levels) {
  EXPECT_TRUE(json_parse(std::string(128, '[') + std::string(128, ']')));
  EXPECT_FALSE(json_parse(std::string(129, '[') + std::string(129, ']')));
  // Far beyond the limit, to show that depth is refused without exhausting the stack.
  EXPECT_FALSE(json_parse(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_FALSE(json_parse(std::string(100000, '[')));
}

TEST(JsonReader, TellsNumberKindsApart) {
  EXPECT_TRUE(json_parse("5")->is_number_unsigned());
  // 2^64 - 1 is the largest value uint64_t holds; one more has to become a float.
  EXPECT_TRUE(json_parse("18446744073709551615")->is_number_unsigned());
  EXPECT_TRUE(json_parse("18446744073709551616")->is_number_float());
  EXPECT_TRUE(json_parse("-5")->is_number_integer());
  // is_number_integer() is also true for unsigned values, so this line is what proves -5 is
  // signed.
  EXPECT_FALSE(json_parse("-5")->is_number_unsigned());
  EXPECT_TRUE(json_parse("10.5")->is_number_float());
  EXPECT_TRUE(json_parse("1e3")->is_number_float());
  EXPECT_TRUE(json_parse("1.0")->is_number_float());
}

TEST(JsonReader, MinusZeroIsTheUnsignedZeroItsTextReadsAs) {
  for (const char* text : {"-0", "[-0]", R"({"n":-0})"}) {
    std::optional<json> v = json_parse(text);
    ASSERT_TRUE(v) << text;
    // front() gives the first element of the array or the first member's value of the object, so
    // one check serves the three shapes.
    const json& n = v->is_primitive() ? *v : v->front();
    EXPECT_TRUE(n.is_number_unsigned()) << text;
    EXPECT_EQ(n.get<uint64_t>(), 0u) << text;
  }
  EXPECT_TRUE(json_parse("-0.0")->is_number_float());
}

TEST(JsonReader, KeepsRepeatedKeysInDifferentObjects) {
  std::optional<json> v = json_parse(R"([{"a":1},{"a":2}])");
  ASSERT_TRUE(v);
  // Reading 2 from the second object shows that key tracking starts afresh for each object.
  EXPECT_EQ((*v)[1]["a"], 2);
}

}  // namespace
