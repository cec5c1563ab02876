#include <gtest/gtest.h>

#include "app/console.h"

namespace zq {
namespace {

TEST(FirstCharacters, CountsCharactersNotBytes) {
  EXPECT_EQ(firstCharacters("Ожидание сброса", 5), "Ожида");
  EXPECT_EQ(firstCharacters("Programming...", 5), "Progr");
  EXPECT_EQ(firstCharacters("Erase", 5), "Erase");
  EXPECT_EQ(firstCharacters("Ab", 5), "Ab");
  EXPECT_EQ(firstCharacters("", 5), "");
  EXPECT_EQ(firstCharacters("aбвгде", 5), "aбвгд");
}

// Each step feeds one tick's status text and expects exactly the bytes printed.
struct Tick {
  const char* status;
  const char* printed;
};

struct Sequence {
  const char* name;
  std::vector<Tick> ticks;
};

class StatusLines : public ::testing::TestWithParam<Sequence> {};

TEST_P(StatusLines, FollowTheLineRules) {
  ConsoleStatusPrinter printer;
  int n = 0;
  for (const Tick& t : GetParam().ticks) {
    EXPECT_EQ(printer.update(t.status), t.printed) << "tick " << n;
    ++n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, StatusLines,
    ::testing::Values(
        Sequence{"CountersOverwriteOneLine",
                 {{"Programming...1/3", "\r\nProgramming...1/3         \r"},
                  {"Programming...1/3", ""},
                  {"Programming...2/3", "Programming...2/3         \r"},
                  {"Verify...1/3", "\r\nVerify...1/3         \r"}}},
        Sequence{"EraseGetsALineEachTime",
                 {{"Erase...", "\r\nErase...\r\n"},
                  {"Erase... 50%", "Erase... 50%\r\n"}}},
        Sequence{"CyrillicPrefixes",
                 {{"Ожидание сброса устройства", "\r\nОжидание сброса устройства         \r"},
                  {"Ожидание сброса устройства.", "Ожидание сброса устройства.         \r"},
                  {"Prereset", "\r\nPrereset\r\n"}}},
        Sequence{"ClearedStatusStartsANewLine",
                 {{"Parse hex... 1/10", "\r\nParse hex... 1/10         \r"},
                  {"", "\r\n\r\n"},
                  {"", ""},
                  {"Parse hex... 1/10", "\r\nParse hex... 1/10         \r"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zq
