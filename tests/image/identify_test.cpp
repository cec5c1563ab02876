// Identification: every model of every link recognised from a builder file, and refused for the
// wrong device or a damaged identifier; the rules' own texts and colours.
#include "image/identify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fwbuilder/firmware_builder.h"
#include "image/readers.h"
#include "image/utf8_path.h"
#include "tests/image/hex_fixtures.h"

namespace zq::test {
namespace {

using fwbuilder::FirmwareSpec;

// Checks the text and colour that identifyFirmware leaves in the firmware field, for files made
// two ways: whole files from the builder, for each model and link, and short hand-written records
// for the limits of each rule. The identify helper runs one request and returns a Verdict, which
// the suites compare exactly, file name included. The builder suite also loads each file through
// the reader its layout names and compares the result with ExpectedImage. The last tests cover a
// missing file, the USB device list, indices past the end and the version encodings.
constexpr auto SER = ConnectionType::Serial;
constexpr auto ETH = ConnectionType::Ethernet;
constexpr auto USB = ConnectionType::Usb;

// 0 and 255 are the ends of a byte's range, so a signed or truncated print would show up here.
const char* const kBytes = "10.0.255.7";
// Stored as the number 1234567: 12 * 100000 + 34 * 1000 + 567.
const char* const kNumber = "12.34.567";
const char* const kThree = "7.8.9";
// The board form counts the first part in millions, so this is stored as 3045678. Its parts have
// too many digits to show whether padding is added; VersionEncodings settles that with 1.2.3.
const char* const kBoard = "3.45.678";

// What one identification left behind. The field lives only inside identify, so its text and
// colour are handed out together with the returned outcome.
struct Verdict {
  std::string text;
  FieldColour colour;
  IdentifyOutcome outcome;
};

// Identifies `path` for a device; on USB `device` is the UsbKind of the one attached device.
Verdict identify(ConnectionType c, int device, const std::filesystem::path& path,
                 FieldColour before = kFieldWhite) {
  IdentifyRequest request;
  request.connection = c;
  request.device = device;
  request.firmwarePath = path;
  if (c == USB) {
    // On USB the request carries an index into usbKinds, not a kind. With a list of one the index
    // is 0 whatever the kind: kind 13 becomes usbKinds {13} and device 0.
    request.usbKinds = {device};
    request.device = 0;
  }
  FirmwareField field;
  // The starting colour is the caller's choice, so a test can tell a rule that sets the colour
  // from one that leaves it alone: start from light red and look for white.
  field.colour = before;
  SectorMap map;
  TextReport report;
  const IdentifyOutcome outcome = identifyFirmware(request, field, map, report);
  return {field.text, field.colour, outcome};
}

// One model on one link; for USB the device is the USB kind, which the builder and identify both
// take. The spacing and the form of "ver." differ from rule to rule, so each suffix is written out
// in full instead of being composed from a model name.
struct ModelCase {
  ConnectionType connection;
  int device;
  const char* version;
  const char* suffix;  // appended to the file name
};

// Every entry of every link, with the text its rule appends for a builder file.
const ModelCase kModels[] = {
    {SER, 0, kBytes, "   - KARDO-1-12/6 ver. 10.0.255.7"},
    {SER, 1, kBytes, "  - KARDO1-16/3 ver.10.0.255.7"},
    {SER, 2, kBytes, "  - KARDO1-16/6 ver.10.0.255.7"},
    {SER, 3, kBytes, "   - KARDO-1-18/3 ver. 10.0.255.7"},
    {SER, 4, kBytes, "   - KARDO-1-24/0 ver. 10.0.255.7"},
    {SER, 5, kBytes, "  - KARDO1-24/0 (V2) ver.10.0.255.7"},
    {SER, 6, kBytes, "  - KARDO1-0/22 ver.10.0.255.7"},
    {SER, 7, kBytes, "   - KARDO-1-0/3 ver. 10.0.255.7"},
    {SER, 8, kBytes, "  - KARDO-1-1W ver.10.0.255.7"},
    {SER, 9, kBytes, "  - KARDO-2 ver.10.0.255.7"},
    {SER, 10, kNumber, "  - LOMAR-2 PINDO ver.12.34.567"},
    {SER, 11, kNumber, "   - LOMAR 3.1A2 ver. 12.34.567"},
    {SER, 12, kNumber, "  - LOMAR-3М ver.12.34.567"},
    {SER, 13, kNumber, "  - LOMAR-3М (V2) ver.12.34.567"},
    {SER, 14, kThree, "   - QOR ver.7.8.9"},
    {SER, 15, kNumber, "   - TIBOR-1 ver. 12.34.567"},
    {SER, 16, kBytes, "   - TIBOR-2-AR ver. 10.0.255.7"},
    {SER, 17, kNumber, "   - TIBOR-3(Q24) ver. 12.34.567"},
    {SER, 18, kNumber, "   - TIBOR-3(W228) ver. 12.34.567"},
    {SER, 19, kNumber, "  - TIBOR-3.1 ver.12.34.567"},
    {SER, 20, kBytes, "  - HALDA-1 ver. 10.0.255.7"},
    {SER, 21, kBytes, "  - HALDA-1 ver. 10.0.255.7"},
    {SER, 22, kThree, "  - HALDA-5 ver. 7.8.9"},
    {SER, 23, kBytes, "   - ORVEL-2 Ethernet ver. 10.0.255.7"},
    {SER, 24, kBoard, "  - ORVEL-2 (V1) 2-Ethernet  ver. 3.45.678"},
    {SER, 25, kBytes, "  - ORVEL-2  3-el. 220v ver. 10.0.255.7"},
    {SER, 26, kBytes, "  - ORVEL-2(V2) ver.10.0.255.7"},
    {SER, 27, kBytes, "  - ORVEL-2(V2)2-Eth. ver.10.0.255.7"},
    {SER, 28, kBytes, "  - ORVEL-2-КП ver.10.0.255.7"},
    {SER, 29, kBytes, "  - DARV120 PQ ver. 10.0.255.7"},
    {SER, 30, kBytes, "  - FELK120  3-element  ver. 10.0.255.7"},
    {SER, 31, kBoard, "  - FELK120 Ethernet  ver. 3.45.678"},
    {SER, 32, kNumber, "  - BRIX ver.12.34.567"},
    {ETH, 0, kBytes, "   - KARDO-1-12/6 ver. 10.0.255.7"},
    {ETH, 1, kBytes, "  - KARDO1-16/3 ver.10.0.255.7"},
    {ETH, 2, kBytes, "  - KARDO1-16/6 ver.10.0.255.7"},
    {ETH, 3, kBytes, "   - KARDO-1-18/3 ver. 10.0.255.7"},
    {ETH, 4, kBytes, "   - KARDO-1-24/0 ver. 10.0.255.7"},
    {ETH, 5, kBytes, "  - KARDO1-24/0 (V2) ver.10.0.255.7"},
    {ETH, 6, kBytes, "  - KARDO1-0/22 ver.10.0.255.7"},
    {ETH, 7, kNumber, "  - KARDO-3 ver.12.34.567"},
    {ETH, 8, kNumber, "  - LOMAR-2 PINDO ver.12.34.567"},
    {ETH, 9, kNumber, "  - LOMAR-3М ver.12.34.567"},
    {ETH, 10, kNumber, "  - LOMAR-3М (V2) ver.12.34.567"},
    {ETH, 11, kBytes, "  - ORVEL-2(V2) ver.10.0.255.7"},
    {ETH, 12, kBytes, "  - ORVEL-2(V2)2-Eth. ver.10.0.255.7"},
    {ETH, 13, kNumber, "  - ULNA-3.0 (Digital) ver.12.34.567"},
    {ETH, 14, kNumber, "  - ULNA-3.0 (Analog) ver.12.34.567"},
    {ETH, 15, kNumber, "  - ULNA-3.1 (Analog) ver.12.34.567"},
    {ETH, 16, kNumber, "  - RAVI-A ver.12.34.567"},
    {USB, 0, kBytes, "  - ORVEL-2(V2) ver.10.0.255.7"},
    {USB, 1, kBytes, "  - ORVEL-2-КП ver.10.0.255.7"},
    {USB, 2, kBytes, "  - ORVEL-2(V2)2-Eth. ver.10.0.255.7"},
    {USB, 3, kBoard, "  - FELK120 Ethernet  ver. 3.45.678"},
    {USB, 4, kBoard, "  - FELK120 Ethernet  ver. 3.45.678"},
    {USB, 5, kBytes, "  - VOSK Модуль ТУ/ТС ver.10.0.255.7"},
    {USB, 6, kNumber, "  - LOMAR-3М-G ver.12.34.567"},
    {USB, 7, kBytes, "  - KARDO-1-1W ver.10.0.255.7"},
    {USB, 8, kNumber, "  - KARDO-3 ver.12.34.567"},
    {USB, 9, kBytes, "  - KARDO1-24/0 (V2) ver.10.0.255.7"},
    {USB, 10, kBytes, "  - KARDO1-0/22 ver.10.0.255.7"},
    {USB, 11, kBytes, "  - KARDO1-16/3 ver.10.0.255.7"},
    {USB, 12, kBytes, "  - KARDO1-16/6 ver.10.0.255.7"},
    {USB, 13, kNumber, "  - RAVI-A ver.12.34.567"},
};

// Gives names such as com0, eth7 and usb13. They serve as test names, which GoogleTest wants
// unique and made of letters, digits and underscores, and as part of the file name.
std::string caseName(const ModelCase& c) {
  const char* link = c.connection == SER ? "com" : c.connection == ETH ? "eth" : "usb";
  return std::string(link) + std::to_string(c.device);
}

class EveryModel : public testing::TestWithParam<ModelCase> {};

// Identification and loading are separate calls with their own maps and reports, so the image
// comparison does not lean on anything identification left behind.
TEST_P(EveryModel, BuilderFileIsRecognisedAndLoadsTheExpectedImage) {
  const ModelCase& c = GetParam();
  testsupport::TempDir dir;
  const fwbuilder::ModelLayout layout = fwbuilder::modelLayout(c.connection, c.device);
  for (bool checksum : {false, true}) {
    SCOPED_TRACE(checksum ? "with checksum record" : "without checksum record");
    FirmwareSpec firmwareSpec;
    firmwareSpec.connection = c.connection;
    firmwareSpec.device = c.device;
    firmwareSpec.version = c.version;
    // Only S-record layouts can carry the checksum record; for the others the second round builds
    // the same file again.
    firmwareSpec.checksumRecord = checksum && layout.format == fwbuilder::FileFormat::Srecord;
    // The space in the name is deliberate cover for the text comparison: the field must show the
    // name whole.
    const std::string name = "fw " + caseName(c) + std::string(layout.extension);
    const auto path = dir.path() / name;
    fwbuilder::buildFirmwareFile(firmwareSpec, path);

    // Starting from light red means the white expected below must have been set by the rule, not
    // merely kept.
    const Verdict v = identify(c.connection, c.device, path, kFieldLightRed);
    EXPECT_EQ(v.text, name + c.suffix);
    EXPECT_EQ(v.colour, kFieldWhite);

    // The update procedure's reader loads exactly the image the builder describes.
    ReaderCall call;
    call.sizeKiB = layout.imageKiB;
    call.target = ReaderTarget{c.connection, c.device, -1};
    call.usbKind = c.connection == USB ? c.device : -1;
    bool picture = false;
    // The readers report a picture part through this pointer; it is supplied here but its value is
    // not checked, since no model in the table is built with picture data.
    call.picture = &picture;
    call.kind = layout.reader;
    SectorMap map;
    TextReport report;
    const auto image = readFirmwareFile(path, call, map, report);
    ASSERT_NE(image, nullptr) << report.lastError();
    const fwbuilder::ExpectedImage expected = fwbuilder::buildFirmwareImageBytes(firmwareSpec);
    // Sizes are asserted before the contents because std::equal walks the expected length through
    // a bare image pointer, and a shorter image would be read past its end.
    ASSERT_EQ(expected.bytes.size(), image->size());
    EXPECT_TRUE(std::equal(expected.bytes.begin(), expected.bytes.end(), image->data()));
    for (std::size_t s = 0; s < expected.sectors.size(); ++s) EXPECT_EQ(map.used(s), expected.sectors[s]) << s;
    // The data lie in programmable sectors only, never in protected ones.
    const auto programmed = fwbuilder::programmedSectors(firmwareSpec, expected);
    // Catches a file whose data would never be written to a device, which the image comparison
    // alone would accept.
    EXPECT_FALSE(programmed.empty());
    for (std::size_t s = 0; s < expected.sectors.size(); ++s) {
      // Sectors without data may lie in a protected range; only marked ones are held against the
      // layout, whose ranges include both ends.
      if (!expected.sectors[s]) continue;
      for (const auto& [first, last] : layout.protectedSectors)
        EXPECT_FALSE(s >= first && s <= last) << "data in protected sector " << s;
    }
  }
}

// The name function replaces GoogleTest's running numbers, so a failure names its link and index
// directly, and a new table row does not rename the others.
INSTANTIATE_TEST_SUITE_P(AllLinks, EveryModel, testing::ValuesIn(kModels),
                         [](const auto& info) { return caseName(info.param); });

// ---- the table rule ----------------------------------------------------------------------

TEST(TableRule, EveryEntryRefusesTheOtherDevicesOfItsLink) {
  testsupport::TempDir dir;
  const auto table = signatureTable();
  // Pins the table's size, so adding or removing an entry makes this test fail until the number is
  // changed with it.
  ASSERT_EQ(table.size(), 21u);
  for (const SignatureEntry& e : table) {
    SCOPED_TRACE(std::string(e.name));
    // An entry has one index per link, and a negative one means it is not offered there. The USB
    // value is a kind, as the builder expects.
    const std::pair<ConnectionType, int> places[] = {{SER, e.serial}, {ETH, e.ethernet}, {USB, e.usbKind}};
    bool tried = false;
    for (const auto& [link, device] : places) {
      if (device < 0) continue;
      FirmwareSpec firmwareSpec;
      firmwareSpec.connection = link;
      firmwareSpec.device = device;
      const auto path = dir.path() / "t.mhx";
      fwbuilder::buildFirmwareFile(firmwareSpec, path);
      // The right device must accept the file first; otherwise the refusals below could come from
      // a bad file rather than a wrong device.
      EXPECT_EQ(identify(link, device, path).colour, kFieldWhite);
      // Another table device of the same link.
      for (const SignatureEntry& other : table) {
        const int o = link == SER ? other.serial : link == ETH ? other.ethernet : other.usbKind;
        // Skips entries that are absent from this link and the device the file was built for. The
        // first one left is enough, so the loop ends after one refusal.
        if (o < 0 || o == device) continue;
        const Verdict v = identify(link, o, path);
        EXPECT_EQ(v.text, "t.mhx прошивка от другого устройства");
        EXPECT_EQ(v.colour, kFieldLightRed);
        tried = true;
        break;
      }
    }
    // Without this, an entry with no index at all, or with no other table device beside it on its
    // links, would pass without a single refusal being tried.
    EXPECT_TRUE(tried);
  }
}

TEST(TableRule, FirstLineTextsAndEdges) {
  Harness h;
  // A data record for the second line. The table rule wants more than a header: the "one line
  // only" case leaves this out and is reported as an incorrect file.
  const std::string data = s3(0x20000, {1});
  struct Case {
    const char* name;
    ConnectionType link;
    int device;
    std::string file;
    std::string text;
    std::string suffix;
    FieldColour colour;
  };
  // The accepted first header has 26 characters: S00B, then the identifier 405D16035A51 from
  // position 5, counted from 1, then version bytes 01 02 03 04 and two closing digits. Its
  // neighbours change one thing at a time: the device, one character less, a non-hex digit in the
  // version, or an identifier moved by one place. In the LOMAR header, 738E0100 is 102003 stored
  // least significant byte first, shown as 1.02.003.
  const Case cases[] = {
      {"kardo 16/3 on serial 1", SER, 1, "k.mhx", join({"S00B405D16035A510102030400", data}),
       "  - KARDO1-16/3 ver.1.2.3.4", kFieldWhite},
      {"same file on serial 2", SER, 2, "k.mhx", join({"S00B405D16035A510102030400", data}),
       " прошивка от другого устройства", kFieldLightRed},
      {"lomar 3M number", SER, 12, "l.mhx", join({"S00932F4EC3F738E010000", data}),
       "  - LOMAR-3М ver.1.02.003", kFieldWhite},
      {"25 characters", SER, 1, "k.mhx", join({"S00B405D16035A5101020304F", data}),
       " не найден идентификатор прошивки", kFieldLightRed},
      {"one line only", SER, 1, "k.mhx", "S00B405D16035A510102030400\r\n",
       " некорректный файл", kFieldLightRed},
      {"hex file", SER, 1, "k.hex", join({"S00B405D16035A510102030400", data}),
       " - неправильный формат файла", kFieldLightRed},
      {"reader refusal", SER, 9, "k.mhx", join({"S00B405D16035A510102030400", s3(0x8000000, {1})}),
       " - данные в защищенной области (строка 2)", kFieldLightRed},
      {"bad version digit", SER, 1, "k.mhx", join({"S00B405D16035A5101020X0400", data}),
       " недопустимый символ (строка 1)", kFieldLightRed},
      {"ethernet index of the entry", ETH, 7, "k3.mhx", join({"S009F427E300738E010000", data}),
       "  - KARDO-3 ver.1.02.003", kFieldWhite},
      {"entry not on ethernet", ETH, 7, "v.mhx", join({"S0094B50494F01020304FF", data}),
       " прошивка от другого устройства", kFieldLightRed},
      {"identifier not at position 5", SER, 8, "w.mhx", join({"S0090F205E1001020304FF", data}),
       " не найден идентификатор прошивки", kFieldLightRed},
  };
  for (const Case& c : cases) {
    // Each case writes its file just before identifying it, so cases may share a name such as
    // k.mhx without seeing each other's contents.
    const Verdict v = identify(c.link, c.device, h.dir.write(c.file, c.text));
    EXPECT_EQ(v.text, c.file + c.suffix) << c.name;
    EXPECT_EQ(v.colour, c.colour) << c.name;
  }
}

// ---- the model rules --------------------------------------------------------------------

std::vector<std::uint8_t> le(std::uint32_t v) {
  // Least significant byte first, the order in which the rules read codes and numbers from the
  // image: 102003 is 0x00018E73 and becomes 73 8E 01 00.
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// Takes the first part by value and extends that copy, so calls can be nested to lay a code, a
// variant and a version side by side.
std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One hand-written file and its expected verdict. The name becomes the test name, so it may hold
// only letters, digits and underscores. The extension in file matters too: several rules refuse
// the wrong one before looking at the identifier.
struct RuleCase {
  const char* name;
  ConnectionType link;
  int device;
  std::string file;
  std::string text;
  std::string suffix;
  FieldColour colour;
};

class ModelRules : public testing::TestWithParam<RuleCase> {};

// Identification starts from white here, so a light red verdict proves that the rule set the
// colour, while a white one may simply have been kept. The model suite above covers that side by
// starting from light red.
TEST_P(ModelRules, Verdict) {
  const RuleCase& c = GetParam();
  Harness h;
  const Verdict v = identify(c.link, c.device, h.dir.write(c.file, c.text));
  EXPECT_EQ(v.text, c.file + c.suffix);
  EXPECT_EQ(v.colour, c.colour);
}

// A well-formed S0 header: 06 + 00 + 00 + 48 + 44 + 52 is E4, and its ones' complement is the
// closing 1B. It holds no model identifier, so image rules must find their code in the data. For
// first-line rules it serves as the second line they require.
const std::string kHdr = "S00600004844521B";

// Puts the bytes at one image address and leaves the rest of the image without data, so a rule
// sees just the code and version that the case supplies.
std::string imageFile(std::uint32_t at, const std::vector<std::uint8_t>& bytes) {
  return join({kHdr, s3(at, bytes)});
}

// Rules that search the loaded image and rules that read the first line report a missing
// identifier with different texts. They differ in the leading dash and in spelling, and
// comparisons are exact, so one cannot stand in for the other.
const std::string kNotInImage = " - не найден индентификатор прошивки";
const std::string kNotInLine = " не найден идентификатор прошивки";

// Image cases place a code least significant byte first with the version after it; line cases put
// both in the first record. An empty suffix with light red means the code was recognised as a
// sibling model's and only the file name is shown. The LOMAR 3 variant is three hex digits taken
// from bits 4 to 15: 0x00001A20 gives 1A2, and 0xFFFF00A5 gives 00A, its outer bits ignored. For
// QOR, the pair 7, 17 after the version marks the firmware, and a second pair announces a
// bootloader version.
INSTANTIATE_TEST_SUITE_P(
    Rules, ModelRules,
    testing::Values(
        // Model code at 0x2400.
        RuleCase{"kardo18_serial3", SER, 3, "k.mhx", imageFile(0x2400, cat(le(0x87380318), {2, 0, 1, 5})),
                 "   - KARDO-1-18/3 ver. 2.0.1.5", kFieldWhite},
        RuleCase{"kardo18_ethernet3", ETH, 3, "k.mhx", imageFile(0x2400, cat(le(0x87380318), {2, 0, 1, 5})),
                 "   - KARDO-1-18/3 ver. 2.0.1.5", kFieldWhite},
        RuleCase{"kardo18_serial4", SER, 4, "k.mhx", imageFile(0x2400, cat(le(0x87380318), {2, 0, 1, 5})),
                 kNotInImage, kFieldLightRed},
        RuleCase{"kardo18_ethernet4", ETH, 4, "k.mhx", imageFile(0x2400, cat(le(0x87380318), {2, 0, 1, 5})),
                 kNotInImage, kFieldLightRed},
        RuleCase{"code2400_missing", SER, 7, "k.mhx", imageFile(0x100, {1}), kNotInImage, kFieldLightRed},
        RuleCase{"code2400_reader_fails", SER, 0, "k.mhx", join({"S3"}), " - некорректная строка (1)",
                 kFieldLightRed},
        // TIBOR-1.
        RuleCase{"tibor1", SER, 15, "t.mhx", imageFile(0x1400, cat(le(0x36181111), le(102003))),
                 "   - TIBOR-1 ver. 1.02.003", kFieldWhite},
        RuleCase{"tibor1_halda_code", SER, 15, "t.mhx", imageFile(0x1400, le(0x36171113)), "",
                 kFieldLightRed},
        RuleCase{"tibor1_other_code", SER, 15, "t.mhx", imageFile(0x1400, le(0x36171115)),
                 kNotInImage, kFieldLightRed},
        // TIBOR-2-AR.
        RuleCase{"tibor2", SER, 16, "t.mhx", imageFile(0x2000, cat(le(0xCC111433), {4, 3, 2, 1})),
                 "   - TIBOR-2-AR ver. 4.3.2.1", kFieldWhite},
        RuleCase{"tibor2_other_code", SER, 16, "t.mhx", imageFile(0x2000, le(0xCC111434)), kNotInImage,
                 kFieldLightRed},
        RuleCase{"tibor2_protected", SER, 16, "t.mhx", imageFile(0x1000, {1}),
                 " - данные в защищенной области", kFieldLightRed},
        // TIBOR-3.
        RuleCase{"tibor3_q24", SER, 17, "t.mhx", imageFile(0x1400, cat(le(0x32105002), le(1002003))),
                 "   - TIBOR-3(Q24) ver. 10.02.003", kFieldWhite},
        RuleCase{"tibor3_w228", SER, 18, "t.mhx", imageFile(0x1400, cat(le(0x32105004), le(5))),
                 "   - TIBOR-3(W228) ver. 0.00.005", kFieldWhite},
        RuleCase{"tibor3_q24_on_w228", SER, 18, "t.mhx", imageFile(0x1400, le(0x32105002)), "",
                 kFieldLightRed},
        RuleCase{"tibor3_w228_on_q24", SER, 17, "t.mhx", imageFile(0x1400, le(0x32105004)), "",
                 kFieldLightRed},
        RuleCase{"tibor3_other", SER, 17, "t.mhx", imageFile(0x1400, le(0x32105003)), kNotInImage,
                 kFieldLightRed},
        // LOMAR-3.
        RuleCase{"lomar3", SER, 11, "l.mhx",
                 imageFile(2, cat(cat(le(0x03F90543), le(0x00001A20)), le(102003))),
                 "   - LOMAR 3.1A2 ver. 1.02.003", kFieldWhite},
        RuleCase{"lomar3_variant_masked", SER, 11, "l.mhx",
                 imageFile(2, cat(cat(le(0x03F90543), le(0xFFFF00A5)), le(0))),
                 "   - LOMAR 3.00A ver. 0.00.000", kFieldWhite},
        RuleCase{"lomar3_other", SER, 11, "l.mhx", imageFile(2, le(0x03F90544)), kNotInImage,
                 kFieldLightRed},
        // LOMAR-3 QOR.
        RuleCase{"qor", SER, 14, "q.qor", imageFile(8, {1, 2, 3, 7, 17, 0, 0}), "   - QOR ver.1.2.3",
                 kFieldWhite},
        RuleCase{"qor_bootloader", SER, 14, "q.qor", imageFile(8, {1, 2, 3, 7, 17, 7, 17, 9, 8, 7, 6}),
                 "   - update bootloader to ver.9.8.7.6", kFieldWhite},
        RuleCase{"qor_not_marked", SER, 14, "q.qor", imageFile(8, {1, 2, 3, 7, 16}), kNotInImage,
                 kFieldLightRed},
        // HALDA.
        RuleCase{"halda_e243_3", SER, 20, "h.mhx", join({"S009E243111301020304FF", kHdr}),
                 "  - HALDA-3 ver. 1.2.3.4", kFieldWhite},
        RuleCase{"halda_3617_3", SER, 21, "h.mhx", join({"S00936171113010203040F", kHdr}),
                 "  - HALDA-2 ver. 1.2.3.4", kFieldWhite},
        RuleCase{"halda_3617_4", SER, 20, "h.mhx", join({"S0093617111401020304FF", kHdr}),
                 "  - HALDA-1 ver. 1.2.3.4", kFieldWhite},
        RuleCase{"halda_e243_other", SER, 21, "h.mhx", join({"S009E2431119FF020304FF", kHdr}),
                 "  - HALDA ver. 255.2.3.4", kFieldWhite},
        RuleCase{"halda_3617_1", SER, 20, "h.mhx", join({"S0093617111101020304FF", kHdr}),
                 "  - HALDA ver. 1.2.3.4", kFieldWhite},
        RuleCase{"halda_other_id", SER, 20, "h.mhx", join({"S009E243112301020304FF", kHdr}), kNotInLine,
                 kFieldLightRed},
        RuleCase{"halda_length", SER, 20, "h.mhx", join({"S009E243111301020304FF0", kHdr}), kNotInLine,
                 kFieldLightRed},
        RuleCase{"halda_one_line", SER, 20, "h.mhx", "S009E243111301020304FF", " некорректный файл",
                 kFieldLightRed},
        RuleCase{"halda_reader_fails", SER, 20, "h.hex", join({"S009E243111301020304FF", kHdr}),
                 " неправильный формат файла", kFieldLightRed},
        // HALDA-5.
        RuleCase{"halda5", SER, 22, "h.hex", join({":09000054325122565A5101020300", ":00000001FF"}),
                 "  - HALDA-5 ver. 1.2.3", kFieldWhite},
        RuleCase{"halda5_picture", SER, 22, "h.hex",
                 join({":09000054325122565A5101020300", ":00000055AB", ":0100000001FE"}),
                 "  - HALDA-5 ver. 1.2.3   - HALDA-5 picture", kFieldWhite},
        RuleCase{"halda5_other", SER, 22, "h.hex", join({":09000054325122565A5201020300", ":00000001FF"}),
                 kNotInLine, kFieldLightRed},
        RuleCase{"halda5_reader_fails", SER, 22, "h.hex", join({":09000054325122565A5101020300", ihex(0, 0, {1})}),
                 " некорректная строка (2)", kFieldLightRed},
        // DARV120.
        RuleCase{"darv_pq", SER, 29, "d.mhx", join({"S00D321031205A51000101020304FF", kHdr}),
                 "  - DARV120 PQ ver. 1.2.3.4", kFieldWhite},
        RuleCase{"darv_p", SER, 29, "d.mhx", join({"S00D321031205A51000201020304FF", kHdr}),
                 "  - DARV120 P ver. 1.2.3.4", kFieldWhite},
        RuleCase{"darv_q", SER, 29, "d.mhx", join({"S00D321031205A51000301020304FF", kHdr}),
                 "  - DARV120 Q ver. 1.2.3.4", kFieldWhite},
        RuleCase{"darv_0004", SER, 29, "d.mhx", join({"S00D321031205A51000401020304FF", kHdr}),
                 kNotInLine, kFieldLightRed},
        // FELK120.
        RuleCase{"felk_3", SER, 30, "f.hex", join({":08000054F344000301020304FF", ":00000001FF"}),
                 "  - FELK120  3-element  ver. 1.2.3.4", kFieldWhite},
        RuleCase{"felk_2", SER, 30, "f.hex", join({":08000054F344000201020304FF", ":00000001FF"}),
                 "  - FELK120  2-element ver. 1.2.3.4", kFieldWhite},
        RuleCase{"felk_other", SER, 30, "f.hex", join({":08000054F344000401020304FF", ":00000001FF"}),
                 kNotInLine, kFieldLightRed},
        RuleCase{"felk_boot_flash", SER, 30, "f.hex", join({":08000054F344000301020304FF", ihex(0x800, 0, {1})}),
                 " данные в boot flash, строка (2)", kFieldLightRed},
        // ORVEL-2 (V1) CPU board.
        RuleCase{"cpu_2203", SER, 25, "c.hex", join({":08000054E233220301020304FF", ":00000001FF"}),
                 "  - ORVEL-2  3-el. 220v ver. 1.2.3.4", kFieldWhite},
        RuleCase{"cpu_2202", SER, 25, "c.hex", join({":08000054E233220201020304FF", ":00000001FF"}),
                 "  - ORVEL-2  2-el. 220v ver. 1.2.3.4", kFieldWhite},
        RuleCase{"cpu_0123", SER, 25, "c.hex", join({":08000054E233012301020304FF", ":00000001FF"}),
                 "  - ORVEL-2  3-el. 12v ver. 1.2.3.4", kFieldWhite},
        RuleCase{"cpu_0122", SER, 25, "c.hex", join({":08000054E233012201020304FF", ":00000001FF"}),
                 "  - ORVEL-2  2-el. 12v ver. 1.2.3.4", kFieldWhite},
        RuleCase{"cpu_other_variant", SER, 25, "c.hex", join({":08000054E233012401020304FF", ":00000001FF"}),
                 kNotInLine, kFieldLightRed},
        // Ethernet boards, both forms.
        RuleCase{"orvel_board", SER, 24, "e.mhx", join({"S00BE2F2052E5A51134A0F00FF", kHdr}),
                 "  - ORVEL-2 (V1) 2-Ethernet  ver. 1.2.3", kFieldWhite},
        RuleCase{"orvel_board_felk_form", SER, 24, "e.mhx", join({"S00B642061135A51134A0F00FF", kHdr}),
                 kNotInLine, kFieldLightRed},
        RuleCase{"felk_board_serial", SER, 31, "e.mhx", join({"S00B642061135A51134A0F00FF", kHdr}),
                 "  - FELK120 Ethernet  ver. 1.2.3", kFieldWhite},
        RuleCase{"felk_board_orvel_form", SER, 31, "e.mhx", join({"S00BE2F2052E5A51134A0F00FF", kHdr}),
                 kNotInLine, kFieldLightRed},
        RuleCase{"felk_board_usb3_orvel_form", USB, 3, "e.mhx", join({"S00BE2F2052E5A51134A0F00FF", kHdr}),
                 kNotInLine, kFieldLightRed},
        RuleCase{"felk_board_usb4_hex", USB, 4, "e.hex", join({"S00B642061135A51134A0F00FF", kHdr}),
                 " неправильный формат файла", kFieldLightRed}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the dispatcher ---------------------------------------------------------------------

TEST(Dispatcher, NoFileNoDeviceAndIndicesPastTheList) {
  Harness h;
  // A header for KARDO1-16/3, which is serial device 1 and USB kind 11; the USB steps below rely
  // on that match.
  const auto path = h.dir.write("x.mhx", join({"S00B405D16035A510102030400", s3(0x100, {1})}));
  // Without a file nothing is appended and the colour stays.
  for (int d : {0, 1, 11, 14, 20, 22, 25, 30}) {
    // The listed devices use different rules, among them the signature table (1), codes in the
    // image (0, 11, 14) and first-line identifiers (20, 22, 25, 30), so the early exit is checked
    // for each style.
    const Verdict v = identify(SER, d, "", kFieldLightRed);
    EXPECT_EQ(v.text, "") << d;
    EXPECT_EQ(v.colour, kFieldLightRed) << d;
  }
  // USB without attached devices: the file name alone, white.
  IdentifyRequest request;
  request.connection = USB;
  request.firmwarePath = path;
  FirmwareField field;
  field.colour = kFieldLightRed;
  SectorMap map;
  TextReport report;
  IdentifyOutcome out = identifyFirmware(request, field, map, report);
  EXPECT_EQ(field.text, "x.mhx");
  EXPECT_EQ(field.colour, kFieldWhite);
  // No entry can be selected from an empty list, and -1 says so; 0 would point at a first device
  // that is not there.
  EXPECT_EQ(out.selectedUsbEntry, -1);
  // USB: the entry at DeviceIndex is the one compared and selected.
  request.usbKinds = {12, 11};
  // Index 1 is kind 11, the model the file is for. Index 0, tried next, is kind 12, KARDO1-16/6,
  // so the same file is refused there. The entry is reported as selected in both cases: selection
  // does not depend on the verdict.
  request.device = 1;
  out = identifyFirmware(request, field, map, report);
  EXPECT_EQ(field.text, "x.mhx  - KARDO1-16/3 ver.1.2.3.4");
  EXPECT_EQ(out.selectedUsbEntry, 1);
  request.device = 0;
  out = identifyFirmware(request, field, map, report);
  EXPECT_EQ(field.text, "x.mhx прошивка от другого устройства");
  EXPECT_EQ(out.selectedUsbEntry, 0);
  // A serial index past the list is not identified.
  const Verdict past = identify(SER, 33, path);
  // Serial indices run from 0 to 32, so 33 is the first one past the list. It asks for the
  // selection to be reset and leaves the bare file name.
  EXPECT_TRUE(past.outcome.resetDeviceSelection);
  EXPECT_EQ(past.text, "x.mhx");
  // The last valid index keeps the selection, although this file is for another model.
  EXPECT_FALSE(identify(SER, 32, path).outcome.resetDeviceSelection);
}

TEST(Dispatcher, LomarTestFirmwareKeepsTheColour) {
  Harness h;
  // Differs from the ordinary LOMAR 3 code 0x03F90543 only in the top byte, which lands at address
  // 5.
  const auto path = h.dir.write("l.mhx", imageFile(2, le(0xE0F90543)));
  for (FieldColour before : {kFieldWhite, kFieldLightRed}) {
    // Both starting colours are needed: with one alone, a rule that always set that colour would
    // look the same as one that keeps it.
    const Verdict v = identify(SER, 11, path, before);
    EXPECT_EQ(v.text, "l.mhx   - LOMAR 3 тестовая прошивка");
    EXPECT_EQ(v.colour, before);
  }
}

TEST(Dispatcher, FileNameWithoutDirectory) {
  Harness h;
  // Cyrillic letters and spaces stand in both the folder and the file name. The text must hold the
  // last path component only, still in UTF-8.
  const auto folder = h.dir.path() / pathFromUtf8("папка с пробелом");
  std::filesystem::create_directories(folder);
  const auto path = folder / pathFromUtf8("моя прошивка.mhx");
  FirmwareSpec firmwareSpec;
  firmwareSpec.device = 1;
  fwbuilder::buildFirmwareFile(firmwareSpec, path);
  EXPECT_EQ(identify(SER, 1, path).text, "моя прошивка.mhx  - KARDO1-16/3 ver.1.2.3.4");
}

TEST(VersionEncodings, Texts) {
  const std::uint8_t number[] = {0x73, 0x8E, 0x01, 0x00};  // 102003
  // 102003 splits into 1, 2 and 3; the middle part is padded to two digits and the last to three.
  EXPECT_EQ(versionText(VersionEncoding::Number, number), "1.02.003");
  const std::uint8_t board[] = {0x13, 0x4A, 0x0F, 0x00};  // 1002003
  // 1002003 splits at the millions and thousands, and this form prints its parts without padding.
  EXPECT_EQ(versionText(VersionEncoding::BoardNumber, board), "1.2.3");
  const std::uint8_t big[] = {0xFF, 0xFF, 0xFF, 0xFF};  // 4294967295
  // Parts too large for their place keep their last two digits: 4294967295 / 100000 is 42949,
  // shown as 49, and 4294967 thousands show as 67.
  EXPECT_EQ(versionText(VersionEncoding::Number, big), "49.67.295");
  // Here the first part is 4294967295 / 1000000 = 4294, shown as 94; the middle part is again cut
  // to 67.
  EXPECT_EQ(versionText(VersionEncoding::BoardNumber, big), "94.67.295");
  EXPECT_EQ(versionText(VersionEncoding::Bytes, big), "255.255.255.255");
  // Exactly three bytes, the length this encoding needs; 200 also shows that bytes print as
  // unsigned.
  const std::uint8_t three[] = {0, 10, 200};
  EXPECT_EQ(versionText(VersionEncoding::ThreeBytes, three), "0.10.200");
}

}  // namespace
}  // namespace zq::test
