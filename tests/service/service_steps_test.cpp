// Metrology readout, clock and FRAM steps against a scripted serial bootloader and a scripted
// front-end that answers the file dialogs.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "image/record_writers.h"
#include "service/fram_clock.h"
#include "service/metrology.h"
#include "tests/protocol/variants_fake_device.h"

namespace zq {
namespace {

using testing::deviceFrame;
using testing::Reply;
using testing::StepHarness;
using testing::ToolFrame;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> splitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

std::uint32_t zlibCrc(const std::string& bytes) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            (std::string("zq_service_") + info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// ---------------------------------------------------------------------------------------------
// Metrology

TEST(MetrologyRecords, CoverTheAreaFrom0x08080000WithCheckedLines) {
  std::vector<std::uint8_t> area(kMetrologySize, 0xFF);
  const std::string text =
      metrologyRecords(std::span<const std::uint8_t, kMetrologySize>(area.data(), kMetrologySize));
  const auto lines = splitCrLf(text);
  ASSERT_EQ(lines.size(), 2048u);
  EXPECT_EQ(text.size(), 2048u * 48u);
  EXPECT_EQ(lines.front(), "S31508080000" + std::string(32, 'F') + "EA");
  EXPECT_EQ(lines.back().substr(0, 12), "S31508087FF0");

  area[16] = 0x01;
  area[17] = 0x02;
  const auto second = splitCrLf(metrologyRecords(
      std::span<const std::uint8_t, kMetrologySize>(area.data(), kMetrologySize)))[1];
  // 0x15 + 08 08 00 10 + 01 02 + 14 * FF = 0xE2A -> ones' complement of 0x2A
  EXPECT_EQ(second, "S31508080010" "0102" + std::string(28, 'F') + "D5");
  EXPECT_EQ(metrologyCrc32("123456789"), 0xCBF43926u);
}

// A metrology area behind the scripted device: block i answers with bytes i*31 + j.
std::vector<Reply> meterAnswer(const ToolFrame& f) {
  if (f.command() != 0x04) return {};
  std::vector<std::uint8_t> payload(3 + 1024);
  putU24(payload.data(), f.offset());
  for (std::size_t j = 0; j < 1024; ++j)
    payload[3 + j] = static_cast<std::uint8_t>(f.offset() / 1024 * 31 + j);
  return {deviceFrame(0x04, payload)};
}

std::vector<std::uint8_t> meterArea() {
  std::vector<std::uint8_t> area;
  for (std::size_t i = 0; i < 32; ++i)
    for (std::size_t j = 0; j < 1024; ++j) area.push_back(static_cast<std::uint8_t>(i * 31 + j));
  return area;
}

struct ReadoutCase {
  const char* name;
  DeviceIndex device;
  const char* fileName;
};

class SerialReadout : public ::testing::TestWithParam<ReadoutCase> {};

TEST_P(SerialReadout, SavesTheAreaAndReportsTheChecksumOfTheSavedFile) {
  const auto& c = GetParam();
  TempDir dir;
  StepHarness h(c.device, mask::kMetrology);
  for (std::size_t i = 0; i < 16; ++i) h.settings.metrologyDigest[i] = static_cast<std::uint8_t>(0xA0 + i);
  h.device->onFrame = meterAnswer;
  h.hooks.dialogPath = (dir / "out.mhx").string();

  ASSERT_TRUE(serialMetrologyReadout(h.ctx, c.fileName));

  EXPECT_EQ(h.hooks.dialogs, std::vector<int>{1});
  EXPECT_EQ(h.hooks.dialogFileName, c.fileName);
  EXPECT_EQ(h.hooks.dialogFilter, "Motorola HEX|*.mhx");
  const auto frames = h.device->framesWith(0x04);
  ASSERT_EQ(frames.size(), 32u);
  EXPECT_EQ(frames[5].length(), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(frames[5].payload(), frames[5].payload() + 3),
            (std::vector<std::uint8_t>{0x00, 0x14, 0x00}));

  const std::string saved = readFile(dir / "out.mhx");
  const auto area = meterArea();
  EXPECT_EQ(saved, metrologyRecords(std::span<const std::uint8_t, kMetrologySize>(area.data(),
                                                                                kMetrologySize)));
  const std::string head = "Метрологически значимое ПО сохранено в файл " +
                           (dir / "out.mhx").string() + "\r\nВерсия: 1.0\r\n";
  const std::string expected =
      c.device == 10 ? head + "Контрольная сумма MD5: \r\nA0A1A2A3A4A5A6A7A8A9AAABACADAEAF"
                     : head + "Контрольная сумма CRC32: " + hexDigits(zlibCrc(saved), 8);
  EXPECT_EQ(h.hooks.information, std::vector<std::string>{expected});
  EXPECT_EQ(h.hooks.posted, std::vector<std::uint16_t>{ui::kReady});
  EXPECT_TRUE(h.hooks.errors.empty());
  EXPECT_FALSE(h.state.progressVisible.load());
}

INSTANTIATE_TEST_SUITE_P(Models, SerialReadout,
                         ::testing::Values(ReadoutCase{"Orvel2V2", 26, "ORVEL2Meter.mhx"},
                                           ReadoutCase{"Lomar2Pindo", 10, "PINDOMeter.mhx"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Metrology, OnlyLomar2PindoOnSerialOrEthernetReportsTheFixedDigest) {
  EXPECT_TRUE(reportsFixedDigest(ConnectionType::Serial, 10));
  EXPECT_TRUE(reportsFixedDigest(ConnectionType::Ethernet, 8));
  EXPECT_FALSE(reportsFixedDigest(ConnectionType::Serial, 8));
  EXPECT_FALSE(reportsFixedDigest(ConnectionType::Ethernet, 10));
  EXPECT_FALSE(reportsFixedDigest(ConnectionType::Usb, 10));
}

TEST(Metrology, ACancelledDialogSendsNothingAndWritesNoFile) {
  TempDir dir;
  StepHarness h(26, mask::kMetrology);
  h.device->onFrame = meterAnswer;
  h.hooks.acceptDialog = false;
  h.hooks.dialogPath = (dir / "out.mhx").string();
  EXPECT_FALSE(serialMetrologyReadout(h.ctx, "ORVEL2Meter.mhx"));
  EXPECT_TRUE(h.device->frames.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "out.mhx"));
  EXPECT_EQ(h.hooks.posted, std::vector<std::uint16_t>{ui::kReady});
  EXPECT_TRUE(h.hooks.information.empty());
}

TEST(Metrology, AStopSeenAtAnyBlockLeavesNoFileAndNoReport) {
  for (std::size_t stopAt : {3u, 32u}) {
    TempDir dir;
    StepHarness h(26, mask::kMetrology);
    h.device->onFrame = [&](const ToolFrame& f) {
      if (h.device->frames.size() == stopAt) h.state.commandMask = 0;
      return meterAnswer(f);
    };
    h.hooks.dialogPath = (dir / "out.mhx").string();
    EXPECT_FALSE(serialMetrologyReadout(h.ctx, "ORVEL2Meter.mhx"));
    EXPECT_EQ(h.device->frames.size(), stopAt);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.mhx")) << stopAt;
    EXPECT_TRUE(h.hooks.information.empty());
    EXPECT_EQ(h.hooks.posted, std::vector<std::uint16_t>{ui::kReady});
  }
}

TEST(Metrology, SilenceIsATransferFailureWithoutAFile) {
  TempDir dir;
  StepHarness h(26, mask::kMetrology);
  h.hooks.dialogPath = (dir / "out.mhx").string();
  EXPECT_FALSE(serialMetrologyReadout(h.ctx, "ORVEL2Meter.mhx"));
  EXPECT_EQ(h.hooks.errors, std::vector<std::string>{"Ошибка передачи (Устройство не отвечает)"});
  EXPECT_EQ(h.hooks.finished, 1);
  EXPECT_EQ(h.device->frames.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "out.mhx"));
}

TEST(Metrology, AnUnknownLinkIsRefusedAfterTheDialog) {
  TempDir dir;
  StepHarness h(26, mask::kMetrology);
  h.hooks.dialogPath = (dir / "out.mhx").string();
  EXPECT_FALSE(metrologyReadout(h.ctx, nullptr, "x.mhx"));
  EXPECT_EQ(h.hooks.errors, std::vector<std::string>{"Неизвестный тип подключения!"});
  EXPECT_EQ(h.hooks.dialogs, std::vector<int>{1});
}

TEST(Metrology, AFileThatCannotBeWrittenIsAnErrorNotASuccess) {
  TempDir dir;
  StepHarness h(26, mask::kMetrology);
  h.device->onFrame = meterAnswer;
  h.hooks.dialogPath = (dir / "missing" / "out.mhx").string();
  EXPECT_FALSE(serialMetrologyReadout(h.ctx, "ORVEL2Meter.mhx"));
  EXPECT_TRUE(h.hooks.information.empty());
  EXPECT_EQ(h.hooks.errors.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Clock

LocalDateTime saturday() {
  LocalDateTime t;
  t.year = 2026, t.month = 12, t.day = 26, t.hour = 9, t.minute = 7, t.second = 12;
  t.weekday = 6;
  return t;
}

class Clock : public ::testing::Test {
 protected:
  void SetUp() override { setLocalClock(saturday); }
  void TearDown() override { setLocalClock({}); }
};

TEST_F(Clock, SetSendsTheBcdPayloadOfTheFixedTime) {
  StepHarness h(25, mask::kClockSet);
  h.device->onFrame = [](const ToolFrame&) { return std::vector<Reply>{deviceFrame(0x12)}; };
  ASSERT_TRUE(clockSet(h.ctx));
  ASSERT_EQ(h.device->frames.size(), 1u);
  const auto& f = h.device->frames[0];
  EXPECT_EQ(f.command(), 0x12);
  EXPECT_EQ(f.length(), 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(f.payload(), f.payload() + 7),
            (std::vector<std::uint8_t>{0x12, 0x07, 0x09, 0x06, 0x26, 0x12, 0x26}));
  EXPECT_EQ(h.hooks.information, std::vector<std::string>{"Установлено время: 26.12.2026 09:07:12 Суббота"});
  EXPECT_EQ(h.hooks.posted, std::vector<std::uint16_t>{ui::kReady});
}

TEST_F(Clock, ARefusedSetOrReadEndsTheSession) {
  for (bool set : {true, false}) {
    StepHarness h(25, set ? mask::kClockSet : mask::kClockRead);
    h.device->onFrame = [](const ToolFrame&) { return std::vector<Reply>{deviceFrame(0x05)}; };
    EXPECT_FALSE(set ? clockSet(h.ctx) : clockRead(h.ctx));
    EXPECT_EQ(h.hooks.errors,
              std::vector<std::string>{set ? "ошибка записи в RTC" : "ошибка чтения RTC"});
    EXPECT_EQ(h.hooks.finished, 1);
    EXPECT_TRUE(h.hooks.information.empty());
  }
}

TEST_F(Clock, ReadDecodesTheBcdFieldsAndNamesTheWeekday) {
  struct Case {
    std::uint8_t weekday;
    const char* name;
  };
  for (const Case& c : {Case{6, "Суббота"}, Case{7, "Воскресение"}, Case{9, "Некорректный день недели"},
                        Case{0, "Некорректный день недели"}}) {
    StepHarness h(25, mask::kClockRead);
    h.device->onFrame = [&](const ToolFrame& f) {
      EXPECT_EQ(f.length(), 1u);
      return std::vector<Reply>{deviceFrame(0x11, {0x12, 0x07, 0x09, c.weekday, 0x26, 0x12, 0x26})};
    };
    ASSERT_TRUE(clockRead(h.ctx));
    EXPECT_EQ(h.hooks.information,
              std::vector<std::string>{std::string("Время устройства: 26.12.2026 09:07:12 ") + c.name});
    EXPECT_EQ(h.hooks.posted, std::vector<std::uint16_t>{ui::kReady});
  }
}

TEST_F(Clock, SilenceIsATransferFailure) {
  StepHarness h(25, mask::kClockRead);
  EXPECT_FALSE(clockRead(h.ctx));
  EXPECT_EQ(h.hooks.errors, std::vector<std::string>{"Ошибка передачи (Устройство не отвечает)"});
  EXPECT_TRUE(h.hooks.posted == std::vector<std::uint16_t>{0});  // only the finish
}

// ---------------------------------------------------------------------------------------------
// FRAM

// The board's FRAM behind the scripted device.
struct FramModel {
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(kFramSize, 0);
  std::optional<std::uint8_t> filled;
  bool refuseWrites = false;

  std::vector<Reply> handle(const ToolFrame& f) {
    switch (f.command()) {
      case 0x0E: {
        if (refuseWrites) return {deviceFrame(0x05)};
        std::copy(f.payload() + 3, f.payload() + 3 + 1024, memory.begin() + f.offset());
        return {deviceFrame(0x0E)};
      }
      case 0x0C: {
        std::vector<std::uint8_t> payload(3 + 1024);
        putU24(payload.data(), f.offset());
        std::copy(memory.begin() + f.offset(), memory.begin() + f.offset() + 1024,
                  payload.begin() + 3);
        return {deviceFrame(0x0C, payload)};
      }
      case 0x0D:
        filled = f.payload()[0];
        std::fill(memory.begin(), memory.end(), *filled);
        return {deviceFrame(0x0D)};
      default: return {};
    }
  }
};

std::vector<std::uint8_t> framPattern() {
  std::vector<std::uint8_t> bytes(kFramSize);
  for (std::size_t i = 0; i < kFramSize; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 1024);
  return bytes;
}

TEST(FramSteps, WriteFromAFileThenReadBackToAByteIdenticalFile) {
  TempDir dir;
  const auto pattern = framPattern();
  ASSERT_TRUE(writeFramHexFile(dir / "source.hex", pattern.data(), pattern.size()));
  FramModel fram;
  StepHarness h(25, mask::kFramWrite);
  h.sectors.mark(300);  // the firmware image's map must survive the FRAM file
  h.device->onFrame = [&](const ToolFrame& f) { return fram.handle(f); };

  h.hooks.dialogPath = (dir / "source.hex").string();
  ASSERT_TRUE(framWrite(h.ctx));
  EXPECT_EQ(fram.memory, pattern);
  const auto writes = h.device->framesWith(0x0E);
  ASSERT_EQ(writes.size(), 32u);
  EXPECT_EQ(writes[31].offset(), 31u * 1024u);
  EXPECT_EQ(writes[0].length(), 1028u);
  EXPECT_EQ(h.hooks.information, std::vector<std::string>{"FRAM успешно записана"});
  EXPECT_TRUE(h.sectors.used(300));
  EXPECT_FALSE(h.sectors.used(0));

  h.state.commandMask = mask::kFramRead;
  h.hooks.dialogPath = (dir / "back.hex").string();
  ASSERT_TRUE(framRead(h.ctx));
  EXPECT_EQ(h.hooks.dialogFileName, "");
  EXPECT_EQ(h.hooks.dialogFilter, "Intel HEX|*.hex");
  EXPECT_EQ(h.hooks.dialogs, (std::vector<int>{2, 1}));
  EXPECT_EQ(readFile(dir / "back.hex"), readFile(dir / "source.hex"));
  EXPECT_EQ(h.hooks.information, (std::vector<std::string>{"FRAM успешно записана", "FRAM успешно прочитана"}));
  EXPECT_EQ(h.hooks.posted, (std::vector<std::uint16_t>{ui::kReady, ui::kReady}));
  EXPECT_TRUE(h.hooks.errors.empty());
}

TEST(FramSteps, AStoppedReadWritesNoFileAndAStoppedWriteShowsNoSuccess) {
  for (bool reading : {true, false}) {
    TempDir dir;
    ASSERT_TRUE(writeFramHexFile(dir / "source.hex", framPattern().data(), kFramSize));
    FramModel fram;
    StepHarness h(25, reading ? mask::kFramRead : mask::kFramWrite);
    h.device->onFrame = [&](const ToolFrame& f) {
      if (h.device->frames.size() == 5) h.state.commandMask = 0;
      return fram.handle(f);
    };
    h.hooks.dialogPath = (dir / (reading ? "back.hex" : "source.hex")).string();
    EXPECT_FALSE(reading ? framRead(h.ctx) : framWrite(h.ctx));
    EXPECT_EQ(h.device->frames.size(), 5u);
    EXPECT_TRUE(h.hooks.information.empty());
    EXPECT_TRUE(h.hooks.errors.empty());
    if (reading) {
      EXPECT_FALSE(std::filesystem::exists(dir / "back.hex"));
    }
    EXPECT_FALSE(h.state.progressVisible.load());
  }
}

TEST(FramSteps, ARefusedBlockWriteEndsTheSession) {
  TempDir dir;
  ASSERT_TRUE(writeFramHexFile(dir / "source.hex", framPattern().data(), kFramSize));
  FramModel fram;
  fram.refuseWrites = true;
  StepHarness h(25, mask::kFramWrite);
  h.device->onFrame = [&](const ToolFrame& f) { return fram.handle(f); };
  h.hooks.dialogPath = (dir / "source.hex").string();
  EXPECT_FALSE(framWrite(h.ctx));
  EXPECT_EQ(h.hooks.errors, std::vector<std::string>{"ошибка записи во FRAM"});
  EXPECT_EQ(h.hooks.finished, 1);
  EXPECT_EQ(h.device->frames.size(), 1u);
}

TEST(FramSteps, AnUnreadableFileIsTheReadersMessageAndACancelSendsNothing) {
  TempDir dir;
  StepHarness h(25, mask::kFramWrite);
  h.hooks.dialogPath = (dir / "none.hex").string();
  EXPECT_FALSE(framWrite(h.ctx));
  EXPECT_EQ(h.hooks.errors, std::vector<std::string>{"файл не существует"});
  EXPECT_EQ(h.hooks.posted, std::vector<std::uint16_t>{ui::kReady});

  h.hooks.acceptDialog = false;
  EXPECT_FALSE(framWrite(h.ctx));
  EXPECT_FALSE(framRead(h.ctx));
  EXPECT_TRUE(h.device->frames.empty());
  EXPECT_EQ(h.hooks.errors.size(), 1u);
}

// Files that hold no data record for the FRAM are refused before the first frame: the FRAM
// keeps what it held. A file with a few records still writes all 32 blocks, 0xFF elsewhere.
TEST(FramSteps, AFileWithoutFramDataIsRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::string text;
  };
  std::string metrologyLike;
  for (int i = 0; i < 4; ++i)
    metrologyLike += "S315080800" + std::string(1, static_cast<char>('0' + i)) + "0" +
                     std::string(32, 'F') + "00\r\n";
  std::string noise;
  for (int i = 0; i < 600; ++i) noise.push_back(static_cast<char>((i * 37 + 11) % 256));
  const Case cases[] = {
      {"random bytes", noise},
      {"S-records", metrologyLike},
      {"address and end records only", ":020000040000FA\r\n:00000001FF\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::ofstream(dir / "wrong.hex", std::ios::binary) << c.text;
    FramModel fram;
    fram.memory = framPattern();
    StepHarness h(25, mask::kFramWrite);
    h.device->onFrame = [&](const ToolFrame& f) { return fram.handle(f); };
    h.hooks.dialogPath = (dir / "wrong.hex").string();
    EXPECT_FALSE(framWrite(h.ctx));
    EXPECT_TRUE(h.device->frames.empty());
    EXPECT_EQ(fram.memory, framPattern());
    ASSERT_EQ(h.hooks.errors.size(), 1u);
    // Either the reader's own refusal or the refusal of a file without FRAM data; never success.
    EXPECT_TRUE(h.hooks.information.empty());
    EXPECT_EQ(h.hooks.finished, 0);
    EXPECT_EQ(h.hooks.posted, std::vector<std::uint16_t>{ui::kReady});
  }

  // One data record: the whole FRAM is written, the record's bytes in place.
  TempDir dir;
  std::ofstream(dir / "some.hex", std::ios::binary)
      << ":020000040000FA\r\n:0404000001020304EE\r\n:00000001FF\r\n";
  FramModel fram;
  StepHarness h(25, mask::kFramWrite);
  h.device->onFrame = [&](const ToolFrame& f) { return fram.handle(f); };
  h.hooks.dialogPath = (dir / "some.hex").string();
  ASSERT_TRUE(framWrite(h.ctx)) << (h.hooks.errors.empty() ? "" : h.hooks.errors[0]);
  EXPECT_EQ(h.device->framesWith(0x0E).size(), 32u);
  EXPECT_EQ(fram.memory[0x400], 1);
  EXPECT_EQ(fram.memory[0x403], 4);
  EXPECT_EQ(fram.memory[0], 0xFF);
  EXPECT_EQ(h.hooks.information, std::vector<std::string>{"FRAM успешно записана"});
}

TEST(FramSteps, AFileWithOnlyTheAddressAndEndRecordsSaysSo) {
  TempDir dir;
  std::ofstream(dir / "empty.hex", std::ios::binary) << ":020000040000FA\r\n:00000001FF\r\n";
  StepHarness h(25, mask::kFramWrite);
  h.hooks.dialogPath = (dir / "empty.hex").string();
  EXPECT_FALSE(framWrite(h.ctx));
  EXPECT_EQ(h.hooks.errors, std::vector<std::string>{std::string(kNoFramDataText)});
}

TEST(FramSteps, FillSendsTheFieldsByteWhenTheFieldIsValid) {
  struct Case {
    const char* text;
    bool valid;
    std::optional<std::uint8_t> sent;
  };
  for (const Case& c : {Case{"0x1F", true, 0x1F}, Case{"31", true, 0x1F}, Case{"$FF", true, 0xFF},
                        Case{"0x1F", false, std::nullopt}, Case{"0xZZ", true, std::nullopt}}) {
    FramModel fram;
    StepHarness h(25, mask::kFramFill);
    h.device->onFrame = [&](const ToolFrame& f) { return fram.handle(f); };
    h.state.fillByteText.set(c.text);
    h.state.fillByteValid = c.valid;
    const bool ok = framFill(h.ctx);
    EXPECT_EQ(ok, c.sent.has_value()) << c.text;
    EXPECT_EQ(fram.filled, c.sent) << c.text;
    if (c.sent) {
      ASSERT_EQ(h.device->frames.size(), 1u);
      EXPECT_EQ(h.device->frames[0].length(), 2u);
      EXPECT_EQ(h.hooks.information, std::vector<std::string>{"FRAM успешно заполнена"});
    } else {
      EXPECT_TRUE(h.device->frames.empty());
      EXPECT_EQ(h.hooks.errors, std::vector<std::string>{"Некорректное значение байта"});
    }
    EXPECT_EQ(h.hooks.posted, std::vector<std::uint16_t>{ui::kReady}) << c.text;
  }
}

TEST(FillByte, ParsesDecimalAndBothHexPrefixesAndKeepsTheLowByte) {
  struct Case {
    const char* text;
    std::optional<std::uint8_t> value;
  };
  for (const Case& c : {Case{"0x00", 0}, Case{"0x1F", 0x1F}, Case{"31", 31}, Case{"$1f", 0x1F},
                        Case{"300", 44}, Case{"-1", 0xFF}, Case{"0x", std::nullopt},
                        Case{"", std::nullopt}, Case{"1 ", std::nullopt},
                        Case{"abc", std::nullopt}, Case{"0x1G", std::nullopt},
                        Case{"99999999999", std::nullopt}})
    EXPECT_EQ(parseFillByte(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace zq
