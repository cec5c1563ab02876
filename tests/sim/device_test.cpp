// The bootloader behind the line: what the commands do to the device's memories.
#include <gtest/gtest.h>

#include "protocol/frames.h"
#include "sim/device.h"
#include "sim/model_table.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Fixture {
  explicit Fixture(int index, std::int64_t* clock = nullptr)
      : device(sim::serialModel(index), sim::freshState(sim::serialModel(index), sim::kNoSerial),
               clock ? std::function<std::int64_t()>([clock] { return *clock; })
                     : std::function<std::int64_t()>()) {
    device.restartIntoBootloader();
  }
  sim::Outcome run(std::uint8_t code, const Bytes& payload = {}) { return device.handle(code, payload); }
  sim::Outcome program(std::uint32_t offset, std::uint8_t fill) {
    Bytes p{static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(offset >> 8),
            static_cast<std::uint8_t>(offset >> 16)};
    p.resize(3 + 1024, fill);
    return run(zq::cmd::kProgram, p);
  }
  std::uint8_t flash(std::size_t sector, std::size_t i = 0) const {
    return device.state().flash[sector * 1024 + i];
  }
  sim::Device device;
};

TEST(Device, ProgrammingOnlyClearsBitsSoAMissingEraseShows) {
  Fixture f(32);  // BRIX, absolute offsets from sector 64
  ASSERT_FALSE(f.program(64 * 1024, 0xF0).refused);
  ASSERT_FALSE(f.program(64 * 1024, 0x3C).refused);
  EXPECT_EQ(f.flash(64), 0x30);
  // Block 0 is the first 8 KiB of the programmable area.
  auto o = f.run(zq::cmd::kErase, {0});
  ASSERT_FALSE(o.refused);
  EXPECT_EQ(f.flash(64), 0xFF);
  ASSERT_EQ(o.replies.size(), 1u);
  EXPECT_EQ(o.replies[0].payload, (Bytes{0, 56}));
  EXPECT_TRUE(f.run(zq::cmd::kErase, {56}).refused);  // past the last block
  EXPECT_TRUE(f.program(63 * 1024, 0).refused);        // the bootloader's own sectors
}

TEST(Device, AutomaticEraseCoversTheSectorsTheImageUses) {
  Fixture f(0);  // KARDO-1-12/6: sectors 8..251, offsets from sector 8
  ASSERT_FALSE(f.program(0, 0).refused);           // sector 8
  ASSERT_FALSE(f.program(20 * 1024, 0).refused);   // sector 28
  auto o = f.run(zq::cmd::kErase, {20, 0});        // the image uses sectors below 20
  ASSERT_EQ(o.replies.size(), 12u);
  EXPECT_EQ(o.replies.back().payload, (Bytes{12, 12}));
  EXPECT_EQ(f.flash(8), 0xFF);
  EXPECT_EQ(f.flash(28), 0x00) << "above the image: kept";
  // Nothing in the programmable area below the count: one reply that ends the erase.
  o = f.run(zq::cmd::kErase, {5, 0});
  ASSERT_EQ(o.replies.size(), 1u);
  EXPECT_EQ(o.replies[0].payload, (Bytes{1, 1}));
  // A count past the end erases the whole area, in at most the tool's 244 replies.
  o = f.run(zq::cmd::kErase, {0xFF, 0x7F});
  EXPECT_EQ(o.replies.size(), 244u);
  EXPECT_EQ(f.flash(28), 0xFF);
}

TEST(Device, PlainEraseRepliesFitTheToolsCount) {
  // (model, most replies the tool's erase step takes)
  const std::pair<int, std::size_t> models[] = {{0, 244}, {3, 116}, {7, 59}, {11, 3}, {14, 3},
                                                {15, 28}, {20, 74}, {23, 244}, {25, 342}, {30, 342}};
  for (auto [index, most] : models) {
    Fixture f(index);
    auto o = f.run(zq::cmd::kErase);
    ASSERT_FALSE(o.refused) << index;
    ASSERT_GE(o.replies.size(), 1u);
    EXPECT_LE(o.replies.size(), most) << index;
    const auto& last = o.replies.back().payload;
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0], last[1]) << index;
    EXPECT_GT(last[1], 0) << "a total of 0 would divide by zero in the tool";
  }
}

TEST(Device, UpperWindowProgramsHighAndReadsPlain) {
  Fixture f(11);  // LOMAR-3
  EXPECT_TRUE(f.program(5 * 1024, 0x11).refused);
  ASSERT_FALSE(f.program(0xFE0000 + 5 * 1024, 0x11).refused);
  EXPECT_TRUE(f.program(0xFE0000 + 128 * 1024, 0x11).refused);
  auto o = f.run(zq::cmd::kVerify, {0x00, 0x14, 0x00});
  ASSERT_FALSE(o.refused);
  EXPECT_EQ(o.replies[0].payload[3], 0x11);
  EXPECT_TRUE(f.run(zq::cmd::kVerify, {0x00, 0x14, 0xFE}).refused);
}

TEST(Device, QorReadsItsDateStampAsZero) {
  Fixture f(14);
  ASSERT_FALSE(f.program(0xFE0000, 0x42).refused);
  auto o = f.run(zq::cmd::kVerify, {0, 0, 0});
  ASSERT_FALSE(o.refused);
  const Bytes& p = o.replies[0].payload;
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(p[3 + i], i >= 2 && i <= 6 ? 0 : 0x42) << i;
  EXPECT_EQ(f.flash(0, 4), 0x42) << "the flash keeps the stamp";
}

TEST(Device, TwoBankWindowAndBlocksAcrossTheGap) {
  Fixture f(27);  // ORVEL-2 (V2) 2-Ethernet: 64..1023 and 1088..2047
  EXPECT_TRUE(f.program(1024 * 1024, 0).refused);
  EXPECT_TRUE(f.program(1087 * 1024, 0).refused);
  ASSERT_FALSE(f.program(1088 * 1024, 0).refused);
  // 960 sectors below the gap make blocks 0..119; block 120 starts at sector 1088.
  auto o = f.run(zq::cmd::kErase, {120});
  ASSERT_FALSE(o.refused);
  EXPECT_EQ(f.flash(1088), 0xFF);
  EXPECT_EQ(o.replies[0].payload, (Bytes{120, 240}));
}

TEST(Device, ThreeByteWordsKeepNoFourthByte) {
  Fixture f(25);  // ORVEL-2 (V1) CPU
  ASSERT_FALSE(f.program(10 * 1024, 0xA5).refused);
  auto o = f.run(zq::cmd::kVerify, {0x00, 0x28, 0x00});
  ASSERT_FALSE(o.refused);
  const Bytes& p = o.replies[0].payload;
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(p[3 + i], i % 4 == 3 ? 0x00 : 0xA5) << i;
  EXPECT_TRUE(f.program(5 * 1024, 0).refused);
  EXPECT_FALSE(f.program(0, 0).refused);  // sector 0 lies outside the protected 1..9
}

TEST(Device, ClockKeepsTheWeekdayItWasGivenAndRuns) {
  std::int64_t now = 1'700'000'000;
  Fixture f(25, &now);
  // 26.12.2026 09:07:12 given as a Monday (it is a Saturday).
  ASSERT_FALSE(f.run(zq::cmd::kClockSet, {0x12, 0x07, 0x09, 0x01, 0x26, 0x12, 0x26}).refused);
  now += 86400 + 60;
  auto o = f.run(zq::cmd::kClockRead);
  ASSERT_FALSE(o.refused);
  EXPECT_EQ(o.replies[0].payload, (Bytes{0x12, 0x08, 0x09, 0x02, 0x27, 0x12, 0x26}));
  EXPECT_TRUE(f.run(zq::cmd::kClockSet, {0x12, 0x07, 0x09, 0x08, 0x26, 0x12, 0x26}).refused);
  EXPECT_TRUE(f.run(zq::cmd::kClockSet, {0x12, 0x07, 0x24, 0x06, 0x26, 0x12, 0x26}).refused);
}

TEST(Device, NandStartFrameBeginsANewStream) {
  Fixture f(22);
  ASSERT_FALSE(f.run(0x05).refused);
  ASSERT_FALSE(f.run(0x04, {0x00, 1, 2, 3}).refused);
  ASSERT_FALSE(f.run(0x04, {0x05}).refused);
  EXPECT_TRUE(f.run(0x04, {0x00, 4}).refused);
  ASSERT_FALSE(f.run(0x05).refused);
  ASSERT_FALSE(f.run(0x06, {0x00, 9}).refused);
  EXPECT_EQ(f.device.state().nand, (Bytes{9}));
  EXPECT_TRUE(f.run(0x06, {0x07}).refused);
}

TEST(Device, VerifyReplyLayoutOfHalda5) {
  Fixture f(22);
  ASSERT_FALSE(f.program(3 * 1024, 0x42).refused);
  auto o = f.run(zq::cmd::kVerify, {0x00, 0x0C, 0x00});
  ASSERT_FALSE(o.refused);
  const Bytes& p = o.replies[0].payload;
  ASSERT_EQ(p.size(), 4u + 1024);
  EXPECT_EQ(p[3], 0x00);
  EXPECT_EQ(p[4], 0x42);  // frame byte 9
  EXPECT_EQ(f.device.dataOffset(zq::cmd::kVerify), 9u);
}

TEST(Device, RunStartsTheApplication) {
  Fixture f(0);
  auto o = f.run(zq::cmd::kRun);
  EXPECT_TRUE(o.run);
  EXPECT_FALSE(f.device.inBootloader());
  EXPECT_TRUE(f.run(zq::cmd::kRun, {1}).refused);
}

}  // namespace
