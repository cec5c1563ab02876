// The firmware-file builder's options: sizes and sector ranges, line ends, address bases, the
// HALDA-5 picture part, and the requests it refuses.
#include "fwbuilder/firmware_builder.h"

#include <gtest/gtest.h>

#include "image/identify.h"
#include "image/readers.h"
#include "tests/support/temp_dir.h"

namespace zq::fwbuilder {
namespace {

// Checks the firmware builder against the program's own file readers. A FirmwareSpec goes two
// ways: into file text, which a reader turns back into an image and a sector map, and into an
// ExpectedImage, which states what both should hold. modelLayout supplies the reader, image size
// and extension, so the loops over every model need only the index counts. Other tests compare the
// identification text of builder variants and expect std::invalid_argument for requests that
// cannot be built.
constexpr auto SER = ConnectionType::Serial;
constexpr auto ETH = ConnectionType::Ethernet;
constexpr auto USB = ConnectionType::Usb;

// Reads a built file back with the reader its layout names. A refusal is recorded here with the
// reader's last error but does not end the test, so a caller must check for null before using the
// image.
std::unique_ptr<FirmwareImage> load(const FirmwareSpec& firmwareSpec, const std::filesystem::path& path,
                                    SectorMap& map, bool* picture = nullptr) {
  const ModelLayout layout = modelLayout(firmwareSpec.connection, firmwareSpec.device);
  ReaderCall call;
  call.kind = layout.reader;
  call.sizeKiB = layout.imageKiB;
  call.target = ReaderTarget{firmwareSpec.connection, firmwareSpec.device, -1};
  call.usbKind = firmwareSpec.connection == USB ? firmwareSpec.device : -1;
  call.picture = picture;
  TextReport report;
  auto image = readFirmwareFile(path, call, map, report);
  EXPECT_NE(image, nullptr) << report.lastError();
  return image;
}

TEST(FirmwareBuilder, RangeHelpersStayInsideTheProgrammableSectors) {
  // Number of device indices per link, so the last valid ones are 32, 16 and 13; the throws at the
  // end probe just outside them.
  const std::pair<ConnectionType, int> counts[] = {{SER, 33}, {ETH, 17}, {USB, 14}};
  for (const auto& [link, n] : counts) {
    for (int d = 0; d < n; ++d) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(link) << "/" << d);
      const ModelLayout layout = modelLayout(link, d);
      // Takes a sector number, not an offset; both ends of a layout range belong to it.
      auto inProgram = [&](std::uint32_t s) {
        for (const auto& [f, l] : layout.programSectors)
          if (s >= f && s <= l) return true;
        return false;
      };
      std::uint64_t total = 0;
      for (const DataRange& r : programmableRanges(link, d)) {
        ASSERT_GT(r.length, 0u);
        ASSERT_LE(r.offset + r.length, layout.imageKiB * 1024);
        EXPECT_TRUE(inProgram(r.offset / 1024));
        // The last byte is at offset + length - 1. Without the -1, a range covering just sector 64
        // (0x10000, length 1024) would be looked up in sector 65.
        EXPECT_TRUE(inProgram((r.offset + r.length - 1) / 1024));
        total += r.length;
      }
      std::uint64_t sized = 0;
      for (const DataRange& r : rangesForSize(link, d, 20)) sized += r.length;
      // 20 KiB is 20480 bytes; a model with less programmable space yields all it has, hence the
      // minimum.
      EXPECT_EQ(sized, std::min<std::uint64_t>(20 * 1024, total));
      std::uint64_t defaults = 0;
      for (const DataRange& r : defaultRanges(link, d)) {
        EXPECT_TRUE(inProgram(r.offset / 1024));
        defaults += r.length;
      }
      EXPECT_EQ(defaults, 4096u);
    }
  }
  EXPECT_THROW(modelLayout(SER, 33), std::invalid_argument);
  EXPECT_THROW(modelLayout(ETH, 17), std::invalid_argument);
  EXPECT_THROW(modelLayout(USB, -1), std::invalid_argument);
}

TEST(FirmwareBuilder, LineEndsAddressBaseAndSizes) {
  testsupport::TempDir dir;
  struct Case {
    ConnectionType link;
    int device;
    const char* eol;
    std::uint32_t base;
    std::vector<DataRange> ranges;
  };
  const Case cases[] = {
      {SER, 9, "\n", 0x08000000, {sectorRange(64, 70)}},      // KARDO-2 reads 0x08000000 down
      {USB, 0, "\r", 0x08000000, {sectorRange(64, 64)}},      // and so does USB kind 0
      {SER, 27, "\r\n", 0, rangesForSize(SER, 27, 1100)},     // across the protected 1024..1087
      {SER, 30, "\n", 0, rangesForSize(SER, 30, 400)},        // the whole FELK120 image
      {SER, 0, "\r\n", 0, {sectorRange(240, 245)}},           // KARDO-1-12/6 TCP bootloader area
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    FirmwareSpec firmwareSpec;
    firmwareSpec.connection = c.link;
    firmwareSpec.device = c.device;
    firmwareSpec.lineEnd = c.eol;
    firmwareSpec.addressBase = c.base;
    firmwareSpec.ranges = c.ranges;
    firmwareSpec.checksumRecord = modelLayout(c.link, c.device).format == FileFormat::Srecord;
    const std::string text = buildFirmwareText(firmwareSpec);
    // A CR LF in a file asked for with single line ends would mean that some record ignored
    // lineEnd.
    if (std::string(c.eol) != "\r\n") {
      EXPECT_EQ(text.find("\r\n"), std::string::npos);
    }
    const auto path = dir.write("f" + std::string(modelLayout(c.link, c.device).extension), text);
    SectorMap map;
    const auto image = load(firmwareSpec, path, map);
    ASSERT_NE(image, nullptr);
    const ExpectedImage expected = buildFirmwareImageBytes(firmwareSpec);
    EXPECT_TRUE(std::equal(expected.bytes.begin(), expected.bytes.end(), image->data()));
    // The assertion stops at the first wrong sector, so one shifted range does not flood the log.
    for (std::size_t s = 0; s < expected.sectors.size(); ++s) ASSERT_EQ(map.used(s), expected.sectors[s]) << s;
    const auto programmed = programmedSectors(firmwareSpec, expected);
    for (std::uint32_t s : programmed) EXPECT_TRUE(expected.sectors[s]);
  }
  // The TCP-bootloader data of KARDO-1-12/6 bring the bootloader marker.
  FirmwareSpec kardo;
  // Only sector 240 is asked for, yet 239 and 251 are marked too: 0x3BFFF is the last byte of
  // sector 239, and 0x3EFFC starts the last four bytes of sector 251.
  kardo.ranges = {sectorRange(240, 240)};
  const ExpectedImage e = buildFirmwareImageBytes(kardo);
  EXPECT_TRUE(e.sectors[239] && e.sectors[240] && e.sectors[251]);
  EXPECT_EQ(e.bytes[0x3EFFC], 0x21);
  EXPECT_EQ(e.bytes[0x3BFFF], 0x12);
}

TEST(FirmwareBuilder, Halda5PicturePartAndVariants) {
  testsupport::TempDir dir;
  FirmwareSpec firmwareSpec;
  firmwareSpec.device = 22;
  // Picture data in the spec must show up twice: as the reader's picture flag and as the picture
  // suffix of the identification text.
  firmwareSpec.pictureData.assign(1000, 0x5C);
  const auto path = dir.path() / "h5.hex";
  buildFirmwareFile(firmwareSpec, path);
  SectorMap map;
  bool picture = false;
  ASSERT_NE(load(firmwareSpec, path, map, &picture), nullptr);
  EXPECT_TRUE(picture);

  IdentifyRequest request;
  request.device = 22;
  request.firmwarePath = path;
  FirmwareField field;
  TextReport report;
  identifyFirmware(request, field, map, report);
  EXPECT_EQ(field.text, "h5.hex  - HALDA-5 ver. 1.2.3   - HALDA-5 picture");

  struct Variant {
    int device;
    const char* variant;
    const char* suffix;
  };
  const Variant variants[] = {
      {20, "3617111:3", "  - HALDA-2 ver. 1.2.3.4"},
      {21, "2", "  - HALDA-2 ver. 1.2.3.4"},
      {29, "Q", "  - DARV120 Q ver. 1.2.3.4"},
      {30, "2", "  - FELK120  2-element ver. 1.2.3.4"},
      {25, "0122", "  - ORVEL-2  2-el. 12v ver. 1.2.3.4"},
      {11, "FFF", "   - LOMAR 3.FFF ver. 1.02.003"},
      {11, "test", "   - LOMAR 3 тестовая прошивка"},
      {14, "bootloader", "   - update bootloader to ver.1.2.3.4"},
  };
  for (const Variant& v : variants) {
    // A fresh spec for each variant, so no setting of the previous model carries over. The field,
    // map and report are reused, and the exact comparison shows that old text is replaced.
    FirmwareSpec s;
    s.device = v.device;
    s.variant = v.variant;
    // Appended, not "v" + std::string(...): GCC 12 at -O3 warns falsely (-Wrestrict) on that form.
    std::string name = "v";
    name += modelLayout(SER, v.device).extension;
    buildFirmwareFile(s, dir.path() / name);
    request.device = v.device;
    request.firmwarePath = dir.path() / name;
    identifyFirmware(request, field, map, report);
    EXPECT_EQ(field.text, name + v.suffix) << v.variant;
  }
}

// Every model's file, with one data byte changed: the model's reader refuses the record on its
// line unless the record checksum was mended too, and then stores the changed byte.
TEST(FirmwareBuilder, ChangedDataByteInEveryModelsFile) {
  testsupport::TempDir dir;
  const std::pair<ConnectionType, int> counts[] = {{SER, 33}, {ETH, 17}, {USB, 14}};
  for (const auto& [link, n] : counts) {
    for (int d = 0; d < n; ++d) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(link) << "/" << d);
      const ModelLayout layout = modelLayout(link, d);
      FirmwareSpec firmwareSpec;
      firmwareSpec.connection = link;
      firmwareSpec.device = d;
      const std::string text = buildFirmwareText(firmwareSpec);
      const ExpectedImage expected = buildFirmwareImageBytes(firmwareSpec);
      ReaderCall call;
      call.kind = layout.reader;
      call.sizeKiB = layout.imageKiB;
      call.target = ReaderTarget{link, d, link == USB ? d : -1};
      call.usbKind = link == USB ? d : -1;
      for (bool matching : {false, true}) {
        const DamagedText changed = changeFirstDataByte(text, matching);
        // The change is made in place. Equal length means no record was added or lost.
        ASSERT_EQ(changed.text.size(), text.size());
        std::string name = "f";
        name += layout.extension;
        const auto path = dir.write(name, changed.text);
        SectorMap map;
        TextReport report;
        const auto image = readFirmwareFile(path, call, map, report);
        if (!matching) {
          EXPECT_EQ(image, nullptr);
          EXPECT_EQ(report.lastError(),
                    "неверная контрольная сумма (строка " + std::to_string(changed.line) + ")");
          continue;
        }
        ASSERT_NE(image, nullptr) << report.lastError();
        std::size_t differing = 0;
        for (std::size_t i = 0; i < expected.bytes.size(); ++i)
          if ((*image)[i] != expected.bytes[i]) {
            // The count matters as much as the value: a reader that dropped the changed byte would
            // differ in more than this place or hold a wrong value, and an unchanged image would
            // give zero differences.
            ++differing;
            EXPECT_EQ((*image)[i], expected.bytes[i] ^ 0x01) << i;
          }
        EXPECT_EQ(differing, 1u);
      }
    }
  }
  // Neither line offers a data byte to change: one is an S0 header, the other an Intel HEX end
  // record.
  EXPECT_THROW(changeFirstDataByte("S00600004844521B\r\n:00000001FF\r\n", true),
               std::invalid_argument);
}

TEST(FirmwareBuilder, RefusedRequests) {
  FirmwareSpec firmwareSpec;
  // Starts 8 bytes below the 256 KiB mark and ends 8 bytes above it.
  firmwareSpec.ranges = {DataRange{256 * 1024 - 8, 16}};
  EXPECT_THROW(buildFirmwareText(firmwareSpec), std::invalid_argument);
  firmwareSpec.ranges = {sectorRange(239, 239)};  // over the application marker
  EXPECT_THROW(buildFirmwareImageBytes(firmwareSpec), std::invalid_argument);
  // Back to no explicit ranges, so that the version is the only thing left to refuse; a leftover
  // bad range would make the checks below pass for the wrong reason.
  firmwareSpec.ranges.clear();
  firmwareSpec.version = "1.2.x";
  EXPECT_THROW(buildFirmwareText(firmwareSpec), std::invalid_argument);
  firmwareSpec.version = "1.2.3.4.5";
  EXPECT_THROW(buildFirmwareText(firmwareSpec), std::invalid_argument);
  firmwareSpec.version = "256.0.0.0";
  EXPECT_THROW(buildFirmwareText(firmwareSpec), std::invalid_argument);
  firmwareSpec.device = 10;  // number encoding: the middle part has two digits
  // The number form counts the first part in 100000s and the middle in 1000s, so 1.100.0 would
  // become 200000, the same number as 2.00.000.
  firmwareSpec.version = "1.100.0";
  EXPECT_THROW(buildFirmwareText(firmwareSpec), std::invalid_argument);
}

}  // namespace
}  // namespace zq::fwbuilder
