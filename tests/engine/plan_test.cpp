#include "engine/plan.h"

#include <gtest/gtest.h>

#include "engine/ethernet_procedures.h"
#include "engine/serial_procedures.h"
#include "engine/usb_procedures.h"

namespace zq {
namespace {

SectorMap mapOf(std::initializer_list<int> sectors) {
  SectorMap map;
  for (int s : sectors) map.mark(static_cast<std::size_t>(s));
  return map;
}

// The sectors each step of an automatic pass takes, as the steps themselves count them.
TEST(Plan, CountsTheSectorsOfEachStep) {
  // S1 (KARDO-1-12/6): automatic erase up to the highest used sector, program and verify 8..251.
  const SectorMap map = mapOf({8, 9, 100, 251, 252, 300});
  const PassPlan serial = planPass(*serialProcedureFor(0), map);
  EXPECT_EQ(serial.eraseSectors, 301);
  EXPECT_EQ(serial.programSectors, 4);
  EXPECT_EQ(serial.verifySectors, 4);
  ASSERT_FALSE(serial.steps.empty());
  EXPECT_EQ(serial.steps.front().name, "connect");
  EXPECT_EQ(serial.steps.back().name, "run");
  EXPECT_GT(serial.wireSeconds, 0.0);

  // TCP T1: 8..231 of the 256-KiB image.
  const PassPlan tcp = planPass(*ethernetProcedureFor(0), mapOf({7, 8, 231, 232}));
  EXPECT_EQ(tcp.programSectors, 2);

  // UDP and USB erases are the device's to size.
  const PassPlan udp = planPass(*ethernetProcedureFor(1), mapOf({64, 65}));
  EXPECT_EQ(udp.eraseSectors, -1);
  EXPECT_EQ(udp.programSectors, 2);
  const PassPlan usb = planPass(*usbProcedureFor(7), mapOf({64, 511, 512}));
  EXPECT_EQ(usb.programSectors, 2);
  EXPECT_GT(usb.reports, 0u);
}

TEST(Plan, ReadBackReachesTheVerifiedSectorsWhereTheMemoryGivesThemBackWhole) {
  const auto serial = readBackSpan(*serialProcedureFor(15), 15);  // TIBOR-1: V(4, 32)
  ASSERT_TRUE(serial);
  EXPECT_EQ(serial->first, 4);
  EXPECT_EQ(serial->end, 32);
  // KARDO-1-16/3's block variant reads back with the plain offset over its 512 sectors.
  const auto block = readBackSpan(*serialProcedureFor(1), 1);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->first, 0);
  EXPECT_EQ(block->end, 512);
  // Three-byte words, the QOR date stamp and the HALDA-5 NAND part cannot be read back whole.
  for (int device : {25, 14, 22}) EXPECT_FALSE(readBackSpan(*serialProcedureFor(device), device)) << device;
  const auto usb = readBackSpan(*usbProcedureFor(7), 0);
  ASSERT_TRUE(usb);
  EXPECT_EQ(usb->end, 512);
}

}  // namespace
}  // namespace zq
