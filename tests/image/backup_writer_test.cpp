#include "image/backup_writer.h"

#include <gtest/gtest.h>

#include "image/identify.h"
#include "image/readers.h"

namespace zq {
namespace {

// What a backup writes, the S-record reader of the model loads back as the same image.
TEST(BackupWriter, FileLoadsBackAsTheImageItWasMadeFrom) {
  FirmwareImage image(64);
  SectorMap read;
  for (std::size_t s : {8u, 9u, 40u}) {
    read.mark(s);
    for (std::size_t i = 0; i < kSectorSize; ++i) image[s * kSectorSize + i] = static_cast<std::uint8_t>(s * 7 + i);
  }
  // A sector read back erased, and one not read back at all, are left out of the file.
  read.mark(20);
  image[50 * kSectorSize] = 0x00;
  const std::string text = backupSrecordText(image, read);
  EXPECT_EQ(text.substr(text.size() - 16), "S70500000000FA\r\n");

  for (ReaderKind kind : {ReaderKind::General, ReaderKind::Srecord}) {
    ReaderCall call;
    call.kind = kind;
    call.sizeKiB = 64;
    call.target = ReaderTarget{ConnectionType::Serial, 15, -1};
    SectorMap map;
    TextReport report;
    const auto loaded = parseFirmwareText(text, call, map, report);
    ASSERT_NE(loaded, nullptr) << report.lastError();
    for (std::size_t s = 0; s < 64; ++s) {
      EXPECT_EQ(map.used(s), s == 8 || s == 9 || s == 40) << s;
      if (s == 50) continue;
      EXPECT_TRUE(std::equal(image.data() + s * kSectorSize, image.data() + (s + 1) * kSectorSize,
                             loaded->data() + s * kSectorSize))
          << s;
    }
  }
}

// The first line names the model by its identifier at its place, with a zero version.
TEST(BackupWriter, HeaderCarriesTheIdentifierWhereTheTableLooks) {
  for (const SignatureEntry& e : signatureTable()) {
    const std::string line = identificationHeader(e.identifier, e.lineLength, e.position);
    if (line.empty()) continue;
    EXPECT_EQ(line.size(), e.lineLength) << e.name;
    EXPECT_EQ(line.substr(e.position - 1, e.identifier.size()), e.identifier) << e.name;
    EXPECT_EQ(line.substr(e.position - 1 + e.identifier.size(), 8), "00000000") << e.name;
    EXPECT_EQ(line.substr(0, 2), "S0");
  }
  EXPECT_EQ(identificationHeader("F205E101", 22, 5), "S009F205E101000000001D");
  EXPECT_TRUE(identificationHeader("F205E101", 10, 5).empty());
}

}  // namespace
}  // namespace zq
