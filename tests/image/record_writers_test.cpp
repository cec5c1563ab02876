// The FRAM dump and the metrology lines: byte-exact records, and the dump reads back.
#include "image/record_writers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "image/readers.h"
#include "tests/support/temp_dir.h"

namespace zq {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n", at);
    EXPECT_NE(end, std::string::npos) << "every line ends in CR LF";
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

TEST(FramDump, RecordsOfErasedAndZeroedMemory) {
  const std::vector<std::uint8_t> ff(32768, 0xFF);
  const std::vector<std::uint8_t> zero(32768, 0x00);
  const auto a = lines(framHexText(ff.data(), ff.size()));
  const auto b = lines(framHexText(zero.data(), zero.size()));
  ASSERT_EQ(a.size(), 2050u);
  EXPECT_EQ(a.front(), ":020000040000FA");
  EXPECT_EQ(a.back(), ":00000001FF");
  EXPECT_EQ(a[1], ":10000000" + std::string(32, 'F') + "00");
  EXPECT_EQ(b[1], ":10000000" + std::string(32, '0') + "F0");
  EXPECT_EQ(b[2048], ":107FF000" + std::string(32, '0') + "81");
  EXPECT_EQ(a[2048].substr(0, 9), ":107FF000");
}

TEST(FramDump, ChecksumOverCountOffsetTypeAndData) {
  const std::uint8_t data[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
  // 0x10 + 0x12 + 0x34 + 0 + 136 = 0xDE -> 0x22
  EXPECT_EQ(intelDataRecord(0x1234, data, 16), ":10123400" "0102030405060708090A0B0C0D0E0F10" "22");
  EXPECT_EQ(intelDataRecord(0x0000, data, 1), ":0100000001FE");
}

TEST(FramDump, WrittenFileReadsBackIntoTheSameFram) {
  testsupport::TempDir dir;
  std::vector<std::uint8_t> fram(32768);
  for (std::size_t i = 0; i < fram.size(); ++i) fram[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  const auto path = dir.path() / "fram dump.hex";
  ASSERT_TRUE(writeFramHexFile(path, fram.data(), fram.size()));
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), framHexText(fram.data(), fram.size()));

  SectorMap map;
  TextReport report;
  const auto image = readFram(path, 32, map, report);
  ASSERT_NE(image, nullptr) << report.lastError();
  EXPECT_TRUE(std::equal(fram.begin(), fram.end(), image->data()));
  EXPECT_FALSE(writeFramHexFile(dir.path() / "no such dir" / "x.hex", fram.data(), fram.size()));
}

TEST(MetrologyLines, S3RecordsOfTheReadout) {
  const std::uint8_t ff[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // 0x15 + 0x08 + 0x08 + 16 * 0xFF = 0x1015 -> low byte 0x15 -> complement 0xEA
  EXPECT_EQ(metrologyS3Line(0x08080000, ff), "S31508080000" + std::string(32, 'F') + "EA");
  const std::uint8_t seq[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // 0x15 + 0x08 + 0x08 + 0x7F + 0xF0 + 120 = 0x20C -> 0x0C -> 0xF3
  EXPECT_EQ(metrologyS3Line(0x08087FF0, seq), "S31508087FF0" "000102030405060708090A0B0C0D0E0F" "F3");

  std::vector<std::uint8_t> area(32768, 0xFF);
  const auto all = lines(metrologyS3Text(0x08080000, area.data(), area.size()));
  ASSERT_EQ(all.size(), 2048u);
  EXPECT_EQ(all.front().substr(0, 12), "S31508080000");
  EXPECT_EQ(all.back().substr(0, 12), "S31508087FF0");
  for (const std::string& l : all) ASSERT_EQ(l.size(), 46u);
}

}  // namespace
}  // namespace zq
