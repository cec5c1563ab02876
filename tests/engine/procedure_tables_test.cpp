// The procedure of each Ethernet list index and USB kind, by the id of its row: a row put in the
// wrong slot of a table would update one model with another's procedure.
#include "engine/procedure_tables.h"

#include <gtest/gtest.h>

#include <array>

namespace zq {
namespace {

TEST(ProcedureTables, EachSlotNamesTheRowThatServesIt) {
  const std::array<std::string_view, kEthernetDeviceCount> ethernet = {
      "T1", "E1", "E2", "T2", "T3", "E3", "E4", "E5", "E6", "E7", "E8", "E9", "E10", "E11", "E12", "E13", "E14"};
  for (int index = 0; index < kEthernetDeviceCount; ++index) {
    const Procedure* row = procedureFor(ConnectionType::Ethernet, index, -1);
    ASSERT_NE(row, nullptr) << index;
    EXPECT_EQ(row->id, ethernet[static_cast<std::size_t>(index)]) << index;
    EXPECT_EQ(ethernetProcedureId(index), row->id) << index;
    EXPECT_EQ(row->link, row->id[0] == 'T' ? LinkKind::Tcp : LinkKind::Udp) << index;
  }
  // Kind 3 (ORVEL-2, V1) has no USB procedure.
  const std::array<std::string_view, kUsbKindCount> usb = {
      "H1", "H1", "H2", "", "H3", "H4", "H5", "H6", "H7", "H8", "H9", "H10", "H10", "H11"};
  for (int kind = 0; kind < kUsbKindCount; ++kind) {
    EXPECT_EQ(usbProcedureId(kind), usb[static_cast<std::size_t>(kind)]) << kind;
  }
  // Outside the tables.
  EXPECT_EQ(ethernetProcedureId(-1), "");
  EXPECT_EQ(ethernetProcedureId(kEthernetDeviceCount), "");
  EXPECT_EQ(usbProcedureId(-1), "");
  EXPECT_EQ(usbProcedureId(kUsbKindCount), "");
}

}  // namespace
}  // namespace zq
