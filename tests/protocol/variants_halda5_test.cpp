// HALDA-5: flash self-test, erase-all, the two program stages (controller flash, NAND stream)
// and verify, each reading the Intel HEX file anew.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/serial_variants.h"
#include "tests/protocol/variants_fake_device.h"

namespace zq {
namespace {

using testing::deviceFrame;
using testing::FlashModel;
using testing::Reply;
using testing::StepHarness;
using testing::ToolFrame;

constexpr DeviceIndex kHalda5 = 22;

std::string hexRecord(std::uint8_t type, std::uint16_t address,
                      const std::vector<std::uint8_t>& data) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line = ":";
  unsigned sum = 0;
  auto put = [&](std::uint8_t b) {
    line.push_back(kHex[b >> 4]);
    line.push_back(kHex[b & 0xF]);
    sum += b;
  };
  put(static_cast<std::uint8_t>(data.size()));
  put(static_cast<std::uint8_t>(address >> 8));
  put(static_cast<std::uint8_t>(address));
  put(type);
  for (auto b : data) put(b);
  put(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
  return line;
}

std::vector<std::uint8_t> bytes(std::size_t count, std::uint8_t seed) {
  std::vector<std::uint8_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 3);
  return out;
}

class Halda5 : public ::testing::Test {
 protected:
  Halda5() : h(kHalda5, mask::kAuto) {
    dir = std::filesystem::temp_directory_path() /
          ("zq_halda5_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    h.device->onFrame = [this](const ToolFrame& f) { return answer(f); };
    h.ctx.image = {ReaderKind::Halda5, 512};  // as the HALDA-5 procedure row names it
  }
  ~Halda5() override { std::filesystem::remove_all(dir); }

  // The bootloader: flash frames go to the flash model, NAND frames are acknowledged.
  std::vector<Reply> answer(const ToolFrame& f) {
    switch (f.command()) {
      case 0x02:
      case 0x03: return flash.handle(f);
      case 0x04:
      case 0x05:
      case 0x06: return {deviceFrame(f.command())};
      default: return {};
    }
  }

  void writeFile(const std::vector<std::string>& lines, const std::string& name = "fw.hex") {
    path = dir / name;
    std::ofstream out(path, std::ios::binary);
    for (const auto& l : lines) out << l << "\r\n";
    h.link.firmwarePath = path;
  }

  // The firmware part: extended address 0x1D00, then data at the given image offsets.
  std::vector<std::string> firmware(const std::vector<std::pair<std::uint16_t, std::uint8_t>>& at) {
    std::vector<std::string> lines{hexRecord(0x04, 0, {0x1D, 0x00})};
    for (auto [offset, seed] : at) lines.push_back(hexRecord(0x00, offset, bytes(16, seed)));
    return lines;
  }

  std::vector<ToolFrame> nandFrames() const {
    std::vector<ToolFrame> out;
    for (const auto& f : h.device->frames)
      if (f.command() >= 0x04 && f.command() <= 0x06) out.push_back(f);
    return out;
  }

  StepHarness h;
  FlashModel flash{{}, 0, 1};
  std::filesystem::path dir;
  std::filesystem::path path;
};

TEST_F(Halda5, FlashTestPassesOnAZeroAnswerAndStopsTheSessionOnAnyOther) {
  h.device->onFrame = [](const ToolFrame&) { return std::vector<Reply>{deviceFrame(0x07, {0})}; };
  EXPECT_TRUE(halda5FlashTest(h.ctx));
  ASSERT_EQ(h.device->frames.size(), 1u);
  EXPECT_EQ(h.device->frames[0].bytes.size(), 7u);

  h.device->onFrame = [](const ToolFrame&) { return std::vector<Reply>{deviceFrame(0x07, {1})}; };
  EXPECT_FALSE(halda5FlashTest(h.ctx));
  EXPECT_EQ(h.hooks.errors,
            std::vector<std::string>{"Ошибка при тестировании Flash, возможно ошибка на плате."});
  EXPECT_EQ(h.hooks.finished, 1);
}

TEST_F(Halda5, ABoardThatRefusesTheFlashTestIsLeftAloneSilenceIsATransferFailure) {
  // A board without the self-test refuses 0x07 every time; the erase behind it must go out
  // once and get its own replies, not the refusal still on the line.
  h.device->onFrame = [](const ToolFrame& f) {
    if (f.command() == 0x07) return std::vector<Reply>{deviceFrame(0x1F)};
    return std::vector<Reply>{deviceFrame(0x21, {64, 64})};
  };
  EXPECT_TRUE(halda5FlashTest(h.ctx));
  EXPECT_TRUE(h.hooks.errors.empty());
  EXPECT_EQ(h.state.lastError(), "Команда не принята");
  EXPECT_TRUE(halda5Erase(h.ctx));
  EXPECT_EQ(h.device->framesWith(0x21).size(), 1u);
  EXPECT_TRUE(h.hooks.errors.empty());

  StepHarness quiet(kHalda5, mask::kAuto);
  EXPECT_FALSE(halda5FlashTest(quiet.ctx));
  EXPECT_EQ(quiet.hooks.errors,
            std::vector<std::string>{"Ошибка передачи (Устройство не отвечает)"});
}

TEST_F(Halda5, EraseAllFollowsTheDevicesProgressAndCountsATotalOfZeroAs64) {
  h.state.commandMask = mask::kErase;
  h.device->onFrame = [&](const ToolFrame& f) {
    EXPECT_EQ(f.length(), 1u);
    std::vector<Reply> replies;
    for (int e : {16, 32, 64}) replies.push_back(deviceFrame(0x21, {static_cast<std::uint8_t>(e), 0}));
    return replies;
  };
  ASSERT_TRUE(halda5Erase(h.ctx));
  EXPECT_EQ(h.device->frames.size(), 1u);
  EXPECT_EQ(h.hooks.posted, std::vector<std::uint16_t>{ui::kReady});
  EXPECT_FALSE(h.state.progressVisible.load());
}

TEST_F(Halda5, EraseAllWithoutAFinalReplyIsATransferFailure) {
  h.device->onFrame = [](const ToolFrame&) {
    return std::vector<Reply>{deviceFrame(0x21, {3, 10})};
  };
  EXPECT_FALSE(halda5Erase(h.ctx));
  EXPECT_EQ(h.hooks.errors, std::vector<std::string>{"Ошибка передачи (Устройство не отвечает)"});
}

TEST_F(Halda5, ProgramWritesTheFlashThenStreamsTheNandRecordsInChunks) {
  auto lines = firmware({{0x0000, 1}, {0x0100, 2}});
  lines.push_back(hexRecord(0x55, 0, {}));
  // 1000 data bytes in records of 250, then an address record, then 20 more bytes.
  std::vector<std::uint8_t> nand;
  for (int r = 0; r < 4; ++r) {
    auto chunk = bytes(250, static_cast<std::uint8_t>(r * 50));
    nand.insert(nand.end(), chunk.begin(), chunk.end());
    lines.push_back(hexRecord(0x00, static_cast<std::uint16_t>(r * 250), chunk));
  }
  lines.push_back(hexRecord(0x04, 0, {0x00, 0x10}));
  const auto tail = bytes(20, 99);
  lines.push_back(hexRecord(0x00, 0, tail));
  lines.push_back(hexRecord(0x01, 0, {}));
  writeFile(lines);
  h.state.commandMask = mask::kProgram;

  ASSERT_TRUE(halda5Program(h.ctx, *serialVariant(kHalda5)));
  EXPECT_TRUE(h.hooks.errors.empty()) << h.hooks.errors.front();

  const auto flashFrames = h.device->framesWith(cmd::kProgram);
  ASSERT_EQ(flashFrames.size(), 1u);  // both records lie in sector 0
  EXPECT_EQ(flashFrames[0].offset(), 0u);
  const auto n = nandFrames();
  ASSERT_EQ(n.size(), 6u);
  EXPECT_EQ(n[0].command(), 0x05);
  EXPECT_EQ(n[0].length(), 1u);
  // 512 bytes at the third record, the other 488 before the address record.
  EXPECT_EQ(n[1].command(), 0x04);
  EXPECT_EQ(n[1].payload()[0], 0x00);
  EXPECT_EQ(n[1].length(), 514u);
  EXPECT_EQ(0, std::memcmp(n[1].payload() + 1, nand.data(), 512));
  EXPECT_EQ(n[2].length(), 2u + 488u);
  EXPECT_EQ(0, std::memcmp(n[2].payload() + 1, nand.data() + 512, 488));
  EXPECT_EQ(n[3].payload()[0], 0x04);
  EXPECT_EQ(n[3].length(), 2u);
  EXPECT_EQ(n[4].length(), 2u + 20u);
  EXPECT_EQ(0, std::memcmp(n[4].payload() + 1, tail.data(), 20));
  EXPECT_EQ(n[5].payload()[0], 0x05);
  EXPECT_EQ(n[5].length(), 2u);
  EXPECT_EQ(h.hooks.posted, std::vector<std::uint16_t>{ui::kReady});
  EXPECT_EQ(h.state.statusText(), "");
}

TEST_F(Halda5, AFileWithoutPictureRecordSendsOnlyTheStartAndTheEndFrame) {
  writeFile(firmware({{0x0800, 5}}));
  ASSERT_TRUE(halda5Program(h.ctx, *serialVariant(kHalda5)));
  const auto n = nandFrames();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].command(), 0x05);
  EXPECT_EQ(n[1].command(), 0x04);
  EXPECT_EQ(n[1].payload()[0], 0x05);
  EXPECT_TRUE(h.hooks.posted.empty());  // automatic pass
}

TEST_F(Halda5, ARecordOfType66SwitchesTheFrameCode) {
  auto lines = firmware({});
  lines.push_back(hexRecord(0x55, 0, {}));
  lines.push_back(hexRecord(0x00, 0, bytes(8, 1)));
  lines.push_back(hexRecord(0x66, 0, {}));
  lines.push_back(hexRecord(0x04, 0, {0, 1}));
  writeFile(lines);
  ASSERT_TRUE(halda5Program(h.ctx, *serialVariant(kHalda5)));
  const auto n = nandFrames();
  ASSERT_EQ(n.size(), 4u);
  EXPECT_EQ(n[1].command(), 0x06);  // the pending 8 bytes go out after the switch
  EXPECT_EQ(n[1].length(), 10u);
  EXPECT_EQ(n[2].command(), 0x06);
  EXPECT_EQ(n[2].payload()[0], 0x04);
  EXPECT_EQ(n[3].command(), 0x06);
  EXPECT_EQ(n[3].payload()[0], 0x05);
}

// A NAND record that cannot be streamed as it stands stops the session with its line number
// before the NAND stream starts; the same file is refused by the check an automatic pass makes
// before its erase.
TEST_F(Halda5, ABadNandRecordStopsTheSessionBeforeTheStreamStarts) {
  std::string withChecksumWrong = hexRecord(0x00, 0, bytes(16, 1));
  withChecksumWrong[12] = withChecksumWrong[12] == '0' ? '1' : '0';  // one data digit changed
  std::string addressChecksumWrong = hexRecord(0x04, 0, {0, 1});
  addressChecksumWrong.back() = addressChecksumWrong.back() == '0' ? '1' : '0';
  const struct {
    std::string record;
    std::string error;
  } cases[] = {
      {hexRecord(0x00, 0, bytes(16, 1)) + "0", "некорректная строка (4)"},
      {withChecksumWrong, "неверная контрольная сумма (строка 4)"},
      {addressChecksumWrong, "неверная контрольная сумма (строка 4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    h.hooks.errors.clear();
    h.hooks.finished = 0;
    h.device->frames.clear();
    h.state.workerRun = true;
    h.state.sessionActive = true;
    h.state.commandMask = mask::kAuto;
    auto lines = firmware({{0, 1}});
    lines.push_back(hexRecord(0x55, 0, {}));
    lines.push_back(c.record);
    writeFile(lines);
    EXPECT_EQ(halda5NandRefusal(h.ctx), c.error);
    EXPECT_FALSE(halda5Program(h.ctx, *serialVariant(kHalda5)));
    EXPECT_EQ(h.hooks.errors, std::vector<std::string>{c.error});
    EXPECT_EQ(h.hooks.finished, 1);
    EXPECT_TRUE(nandFrames().empty());
  }
}

TEST_F(Halda5, ANandPartThatCanBeStreamedIsNotRefused) {
  auto lines = firmware({{0, 1}});
  lines.push_back(hexRecord(0x55, 0, {}));
  lines.push_back(hexRecord(0x66, 0, {}));
  lines.push_back(hexRecord(0x04, 0, {0, 1}));
  lines.push_back(hexRecord(0x00, 0, bytes(16, 1)));
  lines.push_back("garbage skipped as before");
  writeFile(lines);
  EXPECT_EQ(halda5NandRefusal(h.ctx), "");
  h.link.firmwarePath = dir / "missing.hex";
  EXPECT_EQ(halda5NandRefusal(h.ctx), "файл не существует");
  writeFile(lines, "fw.mhx");
  EXPECT_EQ(halda5NandRefusal(h.ctx), "неправильный формат файла");
}

TEST_F(Halda5, ARefusedNandFrameEndsTheSession) {
  auto lines = firmware({});
  lines.push_back(hexRecord(0x55, 0, {}));
  lines.push_back(hexRecord(0x04, 0, {0, 1}));
  writeFile(lines);
  h.device->onFrame = [&](const ToolFrame& f) {
    if (f.command() == 0x04) return std::vector<Reply>{deviceFrame(0x1F)};
    return answer(f);
  };
  EXPECT_FALSE(halda5Program(h.ctx, *serialVariant(kHalda5)));
  EXPECT_EQ(h.hooks.errors, std::vector<std::string>{"Ошибка передачи (Команда не принята)"});
  EXPECT_EQ(h.hooks.finished, 1);
}

TEST_F(Halda5, StoppingDuringTheFlashStageSendsNoNandStream) {
  writeFile(firmware({{0x0000, 1}, {0x0400, 2}, {0x0800, 3}}));
  h.device->onFrame = [&](const ToolFrame& f) {
    h.state.commandMask = 0;
    return answer(f);
  };
  EXPECT_FALSE(halda5Program(h.ctx, *serialVariant(kHalda5)));
  EXPECT_EQ(h.device->framesWith(cmd::kProgram).size(), 1u);
  EXPECT_TRUE(nandFrames().empty());
  EXPECT_EQ(h.hooks.posted, std::vector<std::uint16_t>{ui::kReady});
}

TEST_F(Halda5, VerifyReadsTheFileAnewAndComparesBehindTheExtraByte) {
  writeFile(firmware({{0x0000, 1}, {0x0C00, 2}}));
  ASSERT_TRUE(halda5Program(h.ctx, *serialVariant(kHalda5)));
  EXPECT_FALSE(h.state.image);  // the steps keep no session image
  h.device->frames.clear();
  ASSERT_TRUE(halda5Verify(h.ctx, *serialVariant(kHalda5)));
  EXPECT_EQ(h.device->framesWith(cmd::kVerify).size(), 2u);

  flash.blocks[0xC00][7] ^= 1;
  EXPECT_FALSE(halda5Verify(h.ctx, *serialVariant(kHalda5)));
  EXPECT_EQ(h.hooks.errors,
            std::vector<std::string>{"данные по адресу 0x000C07 отличаются от исходных"});
  EXPECT_EQ(h.state.commandMask.load(), mask::kRun);
}

TEST_F(Halda5, AMissingFileIsTheReadersMessage) {
  h.link.firmwarePath = dir / "none.hex";
  h.state.commandMask = mask::kVerify;
  EXPECT_FALSE(halda5Verify(h.ctx, *serialVariant(kHalda5)));
  EXPECT_EQ(h.hooks.errors, std::vector<std::string>{"файл не существует"});
  EXPECT_EQ(h.hooks.posted, std::vector<std::uint16_t>{ui::kReady});
  EXPECT_TRUE(h.device->frames.empty());
}

}  // namespace
}  // namespace zq
