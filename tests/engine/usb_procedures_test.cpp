// The USB procedure rows against the session's USB table: each kind finds the row its id names,
// kind 3 has none, and the rows read the S-record image of their size and protect their sectors.
#include "engine/usb_procedures.h"

#include <gtest/gtest.h>

#include "engine/procedure_tables.h"

namespace zq {
namespace {

TEST(UsbProcedures, EveryKindFindsTheRowItsTableNames) {
  for (int kind = 0; kind < kUsbKindCount; ++kind) {
    const Procedure* row = procedureFor(ConnectionType::Usb, 0, kind);
    if (usbProcedureId(kind).empty()) {
      EXPECT_EQ(row, nullptr) << kind;
      continue;
    }
    ASSERT_NE(row, nullptr) << kind;
    EXPECT_EQ(row->id, usbProcedureId(kind)) << kind;
    EXPECT_EQ(row->link, LinkKind::Usb);
    EXPECT_EQ(row->image.reader, ReaderKind::Srecord);
    EXPECT_EQ(row->image.sizeKiB, kind == 2 ? 2048 : 512) << kind;
    ASSERT_FALSE(row->protectedSectors.empty());
    EXPECT_EQ(row->protectedSectors[0].first, 0);
    EXPECT_EQ(row->protectedSectors[0].last, 63);
    EXPECT_EQ(row->protectedSectors.size(), kind == 2 ? 2u : 1u) << kind;
  }
  EXPECT_EQ(procedureFor(ConnectionType::Usb, 0, 3), nullptr);
  EXPECT_EQ(procedureFor(ConnectionType::Usb, 0, 14), nullptr);
  EXPECT_EQ(usbProcedures().size(), 11u);
}

// The steps are tested in the row's order; the readout comes after the run where the row says so.
TEST(UsbProcedures, ReadoutIsServedWhereTheRowPutsIt) {
  auto bits = [](int kind) {
    std::vector<std::uint16_t> out;
    for (const Step& s : procedureFor(ConnectionType::Usb, 0, kind)->steps) out.push_back(s.bit);
    return out;
  };
  using namespace mask;
  const std::vector<std::uint16_t> plain{kConnect, kWriteSerial, kErase, kResetCfg, kProgram, kVerify, kRun};
  std::vector<std::uint16_t> last = plain;
  last.push_back(kMetrology);
  std::vector<std::uint16_t> beforeRun = plain;
  beforeRun.insert(beforeRun.end() - 1, kMetrology);
  EXPECT_EQ(bits(7), plain);       // H6
  EXPECT_EQ(bits(0), last);        // H1
  EXPECT_EQ(bits(2), last);        // H2
  EXPECT_EQ(bits(13), last);       // H11
  EXPECT_EQ(bits(8), beforeRun);   // H7
}

}  // namespace
}  // namespace zq
