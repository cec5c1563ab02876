// Line splitting against a plain reference on texts made of CR, LF and other bytes, so that
// line ends fall on every position of the word-at-a-time scan.
#include "image/hex_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zq::hex {
namespace {

// Checks LineCursor, countLines and firstLine against this byte-at-a-time splitter. CR, LF and the
// pair CR LF each end one line, and text after the last line end counts as a line only if it is
// not empty. The random texts come from a fixed seed, so a failure repeats on the next run.
std::vector<std::string> referenceLines(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') {
      out.push_back(cur);
      cur.clear();
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      cur.push_back(s[i]);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

TEST(LineSplitting, MatchesTheReferenceOnMixedEndings) {
  std::mt19937 rng(12345);
  // The last four bytes are near misses: 0x8D and 0x8A are CR and LF with the top bit set, 0x0C
  // and 0x0E are the neighbours of CR. A word-wide test that is too loose would split there.
  const char alphabet[] = {'\r', '\n', 'S', '0', '\x8D', '\x8A', '\x0C', '\x0E'};
  for (int round = 0; round < 3000; ++round) {
    const std::size_t len = rng() % 70;
    std::string s;
    for (std::size_t i = 0; i < len; ++i) s.push_back(alphabet[rng() % sizeof alphabet]);
    const std::vector<std::string> want = referenceLines(s);
    EXPECT_EQ(countLines(s), want.size()) << testing::PrintToString(s);
    LineCursor cursor(s);
    std::string_view line;
    std::vector<std::string> got;
    while (cursor.next(line)) got.emplace_back(line);
    EXPECT_EQ(got, want) << testing::PrintToString(s);
    EXPECT_EQ(firstLine(s), want.empty() ? "" : want.front());
  }
}

TEST(LineSplitting, FixedCases) {
  EXPECT_EQ(countLines(""), 0u);
  EXPECT_EQ(countLines("\n"), 1u);
  EXPECT_EQ(countLines("a"), 1u);
  EXPECT_EQ(countLines("a\r\nb"), 2u);
  EXPECT_EQ(countLines("1234567\r\n89"), 2u);  // CR LF across the first word boundary
  EXPECT_EQ(countLines("1234567\r"), 1u);
  // CR, then CR LF, then LF: only the middle two characters pair up.
  EXPECT_EQ(countLines("\r\r\n\n"), 3u);
}

TEST(HexFields, DigitsAndExtensions) {
  std::uint32_t v = 0;
  EXPECT_TRUE(numberAt("08aBcDeF", 8, v));
  EXPECT_EQ(v, 0x08ABCDEFu);
  EXPECT_FALSE(numberAt("12 4", 4, v));
  EXPECT_EQ(byteAt("fF"), 0xFF);
  EXPECT_EQ(byteAt("G0"), -1);
  EXPECT_EQ(byteAt("0g"), -1);
  EXPECT_EQ(fileExtension("/a.b/c"), "");
  EXPECT_EQ(fileExtension("/a/c.tar.MHX"), ".MHX");
  EXPECT_EQ(fileExtension(".mhx"), ".mhx");
  EXPECT_EQ(fileExtension("x."), ".");
}

}  // namespace
}  // namespace zq::hex
