#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// The first and last code point of each sequence length: where an encoder
// or decoder that is off by one bit shows.
TEST(Utf8, TheEdgesOfEachLengthGoBothWays) {
  struct Case {
    char32_t cp;
    std::string_view bytes;
  };
  const Case cases[] = {
      {0x00, std::string_view("\x00", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.cp));
    std::string out = "a";
    utf8_append(out, c.cp);
    EXPECT_EQ(out.substr(1), c.bytes);
    size_t bad = 0;
    ASSERT_EQ(utf8_sequence(c.bytes, &bad), c.bytes.size());
    EXPECT_EQ(utf8_decode(c.bytes, c.bytes.size()), c.cp);
    EXPECT_TRUE(is_valid_utf8(c.bytes));
  }
}

// Overlong forms, surrogates, code points above U+10FFFF, bytes that start
// nothing and a sequence cut short: no sequence, and the part one U+FFFD
// replaces.
TEST(Utf8, InvalidSequencesAreRefusedWithTheirMaximalPart) {
  struct Case {
    std::string_view bytes;
    size_t bad_len;
  };
  const Case cases[] = {
      {"\xC0\x80", 1},          // overlong U+0000
      {"\xE0\x80\x80", 1},      // overlong, three bytes
      {"\xED\xA0\x80", 1},      // the surrogate U+D800
      {"\xF4\x90\x80\x80", 1},  // U+110000
      {"\xF5\x80\x80\x80", 1},  // a lead byte no code point has
      {"\x80", 1},              // a continuation byte alone
      {"\xE2\x82", 2},          // "€" cut after two of its three bytes
      {"\xE2\x82_", 2},         // and followed by another character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    size_t bad = 0;
    EXPECT_EQ(utf8_sequence(c.bytes, &bad), 0u);
    EXPECT_EQ(bad, c.bad_len);
    EXPECT_FALSE(is_valid_utf8(c.bytes));
  }
}

TEST(HexValue, ReadsDigitsOfEitherCaseAndNothingElse) {
  struct Case {
    char c;
    int value;
  };
  const Case cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'/', -1},    {':', -1},
      {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {' ', -1}, {'\0', -1}, {'\xB0', -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_value(c.c), c.value) << "'" << c.c << "' (" << static_cast<int>(c.c) << ")";
  }
}

}  // namespace
