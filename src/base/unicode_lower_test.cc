#include "base/unicode_lower.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* in;
  const char* out;
};

void expect_lowered(const Case& c) {
  EXPECT_EQ(unicode_lower(c.in), c.out) << "lowering \"" << c.in << "\"";
}

TEST(UnicodeLower, UsesTheFullDefaultMapping) {
  const Case cases[] = {
      {"", ""},
      {"Datos_2024-EDI.CSV", "datos_2024-edi.csv"},
      {"@[`{ az09", "@[`{ az09"},  // the neighbours of A-Z and a-z stay
      {"ÀÉÎÕÜÇÑÞ àß", "àéîõüçñþ àß"},
      {"ÅNGSTRÖM", "ångström"},
      {"\u01C4\u01C5\u01C6", "\u01C6\u01C6\u01C6"},  // DŽ and its title case
      {"\u0130", "i\u0307"},                         // İ: two characters, no Turkish rule
      {"I\u0130STANBUL", "ii\u0307stanbul"},
      {"\u13A0\u13F5\uAB70", "\uAB70\u13FD\uAB70"},  // Cherokee capitals lower outside their block
      {"\U00010400\U00010427", "\U00010428\U0001044F"},  // Deseret: 4-byte sequences
      {"\U0001E900", "\U0001E922"},                      // Adlam
      // Mappings that change the length in bytes.
      {"\u1E9E", "ß"},                   // 3 bytes to 2
      {"\u023A\u023E", "\u2C65\u2C66"},  // 2 bytes to 3
      {"\u212A\u212B", "kå"},            // Kelvin and Ångström signs: 3 bytes to 1 and to 2
      // Without a lower case: kept byte for byte.
      {"数据 데이터 ١٢٣ 😀 \U0001D400", "数据 데이터 ١٢٣ 😀 \U0001D400"},
      {"ß\uFB03\u0149", "ß\uFB03\u0149"},  // small letters whose upper case expands
  };
  for (const Case& c : cases) expect_lowered(c);
}

TEST(UnicodeLower, LowersSigmaAtTheEndOfAWordAsFinalSigma) {
  const Case cases[] = {
      {"ΟΔΟΣ", "οδος"},
      {"ΟΣ ΟΣ", "ος ος"},
      {"Σ", "σ"},      // no letter before: not the end of a word
      {"ΣΑ", "σα"},    // starts a word
      {"ΑΣ.", "ας."},  // punctuation that is not case-ignorable ends the word
      {"ΑΣΑ", "ασα"},  // inside a word
      {"ΑΣΣ", "ασς"},  // the first is followed by a letter, the second is not
      {"xΣ", "xς"},    // any cased letter counts, not only Greek
      {"1Σ", "1σ"},    // a digit is not cased
      {"Α'Σ", "α'ς"},  // case-ignorable characters between letter and sigma are skipped
      {"Α\u0301\u00ADΣ", "α\u0301\u00ADς"},  // a combining accent and a soft hyphen too
      {"ΑΣ'", "ας'"},
      {"ΑΣ'Α", "ασ'α"},                  // and so after the sigma
      {"ΑΣ\U0001D400", "ασ\U0001D400"},  // a 4-byte cased letter after it
      {"\U00010400Σ", "\U00010428ς"},    // and before it
      {"\u02B0Σ", "\u02B0σ"},  // ʰ is cased but also case-ignorable: skipped, so no letter
      {"Aσ ος", "aσ ος"},      // small sigmas are never changed
  };
  for (const Case& c : cases) expect_lowered(c);
}

TEST(UnicodeLower, CopiesBytesThatAreNotUtf8) {
  const Case cases[] = {
      {"A\xff_B", "a\xff_b"},
      {"\xC3", "\xC3"},                  // cut short at the end
      {"\xE2\x82_A", "\xE2\x82_a"},      // cut short before another character
      {"\xC0\xC1", "\xC0\xC1"},          // overlong forms
      {"\xED\xA0\x80", "\xED\xA0\x80"},  // a surrogate
      {"\x80\x80Σ", "\x80\x80σ"},        // stray continuation bytes are no letter
      {"Α\xCEΣ", "α\xCEσ"},
  };
  for (const Case& c : cases) expect_lowered(c);
}

}  // namespace
