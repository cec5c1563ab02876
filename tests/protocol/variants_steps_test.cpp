// The serial programming variants against a scripted bootloader: exact frames, addresses,
// retries, texts and the mask rules at their ends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol/serial_variants.h"
#include "tests/protocol/variants_fake_device.h"

namespace zq {
namespace {

using testing::deviceFrame;
using testing::FlashModel;
using testing::Reply;
using testing::StepHarness;
using testing::ToolFrame;

const SerialVariant& variantOf(DeviceIndex device) {
  const SerialVariant* v = serialVariant(device);
  EXPECT_NE(v, nullptr) << device;
  return *v;
}

// ---------------------------------------------------------------------------------------------
// Model records

TEST(VariantRecords, EveryModelOfTheVariantTableHasItsRecord) {
  struct Expect {
    DeviceIndex device;
    VariantKind kind;
    int sectors;
  };
  const Expect table[] = {
      {1, VariantKind::A, 512},  {2, VariantKind::A, 512},   {5, VariantKind::A, 512},
      {6, VariantKind::A, 512},  {8, VariantKind::A, 512},   {9, VariantKind::A, 512},
      {10, VariantKind::A, 512}, {11, VariantKind::D, 128},  {12, VariantKind::A, 512},
      {13, VariantKind::A, 384}, {14, VariantKind::D, 128},  {19, VariantKind::A, 512},
      {22, VariantKind::F, 512}, {24, VariantKind::B, 512},  {25, VariantKind::C, 512},
      {26, VariantKind::A, 512}, {27, VariantKind::A, 2048}, {28, VariantKind::A, 512},
      {29, VariantKind::E, 0},   {30, VariantKind::C, 512},  {31, VariantKind::B, 512},
      {32, VariantKind::A, 512},
  };
  EXPECT_EQ(serialVariants().size(), std::size(table));
  for (const auto& e : table) {
    const SerialVariant* v = serialVariant(e.device);
    ASSERT_NE(v, nullptr) << e.device;
    EXPECT_EQ(v->kind, e.kind) << e.device;
    EXPECT_EQ(v->sectors, e.sectors) << e.device;
    EXPECT_EQ(v->qor, e.device == 14) << e.device;
  }
  for (DeviceIndex standard : {0, 3, 4, 7, 15, 16, 17, 18, 20, 21, 23})
    EXPECT_EQ(serialVariant(standard), nullptr) << standard;
  EXPECT_EQ(variantOf(29).eraseFirst, 6);
  EXPECT_EQ(variantOf(29).eraseLast, 59);
}

// ---------------------------------------------------------------------------------------------
// Program A and D

TEST(ProgramA, WritesEachUsedSectorAtItsOffsetAndPostsReadyWhenManual) {
  StepHarness h(1, mask::kProgram);
  FlashModel flash;
  h.device->onFrame = [&](const ToolFrame& f) { return flash.handle(f); };
  h.image(512, {64, 66, 511});

  ASSERT_TRUE(variantProgram(h.ctx, variantOf(1)));

  const auto frames = h.device->framesWith(cmd::kProgram);
  ASSERT_EQ(frames.size(), 3u);
  const std::uint32_t offsets[] = {0x10000, 0x10800, 0x7FC00};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].bytes.size(), 1034u);
    EXPECT_EQ(frames[i].length(), 1028u);
    EXPECT_EQ(frames[i].offset(), offsets[i]);
    EXPECT_EQ(0, std::memcmp(frames[i].payload() + 3, h.state.image->data() + offsets[i], 1024));
  }
  EXPECT_EQ(h.device->badFrames, 0u);
  EXPECT_EQ(h.hooks.posted, std::vector<std::uint16_t>{ui::kReady});
  EXPECT_TRUE(h.hooks.errors.empty());
  EXPECT_EQ(h.state.statusText(), "");
  EXPECT_FALSE(h.state.progressVisible.load());
}

TEST(ProgramA, AnAutomaticPassPostsNothingAndAKardo2ImageIsWalkedOnlyAsFarAsItReaches) {
  StepHarness h(9, mask::kAuto);  // KARDO-2: 256-KiB image, 512 sectors in its record
  FlashModel flash;
  h.device->onFrame = [&](const ToolFrame& f) { return flash.handle(f); };
  h.image(256, {100, 255});
  ASSERT_TRUE(variantProgram(h.ctx, variantOf(9)));
  EXPECT_EQ(h.device->framesWith(cmd::kProgram).size(), 2u);
  EXPECT_TRUE(h.hooks.posted.empty());
}

TEST(ProgramA, AReplyWithAnotherCodeEndsTheSession) {
  StepHarness h(1, mask::kAuto);
  h.device->onFrame = [](const ToolFrame&) { return std::vector<Reply>{deviceFrame(0x05)}; };
  h.image(512, {64, 65});
  EXPECT_FALSE(variantProgram(h.ctx, variantOf(1)));
  EXPECT_EQ(h.hooks.errors, std::vector<std::string>{"ошибка записи в память"});
  EXPECT_EQ(h.hooks.finished, 1);
  EXPECT_EQ(h.device->framesWith(cmd::kProgram).size(), 1u);
}

TEST(ProgramA, SilenceIsATransferFailureAfterTenReceiveCalls) {
  StepHarness h(1, mask::kAuto);
  h.image(512, {64});
  EXPECT_FALSE(variantProgram(h.ctx, variantOf(1)));
  EXPECT_EQ(h.hooks.errors, std::vector<std::string>{"Ошибка передачи (Устройство не отвечает)"});
  EXPECT_EQ(h.hooks.finished, 1);
  EXPECT_EQ(h.device->frames.size(), 1u);  // sent once, not repeated
}

TEST(ProgramA, StopsAfterTheSectorDuringWhichTheMaskWasCleared) {
  StepHarness h(1, mask::kAuto);
  FlashModel flash;
  h.device->onFrame = [&](const ToolFrame& f) {
    if (h.device->frames.size() == 2) h.state.commandMask = 0;
    return flash.handle(f);
  };
  h.image(512, {64, 65, 66, 67});
  EXPECT_FALSE(variantProgram(h.ctx, variantOf(1)));
  EXPECT_EQ(h.device->framesWith(cmd::kProgram).size(), 2u);
  EXPECT_EQ(h.hooks.posted, std::vector<std::uint16_t>{ui::kReady});  // mask 0
}

TEST(ProgramD, WritesIntoTheUpperWindowAndAcceptsAnyReplyButARefusal) {
  StepHarness h(11, mask::kAuto);
  h.device->onFrame = [](const ToolFrame&) { return std::vector<Reply>{deviceFrame(0x05)}; };
  h.image(128, {0, 127});
  ASSERT_TRUE(variantProgram(h.ctx, variantOf(11)));
  const auto frames = h.device->framesWith(cmd::kProgram);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].offset(), 0xFE0000u);
  EXPECT_EQ(frames[1].offset(), 0xFE0000u + 127u * 1024u);
}

TEST(ProgramD, AResetRequestBeforeTheFirstSectorSendsNothing) {
  StepHarness h(11, mask::kRun);
  h.image(128, {0});
  EXPECT_FALSE(variantProgram(h.ctx, variantOf(11)));
  EXPECT_TRUE(h.device->frames.empty());
}

class QorStamp : public ::testing::Test {
 protected:
  void SetUp() override {
    setLocalClock([] {
      LocalDateTime t;
      t.year = 2026, t.month = 12, t.day = 26, t.hour = 9, t.minute = 7, t.second = 12;
      t.weekday = 6;
      return t;
    });
  }
  void TearDown() override { setLocalClock({}); }
};

TEST_F(QorStamp, MarkedImageGetsTheDateAndSectors96To111AreNeverSent) {
  StepHarness h(14, mask::kAuto);
  FlashModel flash;
  flash.writeBase = 0xFE0000;
  h.device->onFrame = [&](const ToolFrame& f) { return flash.handle(f); };
  auto& image = h.image(128, {0, 95, 96, 100, 111, 112});
  image[11] = 0x07;
  image[12] = 0x11;

  ASSERT_TRUE(variantProgram(h.ctx, variantOf(14)));
  const auto frames = h.device->framesWith(cmd::kProgram);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].offset(), 0xFE0000u);
  EXPECT_EQ(frames[1].offset(), 0xFE0000u + 95u * 1024u);
  EXPECT_EQ(frames[2].offset(), 0xFE0000u + 112u * 1024u);
  const std::uint8_t* sent = frames[0].payload() + 3;
  const std::uint8_t stamp[] = {26, 12, 26, 9, 7};  // day, month, year, hour, minute: plain
  EXPECT_EQ(0, std::memcmp(sent + 2, stamp, 5));
  EXPECT_EQ(sent[11], 0x07);
}

TEST_F(QorStamp, UnmarkedImageKeepsItsBytesAndVerifyComparesZerosThere) {
  StepHarness h(14, mask::kAuto);
  FlashModel flash;
  flash.writeBase = 0xFE0000;
  h.device->onFrame = [&](const ToolFrame& f) { return flash.handle(f); };
  auto& image = h.image(128, {0, 100});
  const std::vector<std::uint8_t> before(image.data(), image.data() + 16);
  ASSERT_TRUE(variantProgram(h.ctx, variantOf(14)));
  const auto frames = h.device->framesWith(cmd::kProgram);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(0, std::memcmp(frames[0].payload() + 3, before.data(), before.size()));

  // The device keeps bytes 2..6 of sector 0; the verify expects 0 there and says so.
  h.device->frames.clear();
  h.sectors.mark(100);
  EXPECT_FALSE(variantVerify(h.ctx, variantOf(14)));
  const auto reads = h.device->framesWith(cmd::kVerify);
  ASSERT_EQ(reads.size(), 1u);  // sector 100 was dropped again
  EXPECT_EQ(reads[0].offset(), 0u);
  const std::string address = "данные по адресу 0x" + hexDigits(0xFE0002, 6) + " отличаются от исходных";
  ASSERT_NE(before[2], 0);
  EXPECT_EQ(h.hooks.errors, std::vector<std::string>{address});
}

// ---------------------------------------------------------------------------------------------
// Verify A to D and F

struct MismatchCase {
  const char* name;
  DeviceIndex device;
  int sizeKiB;
  int sector;
  std::size_t byte;
  std::string address;
};

class VerifyMismatch : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(VerifyMismatch, ReportsTheVariantsAddress) {
  const auto& c = GetParam();
  StepHarness h(c.device, mask::kVerify);
  FlashModel flash;
  h.device->onFrame = [&](const ToolFrame& f) { return flash.handle(f); };
  auto& image = h.image(static_cast<std::size_t>(c.sizeKiB), {c.sector});
  const auto base = static_cast<std::size_t>(c.sector) * 1024;
  flash.blocks[static_cast<std::uint32_t>(base)].assign(image.data() + base,
                                                        image.data() + base + 1024);
  flash.blocks[static_cast<std::uint32_t>(base)][c.byte] ^= 0x5A;

  EXPECT_FALSE(variantVerify(h.ctx, variantOf(c.device)));
  EXPECT_EQ(h.hooks.errors,
            std::vector<std::string>{"данные по адресу 0x" + c.address + " отличаются от исходных"});
  EXPECT_EQ(h.state.lastError(), h.hooks.errors.front());
  EXPECT_EQ(h.hooks.posted, std::vector<std::uint16_t>{ui::kReady});
  EXPECT_EQ(h.state.commandMask.load(), 0);
  EXPECT_EQ(h.hooks.finished, 0);
  EXPECT_EQ(h.state.statusText(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Variants, VerifyMismatch,
    ::testing::Values(MismatchCase{"A", 1, 512, 64, 5, "08010005"},
                      MismatchCase{"B", 24, 512, 64, 5, "08010005"},
                      MismatchCase{"C", 30, 342, 10, 6, "002806"},
                      MismatchCase{"D_sector0", 11, 128, 0, 5, "FE0005"},
                      MismatchCase{"D", 11, 128, 3, 1023, "FE0FFF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Verify, AMismatchInAnAutomaticPassLeavesOnlyRunAndFinish) {
  StepHarness h(1, mask::kAuto);
  h.device->onFrame = [](const ToolFrame& f) {
    std::vector<std::uint8_t> payload(3 + 1024, 0x00);
    putU24(payload.data(), f.offset());
    return std::vector<Reply>{deviceFrame(cmd::kVerify, payload)};
  };
  h.image(512, {64, 65});
  EXPECT_FALSE(variantVerify(h.ctx, variantOf(1)));
  EXPECT_EQ(h.state.commandMask.load(), mask::kRun);
  EXPECT_TRUE(h.hooks.posted.empty());
  EXPECT_EQ(h.device->frames.size(), 1u);
}

TEST(Verify, AResendsASectorUpToThreeTimesBOnlyOnce) {
  for (DeviceIndex device : {1, 24}) {
    StepHarness h(device, mask::kAuto);
    FlashModel flash;
    int silent = 2;  // the first two requests go unanswered
    h.device->onFrame = [&](const ToolFrame& f) {
      if (silent-- > 0) return std::vector<Reply>{};
      return flash.handle(f);
    };
    h.image(512, {64});
    flash.blocks[0x10000].assign(h.state.image->data() + 0x10000,
                                 h.state.image->data() + 0x10000 + 1024);
    const bool ok = variantVerify(h.ctx, variantOf(device));
    if (device == 1) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(h.device->frames.size(), 3u);
      for (const auto& f : h.device->frames) EXPECT_EQ(f.offset(), 0x10000u);
      EXPECT_TRUE(h.hooks.errors.empty());
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(h.device->frames.size(), 1u);
      EXPECT_EQ(h.hooks.errors,
                std::vector<std::string>{"Ошибка передачи (Устройство не отвечает)"});
      EXPECT_EQ(h.hooks.finished, 1);
    }
  }
}

TEST(VerifyC, AcceptsZeroAtEveryFourthByteButNoOtherDifference) {
  for (std::size_t position : {3u, 1023u, 2u}) {
    StepHarness h(25, mask::kAuto);
    FlashModel flash;
    h.device->onFrame = [&](const ToolFrame& f) { return flash.handle(f); };
    auto& image = h.image(342, {12});
    const std::size_t base = 12 * 1024;
    for (std::size_t i = 0; i < 1024; ++i) image[base + i] = 0xA5;
    auto& stored = flash.blocks[base];
    stored.assign(1024, 0xA5);
    for (std::size_t i = 3; i < 1024; i += 4) stored[i] = 0;  // every fourth byte lost
    stored[position] = 0;
    const bool ok = variantVerify(h.ctx, variantOf(25));
    if (position % 4 == 3) {
      EXPECT_TRUE(ok) << position;
      EXPECT_TRUE(h.hooks.errors.empty());
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(h.hooks.errors,
                std::vector<std::string>{"данные по адресу 0x003002 отличаются от исходных"});
    }
  }
}

TEST(VerifyA, ReadsBackTheOffsetsItWroteAndCountsProgress) {
  StepHarness h(27, mask::kVerify);  // ORVEL-2 (V2) 2-Ethernet: 2048 sectors
  FlashModel flash;
  h.device->onFrame = [&](const ToolFrame& f) { return flash.handle(f); };
  h.image(2048, {64, 1500, 2047});
  for (int s : {64, 1500, 2047}) {
    const auto base = static_cast<std::size_t>(s) * 1024;
    flash.blocks[static_cast<std::uint32_t>(base)].assign(h.state.image->data() + base,
                                                          h.state.image->data() + base + 1024);
  }
  ASSERT_TRUE(variantVerify(h.ctx, variantOf(27)));
  const auto frames = h.device->framesWith(cmd::kVerify);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].bytes.size(), 10u);
  EXPECT_EQ(frames[0].length(), 4u);
  EXPECT_EQ(frames[1].offset(), 1500u * 1024u);
  EXPECT_EQ(frames[2].offset(), 2047u * 1024u);
  EXPECT_EQ(h.hooks.posted, std::vector<std::uint16_t>{ui::kReady});
}

TEST(VerifyD, ResetRequestAfterAMatchingSectorEndsTheLoop) {
  StepHarness h(11, mask::kAuto);
  FlashModel flash;
  h.device->onFrame = [&](const ToolFrame& f) {
    h.state.commandMask = mask::kRun;
    return flash.handle(f);
  };
  auto& image = h.image(128, {1, 2});
  for (int s : {1, 2})
    flash.blocks[static_cast<std::uint32_t>(s * 1024)].assign(image.data() + s * 1024,
                                                              image.data() + s * 1024 + 1024);
  EXPECT_FALSE(variantVerify(h.ctx, variantOf(11)));
  EXPECT_EQ(h.device->frames.size(), 1u);
  EXPECT_TRUE(h.hooks.errors.empty());
}

TEST(VariantImage, AMissingImageIsLoadedWithTheRecordsReaderAndItsFailureShown) {
  StepHarness h(25, mask::kProgram);
  h.link.firmwarePath = "/nonexistent/board.hex";
  EXPECT_FALSE(variantProgram(h.ctx, variantOf(25)));
  EXPECT_EQ(h.hooks.errors, std::vector<std::string>{"файл не существует"});
  EXPECT_EQ(h.hooks.posted, std::vector<std::uint16_t>{ui::kReady});
  EXPECT_EQ(h.hooks.finished, 0);
  EXPECT_TRUE(h.device->frames.empty());
}

// ---------------------------------------------------------------------------------------------
// Erases

TEST(BlockErase, SendsBlockNumbersUntilTheDeviceReportsItsLastBlock) {
  StepHarness h(1, mask::kErase);
  h.device->onFrame = [&](const ToolFrame& f) {
    const std::uint8_t b = f.payload()[0];
    return std::vector<Reply>{deviceFrame(0x21, {b, 4})};  // four blocks in all
  };
  ASSERT_TRUE(blockErase(h.ctx));
  const auto frames = h.device->framesWith(cmd::kErase);
  ASSERT_EQ(frames.size(), 4u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].length(), 2u);
    EXPECT_EQ(frames[i].payload()[0], i);
  }
  EXPECT_EQ(h.hooks.posted, std::vector<std::uint16_t>{ui::kReady});
  EXPECT_FALSE(h.state.progressVisible.load());
}

TEST(BlockErase, EndsAtOnceWhenTheDeviceReportsItsLastBlockEarly) {
  StepHarness h(1, mask::kAuto);
  h.device->onFrame = [](const ToolFrame&) {
    return std::vector<Reply>{deviceFrame(0x21, {9, 10})};
  };
  ASSERT_TRUE(blockErase(h.ctx));
  EXPECT_EQ(h.device->frames.size(), 1u);
  EXPECT_TRUE(h.hooks.posted.empty());
}

TEST(BlockErase, TwoHundredFiftySixBlocksWithoutAnEndExceedTheCounter) {
  StepHarness h(1, mask::kAuto);
  h.device->onFrame = [](const ToolFrame&) {
    return std::vector<Reply>{deviceFrame(0x21, {0, 255})};
  };
  EXPECT_FALSE(blockErase(h.ctx));
  EXPECT_EQ(h.device->frames.size(), 256u);
  EXPECT_EQ(h.hooks.errors, std::vector<std::string>{"Превышен счетчик стираемых блоков"});
  EXPECT_EQ(h.hooks.finished, 1);
}

TEST(SectorEraseE, AutomaticPassErasesOnlyTheFilesSectorsAManualOneAll54) {
  for (std::uint16_t m : {mask::kAuto, mask::kErase}) {
    StepHarness h(29, m);
    h.device->onFrame = [](const ToolFrame&) { return std::vector<Reply>{deviceFrame(0x21)}; };
    h.image(64, {5, 6, 30, 59, 60});
    h.frames.tx[6] = 0xEE;  // left over from an earlier frame
    ASSERT_TRUE(sectorEraseE(h.ctx, variantOf(29)));
    const auto frames = h.device->framesWith(cmd::kErase);
    std::vector<int> sent;
    for (const auto& f : frames) {
      EXPECT_EQ(f.length(), 3u);
      EXPECT_EQ(f.payload()[1], 0);
      sent.push_back(f.payload()[0]);
    }
    if (m == mask::kAuto) {
      EXPECT_EQ(sent, (std::vector<int>{6, 30, 59}));
      EXPECT_TRUE(h.hooks.posted.empty());
    } else {
      ASSERT_EQ(sent.size(), 54u);
      EXPECT_EQ(sent.front(), 6);
      EXPECT_EQ(sent.back(), 59);
      EXPECT_EQ(h.hooks.posted, std::vector<std::uint16_t>{ui::kReady});
    }
  }
}

TEST(SectorEraseE, SilenceIsATransferFailure) {
  StepHarness h(29, mask::kErase);
  EXPECT_FALSE(sectorEraseE(h.ctx, variantOf(29)));
  EXPECT_EQ(h.hooks.errors, std::vector<std::string>{"Ошибка передачи (Устройство не отвечает)"});
  EXPECT_EQ(h.device->frames.size(), 1u);
}

}  // namespace
}  // namespace zq
