#include "upload/multipart.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

TEST(MultipartBoundaryTest, ExtendedWhileTheDelimiterIsInTheFile) {
  const std::string plain = "----brivola1700000000";
  EXPECT_EQ(multipart_boundary(1700000000, "a,b\n1,2\n"), plain);
  EXPECT_EQ(multipart_boundary(1700000000, ""), plain);
  // The boundary without its leading "--" is no delimiter.
  EXPECT_EQ(multipart_boundary(1700000000, plain), plain);
  EXPECT_EQ(multipart_boundary(1700000000, "x--" + plain + "x"), plain + "-1");
  EXPECT_EQ(multipart_boundary(1700000000, "--" + plain + "-1"), plain + "-2");
  EXPECT_EQ(multipart_boundary(0, "datos"), "----brivola0");
}

// The delimiter is seen wherever the reads that bring it are cut, and only
// where the bytes of one pass over the file hold it.
TEST(DelimiterWatchTest, SeesTheDelimiterAcrossAnyCutAndOnlyWithinOnePass) {
  const std::string delimiter = "------brivola1700000000";
  const std::string holding = "a,b\r\n" + delimiter + "-7\r\nfin";
  // Reads of `piece` bytes each from offset 0; true when all came clear.
  auto clear_in_pieces = [&](const std::string& bytes, size_t piece) {
    DelimiterWatch watch{delimiter, {}, false};
    for (size_t at = 0; at < bytes.size(); at += piece) {
      if (!watch.clear(at, std::string_view(bytes).substr(at, piece))) return false;
    }
    return true;
  };
  for (size_t piece = 1; piece <= holding.size(); ++piece) {
    EXPECT_FALSE(clear_in_pieces(holding, piece)) << piece;
    EXPECT_TRUE(clear_in_pieces(holding.substr(0, holding.size() - 11), piece)) << piece;
  }

  // The start of the delimiter at the end of one pass and its rest at the
  // start of the next are no delimiter; once seen, it stays seen.
  DelimiterWatch watch{delimiter, {}, false};
  EXPECT_TRUE(watch.clear(0, "x" + delimiter.substr(0, 10)));
  EXPECT_TRUE(watch.clear(0, delimiter.substr(10) + "x"));
  EXPECT_FALSE(watch.clear(0, delimiter));
  EXPECT_FALSE(watch.clear(0, "x"));
}

// Wherever the delimiter lies in a read, among bytes that look like parts of
// it or not, it is seen; with any one of its bytes changed, it is not.
TEST(DelimiterWatchTest, SeesTheDelimiterAtEveryPlaceOfARead) {
  const std::string delimiter = "------brivola1700000000";
  const std::string fillers[] = {"x", "br", "-b", delimiter.substr(0, delimiter.size() - 1)};
  for (const std::string& filler : fillers) {
    for (size_t size = delimiter.size(); size <= 100; ++size) {
      std::string around;
      while (around.size() < size) around += filler;
      around.resize(size);
      for (size_t at = 0; at + delimiter.size() <= size; ++at) {
        for (size_t changed = 0; changed <= delimiter.size(); ++changed) {
          std::string read = around;
          read.replace(at, delimiter.size(), delimiter);
          if (changed < delimiter.size()) read[at + changed] ^= 1;  // else the delimiter whole
          DelimiterWatch watch{delimiter, {}, false};
          EXPECT_EQ(watch.clear(0, read), read.find(delimiter) == std::string::npos)
              << "filler " << filler << ", size " << size << ", at " << at << ", changed "
              << changed;
        }
      }
    }
  }
}

// Files crafted to hold the delimiter followed by many of the suffixes the
// boundary could take still get the first one they do not hold.
TEST(MultipartBoundaryTest, FirstSuffixTheFileDoesNotHold) {
  const std::string plain = "----brivola1700000000";
  const std::string delimiter = "--" + plain;
  // The delimiters for the suffixes from `first` to `last`, both included,
  // but `skip`.
  auto holding = [&](int first, int last, int skip = 0) {
    std::string out;
    const int step = first <= last ? 1 : -1;
    for (int n = first; n != last + step; n += step) {
      if (n != skip) out += delimiter + "-" + std::to_string(n) + "\r\n";
    }
    return out;
  };
  struct Case {
    uint64_t secs;
    std::string bytes;
    std::string boundary;
  } cases[] = {
      {1700000000, "x" + delimiter, plain + "-1"},
      // A suffix with a leading zero or a second dash is none of ours.
      {1700000000, delimiter + "-01", plain + "-1"},
      {1700000000, delimiter + "--1", plain + "-1"},
      // The delimiter for 1 is the start of the one for 12.
      {1700000000, delimiter + "-12", plain + "-2"},
      {1700000000, delimiter + "-" + std::string(5000, '1'), plain + "-2"},
      {1700000000, delimiter + "-" + std::string(30, '9') + delimiter + "-1", plain + "-2"},
      {1700000000, delimiter + "-1" + delimiter + "-2" + delimiter + "-3", plain + "-4"},
      {1700000000, holding(1, 9), plain + "-10"},
      // 10 holds 1 and 10; with 2 to 9 and 11 every suffix up to 11 is taken.
      {1700000000, delimiter + "-10" + holding(2, 9) + delimiter + "-11", plain + "-12"},
      {1700000000, holding(3000, 1), plain + "-3001"},
      {1700000000, holding(3000, 1, 1234), plain + "-1234"},
      {1700000000, holding(1, 1999) + holding(1999, 1), plain + "-2000"},
      // Digits straight after the delimiter are no suffix of ours.
      {1, "------brivola11------brivola10", "----brivola1-1"},
      {1, "------brivola1-1------brivola10", "----brivola1-2"},
      {0, "------brivola0-1------brivola0-2", "----brivola0-3"},
  };
  for (const Case& c : cases) {
    const std::string boundary = multipart_boundary(c.secs, c.bytes);
    EXPECT_EQ(boundary, c.boundary) << c.bytes.substr(0, 200);
    EXPECT_EQ(c.bytes.find("--" + boundary), std::string::npos) << boundary;
  }
}

}  // namespace
