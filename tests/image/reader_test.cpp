// The six readers: file checks, line syntax and numbering, address windows, map clearing,
// status texts, end patches and the checksum record.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "image/readers.h"
#include "tests/image/hex_fixtures.h"

namespace zq::test {
namespace {

// Serves the tests that need a target which doesn't get in their way. The rules shared by the
// serial profiles still hold for it: the table further down maps 0xFE0100 to 0x100 and skips
// 0xFC0000, so a test using this target should keep its addresses below that range unless it means
// to hit those rules.
const ReaderTarget kSerial1{ConnectionType::Serial, 1, -1};  // KARDO-1-16/3: no address rules

// The file checks below run once per entry, so a reader kind left out of this list would escape
// them unnoticed.
constexpr ReaderKind kAllKinds[] = {ReaderKind::General, ReaderKind::Srecord,
                                    ReaderKind::Halda5,  ReaderKind::Felk120,
                                    ReaderKind::CpuBoard, ReaderKind::Fram};

// Splits the kinds into two families that differ in record format and extension. A kind not named
// here is treated as an Intel HEX reader, so a new S-record reader has to be added or the tests
// would feed it the wrong text.
bool isSrecordKind(ReaderKind k) { return k == ReaderKind::General || k == ReaderKind::Srecord; }

// ---- file checks common to every reader ------------------------------------------------------

TEST(ReaderFileChecks, MissingWrongExtensionAndEmptyFile) {
  // A fresh Harness per kind keeps the map and the report of one reader from leaking into the next
  // round.
  for (ReaderKind kind : kAllKinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    Harness h;
    // Sector 700 lies far outside a 32 KiB image, so no record in this test can set it. If the
    // flag is gone later, a reader cleared the map.
    h.map.mark(700);
    // Seeding the error with a foreign text proves that the refusal writes its own message instead
    // of leaving whatever stood there.
    h.report.setLastError("old");
    ReaderCall call;
    call.kind = kind;
    call.sizeKiB = 32;
    call.target = kSerial1;
    EXPECT_EQ(readFirmwareFile(h.dir.path() / "absent.mhx", call, h.map, h.report), nullptr);
    EXPECT_EQ(h.report.lastError(), "файл не существует");
    // A directory is no firmware file (the other kinds: ReaderFileKinds of reader_file_kinds_posix_test).
    EXPECT_EQ(readFirmwareFile(h.dir.path(), call, h.map, h.report), nullptr);
    EXPECT_EQ(h.report.lastError(), "это папка, а не файл");

    // The content has to be valid for the reader under test, so that the refusals below can only
    // come from the name. HALDA-5 needs the extended-address record first, because its image
    // starts at 0x1D000000 and a bare address 0 would be refused.
    const std::string good = isSrecordKind(kind)             ? s3(0x100, {1})
                             : kind == ReaderKind::Halda5 ? join({ihexUpper(0x1D00), ihex(0, 0, {1})})
                                                          : ihex(0, 0, {1});
    // The extension is compared with its case, and only the last one counts, so f.MHX and
    // f.mhx.bak both fail. The final entry is the extension of the other family, which shows that
    // a reader doesn't take a name merely because some other reader would.
    const char* wrong[] = {"f.MHX", "f.HEX", "f.mhx.bak", "noext", isSrecordKind(kind) ? "f.hex" : "f.mhx"};
    for (const char* name : wrong) {
      EXPECT_EQ(h.read(kind, 32, good, kSerial1, -1, name), nullptr) << name;
      EXPECT_EQ(h.report.lastError(), "неправильный формат файла") << name;
    }
    EXPECT_TRUE(h.map.used(700)) << "no read got as far as clearing the map";

    // An empty file with an accepted name gets the same text as a wrong extension, so the message
    // alone doesn't tell the two apart.
    EXPECT_EQ(h.read(kind, 32, ""), nullptr);
    EXPECT_EQ(h.report.lastError(), "неправильный формат файла");

    // The error is seeded again because a successful read must reset it to empty, not just leave
    // it alone.
    h.report.setLastError("old");
    EXPECT_NE(h.read(kind, 32, good), nullptr);
    EXPECT_EQ(h.report.lastError(), "");
  }
}

// Only the part after the last dot decides: in "a b.c d.mhx" the earlier dot and the spaces don't
// matter, and neither do Cyrillic letters or brackets. Checking a stored byte as well proves that
// the content was reached through such a name.
TEST(ReaderFileChecks, QorExtensionAndNamesWithAnyCharacters) {
  Harness h;
  const std::string text = join({"S0030000FC", s3(0x10, {0xAB})});
  for (const char* name : {"lomar.qor", "прошивка v1 (копия).mhx", "a b.c d.mhx", "x.y.qor"}) {
    for (ReaderKind kind : {ReaderKind::General, ReaderKind::Srecord}) {
      auto image = h.read(kind, 32, text, kSerial1, -1, name);
      ASSERT_NE(image, nullptr) << name << " " << h.report.lastError();
      EXPECT_EQ((*image)[0x10], 0xAB);
    }
  }
  auto image = h.read(ReaderKind::Fram, 32, join({ihex(0x20, 0, {0x5A})}), {}, -1, "дамп FRAM.hex");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ((*image)[0x20], 0x5A);
}

// ---- text handling ---------------------------------------------------------------------------

TEST(ReaderLines, LineEndingsAndLastLineWithoutEnd) {
  const std::string bad = s3(0x200, repeat(16, 0)).substr(1);  // "315..." is skipped
  // A full record here has 46 characters: 2 for the type, 2 for the count, 8 for the address, 32
  // for the data and 2 for the checksum. Cutting it to 45 leaves a line that starts as a valid S3
  // but doesn't match its count, and so is refused with its line number.
  const std::string shortLine = s3(0x300, repeat(16, 0)).substr(0, 45);
  // Six combinations run: three line endings, each with and without an end on the last line. The
  // reported line number must come out the same in all of them.
  for (const std::string eol : {"\n", "\r", "\r\n"}) {
    for (bool endLast : {true, false}) {
      SCOPED_TRACE(testing::Message() << "eol " << eol.size() << (eol[0] == '\r' ? "CR" : "LF")
                                      << " endLast " << endLast);
      Harness h;
      // Data on the last line: it counts even without a line end.
      auto image = h.read(ReaderKind::General, 32,
                          join({"S0030000FC", "", bad, s3(0x100, {1, 2}), s3(0x7000, {9})}, eol,
                               endLast),
                          kSerial1);
      ASSERT_NE(image, nullptr) << h.report.lastError();
      EXPECT_EQ((*image)[0x100], 1);
      EXPECT_EQ((*image)[0x101], 2);
      EXPECT_EQ((*image)[0x7000], 9);
      // Blank and skipped lines count: the short record is line 5.
      EXPECT_EQ(h.read(ReaderKind::Srecord, 32,
                       join({"S0030000FC", "", bad, "", shortLine}, eol, endLast)),
                nullptr);
      EXPECT_EQ(h.report.lastError(), "некорректная строка (5)");
    }
  }
  // Mixed endings: CR LF counts once, a lone CR and a lone LF each end a line.
  Harness h;
  EXPECT_EQ(h.read(ReaderKind::Srecord, 32, "S0\r\n\r\r\n\n" + shortLine), nullptr);
  EXPECT_EQ(h.report.lastError(), "некорректная строка (5)");
}

// ---- S-record syntax and refusals ------------------------------------------------------------

struct SrecordCase {
  const char* name;
  std::vector<std::string> lines;
  // Image size in KiB. It sets the limit for the offset cases, so 32 means that the first offset
  // past the image is 0x8000.
  std::size_t kib;
  const char* error;  // "" = accepted
};

// Pairs each case with both S-record readers, since they must agree on syntax, refusal texts and
// line numbers. Behaviour that differs between the two is tested separately.
class SrecordRefusals : public testing::TestWithParam<std::tuple<ReaderKind, SrecordCase>> {};

TEST_P(SrecordRefusals, LineNumbersAndTexts) {
  const auto& [kind, c] = GetParam();
  Harness h;
  // A status text is planted so that the empty string expected after a refusal can only come from
  // the reader clearing it.
  h.report.setStatusText("before");
  auto image = h.read(kind, c.kib, join(c.lines), kSerial1);
  if (std::string(c.error).empty()) {
    EXPECT_NE(image, nullptr) << h.report.lastError();
    EXPECT_EQ(h.report.lastError(), "");
  } else {
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(h.report.lastError(), c.error);
    EXPECT_EQ(h.report.statusText(), "") << "a refused line clears the status text";
  }
}

const std::string kS0 = "S00600004844521B";

// The offset cases fix both edges of a 32 KiB image. 16 bytes at 0x7FF0 end exactly at 0x8000 and
// fit, while the same bytes at 0x7FF8 would end at 0x8008 and are refused. A record without data
// may start at 0x8000 but not at 0x8001. The count in "S3030000000000" is 3, less than the 5 bytes
// that address and checksum need, so it is refused although line and count agree in length.
INSTANTIATE_TEST_SUITE_P(
    BothReaders, SrecordRefusals,
    testing::Combine(
        testing::Values(ReaderKind::General, ReaderKind::Srecord),
        testing::Values(
            SrecordCase{"one char short", {kS0, "", s3(0x100, repeat(16, 1)).substr(0, 45)}, 32,
                        "некорректная строка (3)"},
            SrecordCase{"one char long", {kS0, s3(0x100, repeat(16, 1)) + "0"}, 32,
                        "некорректная строка (2)"},
            SrecordCase{"S2 length", {srec(2, 0x100, {1, 2}) + "00"}, 32,
                        "некорректная строка (1)"},
            SrecordCase{"count below address and checksum", {"S3030000000000"}, 32,
                        "некорректная строка (1)"},
            SrecordCase{"record type only", {"S3"}, 32, "некорректная строка (1)"},
            SrecordCase{"S1, S5, S7, S9 and other lines are skipped",
                        {"S1130000" + std::string(32, 'G') + "00", "S5030001FB", "S70500000000FA",
                         "S9030000FC", "hello", "s3 lower case", ":10000000"},
                        32, ""},
            SrecordCase{"non-hex count", {kS0, "S3G5000001000000"}, 32,
                        "недопустимый символ (строка 2)"},
            SrecordCase{"non-hex address", {"S30600000X0000AA"}, 32,
                        "недопустимый символ (строка 1)"},
            SrecordCase{"non-hex data", {s3(0x100, {1, 2}), "S30700000100AAZZ00"}, 32,
                        "недопустимый символ (строка 2)"},
            SrecordCase{"non-hex record checksum", {kS0, "S30600000100AAZZ"}, 32,
                        "недопустимый символ (строка 2)"},
            SrecordCase{"start past the end", {kS0, s3(0x8001, {})}, 32,
                        "смещение превышает допустимое (строка 2)"},
            SrecordCase{"start at the end without data", {s3(0x8000, {})}, 32, ""},
            SrecordCase{"start at the end with data", {s3(0x8000, {1})}, 32,
                        "смещение превышает допустимое (строка 1)"},
            SrecordCase{"data running past the end", {s3(0x7FF8, repeat(16, 1))}, 32,
                        "смещение превышает допустимое (строка 1)"},
            SrecordCase{"data ending at the end", {s3(0x7FF0, repeat(16, 1))}, 32, ""},
            SrecordCase{"negative address", {s3(0xFFFFFFF0, {1})}, 32,
                        "смещение превышает допустимое (строка 1)"},
            SrecordCase{"S2 address", {srec(2, 0x7FFF, {1})}, 32, ""})),
    [](const auto& info) {
      // GoogleTest needs unique test names made of letters, digits and underscores. The prefix
      // separates the two readers running the same case, and the loop below replaces the spaces
      // and commas of the readable names. Two case names that differ only in punctuation would
      // collide.
      std::string n = std::string(std::get<0>(info.param) == ReaderKind::General ? "general_"
                                                                                  : "srecord_") +
                      std::get<1>(info.param).name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      // The cast a line earlier matters for names with non-ASCII characters: isalnum has undefined
      // behaviour for a negative char.
      return n;
    });

// Sectors are 1024 bytes, so address 0x2401, just past 9 * 1024 = 0x2400, marks sector 9 alone.
// The rest of the image must hold 0xFF, the value of erased flash.
TEST(SrecordReaders, ImageAndMapOfASingleByte) {
  for (ReaderKind kind : {ReaderKind::General, ReaderKind::Srecord}) {
    Harness h;
    auto image = h.read(kind, 64, join({kS0, s3(0x2401, {0x42})}), kSerial1);
    ASSERT_NE(image, nullptr);
    // The size is asserted before the loop, which would otherwise prove little about an image of
    // the wrong length.
    ASSERT_EQ(image->size(), 64u * 1024);
    for (std::size_t i = 0; i < image->size(); ++i)
      if (i != 0x2401) {
        ASSERT_EQ((*image)[i], 0xFF) << i;
      }
    EXPECT_EQ((*image)[0x2401], 0x42);
    EXPECT_EQ(h.marked(), (std::vector<std::size_t>{9}));
  }
}

// The record fills the last 20 bytes, so its exclusive end equals the image size. Marking up to
// end / 1024 instead of (end - 1) / 1024 would name sector 32 of a 32 KiB image, which doesn't
// exist. The sizes include 342 KiB, which is no power of two.
TEST(SrecordReaders, DataEndingAtTheLastByteMarksTheLastSector) {
  for (std::size_t kib : {32u, 342u, 2048u}) {
    Harness h;
    const std::uint32_t end = static_cast<std::uint32_t>(kib * 1024);
    auto image = h.read(ReaderKind::Srecord, kib, join({s3(end - 20, repeat(20, 7))}));
    ASSERT_NE(image, nullptr) << kib;
    EXPECT_EQ((*image)[end - 1], 7);
    EXPECT_EQ(h.marked(), (std::vector<std::size_t>{kib - 1}));
  }
}

// S1 lines are passed over rather than loaded, even though they carry data, so a file with nothing
// else succeeds and gives an image full of 0xFF. Sector 3 is marked beforehand to show that the
// read clears the map even when it stores nothing.
TEST(SrecordReaders, OnlyS1RecordsGiveAnErasedImageAndAnEmptyMap) {
  Harness h;
  h.map.mark(3);
  auto image = h.read(ReaderKind::General, 32,
                      join({kS0, "S1130000000102030405060708090A0B0C0D0E0F00", "S9030000FC"}),
                      kSerial1);
  ASSERT_NE(image, nullptr);
  for (std::size_t i = 0; i < image->size(); ++i) ASSERT_EQ((*image)[i], 0xFF);
  EXPECT_TRUE(h.marked().empty());
  EXPECT_EQ(h.report.lastError(), "");
}

// 16 bytes from 0x3F8 run to 0x407: eight in sector 0 and eight in sector 1. Marking only the
// sector of the start address would leave the second half out of the map.
TEST(SrecordReaders, RecordSpanningTwoSectorsMarksBoth) {
  Harness h;
  auto image = h.read(ReaderKind::Srecord, 32, join({s3(0x3F8, repeat(16, 0))}));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(h.marked(), (std::vector<std::size_t>{0, 1}));
}

// Kinds 0, 1 and 5 have 0x08000000 taken off the address, so 0x08010000 lands at 0x10000. For the
// other kinds tried here the address stays as it is, and 0x08000100 is then far past 512 KiB and
// refused. Kind 6 with the plain address 0x100 shows that an untranslated address still works when
// it fits.
TEST(SrecordReaders, SrecordReaderTranslatesOnlyForUsbKinds015) {
  struct Case {
    int kind;
    std::uint32_t address;
    bool stored;
    std::uint32_t offset;
  };
  const Case cases[] = {
      {0, 0x08010000, true, 0x10000}, {1, 0x08000100, true, 0x100},
      {5, 0x08000000, true, 0},       {0, 0x08100000, false, 0},  // 0x100000 is past 512 KiB
      {2, 0x08000100, false, 0},      {-1, 0x08000100, false, 0},
      {6, 0x00000100, true, 0x100},
  };
  for (const Case& c : cases) {
    Harness h;
    auto image = h.read(ReaderKind::Srecord, 512, join({s3(c.address, {0x33})}), {}, c.kind);
    EXPECT_EQ(image != nullptr, c.stored) << c.kind << " " << std::hex << c.address;
    if (image) {
      EXPECT_EQ((*image)[c.offset], 0x33);
    } else {
      EXPECT_EQ(h.report.lastError(), "смещение превышает допустимое (строка 1)");
    }
  }
}

// The sum 12345 doesn't match the image, so the general reader refuses the file. The other reader
// treats the same line as an ordinary S0 header and accepts the data, which means it gives no
// whole-image protection.
TEST(SrecordReaders, OnlyTheGeneralReaderKnowsTheChecksumRecord) {
  Harness h;
  const std::string text = join({checksumRecord(12345), s3(0x10, {1})});
  EXPECT_EQ(h.read(ReaderKind::General, 32, text, kSerial1), nullptr);
  EXPECT_EQ(h.report.lastError(), "файл поврежден!");
  EXPECT_NE(h.read(ReaderKind::Srecord, 32, text), nullptr);
}

// ---- status texts ----------------------------------------------------------------------------

TEST(ReaderStatus, ProgressTextAndWhatEachReaderLeavesAtTheEnd) {
  // After a success some readers clear the progress text and others leave it standing. The table
  // records this per reader, as the caller sees the difference.
  struct Case {
    ReaderKind kind;
    const char* afterSuccess;
  };
  const Case cases[] = {
      {ReaderKind::General, ""},          {ReaderKind::Srecord, "Parse hex... 3/3"},
      {ReaderKind::Halda5, "Parse hex... 3/3"}, {ReaderKind::Felk120, "Parse hex... 3/3"},
      {ReaderKind::CpuBoard, ""},         {ReaderKind::Fram, ""},
  };
  for (const Case& c : cases) {
    Harness h;
    const bool s = isSrecordKind(c.kind);
    // One data address, 0x3000, serves every kind: it lies inside 32 KiB and past the boot flash
    // range that ends at 0x27FF. Only HALDA-5 needs its own upper address part in front of it.
    const std::uint32_t base = c.kind == ReaderKind::Halda5 ? 0x1D00 : 0;
    const std::string data = s ? s3(0x3000, {1}) : ihex(0x3000, 0, {1});
    // Both texts have exactly three lines, which is where the 3/3 in the table comes from. A line
    // added here changes the expected status too.
    const std::string text = s ? join({kS0, data, "S9030000FC"})
                               : join({ihexUpper(static_cast<std::uint16_t>(base)), data, ":00000001FF"});
    ASSERT_NE(h.read(c.kind, 32, text, kSerial1), nullptr) << h.report.lastError();
    EXPECT_EQ(h.report.statusText(), c.afterSuccess) << static_cast<int>(c.kind);
  }
}

// In contrast to the S-record readers, a refusal leaves the progress standing. The second number
// is the total of 2500, so it includes the lines after the refused one, which were never parsed.
TEST(ReaderStatus, IntelReadersKeepTheProgressOfTheRefusedLine) {
  std::vector<std::string> lines(2500, "; comment");
  lines[1499] = ihex(0, 0, {1}) + "0";  // line 1500, one character too long
  for (ReaderKind kind : {ReaderKind::Halda5, ReaderKind::Felk120, ReaderKind::CpuBoard,
                          ReaderKind::Fram}) {
    Harness h;
    EXPECT_EQ(h.read(kind, 32, join(lines)), nullptr);
    EXPECT_EQ(h.report.lastError(), "некорректная строка (1500)");
    EXPECT_EQ(h.report.statusText(), "Parse hex... 1500/2500");
  }
}

// 3000 records of 16 bytes take 48000 bytes and fit into 64 KiB, so the read succeeds. The text
// left behind has to name the very last line, not an earlier step of the progress.
TEST(ReaderStatus, LongFileEndsWithTheLastLineInTheProgress) {
  std::vector<std::string> lines;
  for (std::uint32_t i = 0; i < 3000; ++i) lines.push_back(s3(i * 16, repeat(16, 0)));
  Harness h;
  ASSERT_NE(h.read(ReaderKind::Srecord, 64, join(lines)), nullptr);
  EXPECT_EQ(h.report.statusText(), "Parse hex... 3000/3000");
}

// ---- the sector map across reads -------------------------------------------------------------

TEST(SectorMapLifetime, SmallerReadersKeepTheFlagsAbove511) {
  Harness h;
  auto big = h.read(ReaderKind::General, 2048,
                    join({s3(10 * 1024, {1}), s3(600 * 1024, {1}), s3(2047 * 1024, {1})}),
                    kSerial1);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(h.marked(), (std::vector<std::size_t>{10, 600, 2047}));
  auto small = h.read(ReaderKind::Srecord, 512, join({s3(20 * 1024, {1})}));
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(h.marked(), (std::vector<std::size_t>{20, 600, 2047}));
  ASSERT_NE(h.read(ReaderKind::Halda5, 512, join({ihexUpper(0x1D00), ihex(0x800, 0, {1})})),
            nullptr);
  EXPECT_EQ(h.marked(), (std::vector<std::size_t>{2, 600, 2047}));
  // The general reader clears everything.
  ASSERT_NE(h.read(ReaderKind::General, 32, join({s3(5 * 1024, {1})}), kSerial1), nullptr);
  EXPECT_EQ(h.marked(), (std::vector<std::size_t>{5}));
}

// The S-record reader clears beyond sector 511 when its image is larger. Flag 1050 lies inside the
// 2048 KiB image and must be gone before sector 100 is marked.
TEST(SectorMapLifetime, TwoMegabyteSrecordReadClearsItsWholeImage) {
  Harness h;
  ASSERT_NE(h.read(ReaderKind::General, 2048, join({s3(1050 * 1024, {1})}), kSerial1), nullptr);
  ASSERT_NE(h.read(ReaderKind::Srecord, 2048, join({s3(100 * 1024, {1})})), nullptr);
  EXPECT_EQ(h.marked(), (std::vector<std::size_t>{100}));
}

// A refused read returns no image but isn't rolled back in the map. Callers must therefore not
// take the map as valid unless an image was returned.
TEST(SectorMapLifetime, FailedReadKeepsWhatItMarked) {
  Harness h;
  EXPECT_EQ(h.read(ReaderKind::Srecord, 32, join({s3(3 * 1024, {1}), s3(4 * 1024, {1}), "S3FF"})),
            nullptr);
  EXPECT_EQ(h.marked(), (std::vector<std::size_t>{3, 4}));
  // A bad digit in the middle of a record: the record is converted whole before any of its
  // bytes is stored, so only the records before it left marks.
  EXPECT_EQ(h.read(ReaderKind::Srecord, 32,
                   join({s3(2 * 1024, {1}), "S30900001FFEAAQQ000000"})),
            nullptr);
  EXPECT_EQ(h.report.lastError(), "недопустимый символ (строка 2)");
  EXPECT_EQ(h.marked(), (std::vector<std::size_t>{2}));
}

// ---- checkProtectedArea ----------------------------------------------------------------------

struct AreaCase {
  ConnectionType connection;
  int device;
  int usbKind;
  // The address as it stands in the file, before any window is taken off. The test passes it on as
  // a signed 32-bit value.
  std::uint32_t address;
  AreaDecision decision;
  // The address expected after the call. It is compared only for Store, so the zeros in the Skip
  // and Refuse rows mean nothing.
  std::uint32_t translated;
  const char* error;
};

constexpr auto SER = ConnectionType::Serial;
constexpr auto ETH = ConnectionType::Ethernet;
constexpr auto USB = ConnectionType::Usb;
constexpr auto STORE = AreaDecision::Store;
constexpr auto SKIP = AreaDecision::Skip;
constexpr auto REFUSE = AreaDecision::Refuse;
// The 7 is the line number that the test passes in. Some rules put it into their text and others
// don't, so the table has to say which of the two texts is meant.
const char* const kLine = "данные в защищенной области (строка 7)";
const char* const kPlain = "данные в защищенной области";

class ProtectedArea : public testing::TestWithParam<AreaCase> {};

// Calls the decision function without a reader or a file. The address goes in as a variable and is
// changed in place when a window applies, so the test looks at it again after the call.
TEST_P(ProtectedArea, Decision) {
  const AreaCase& c = GetParam();
  TextReport report;
  // The signed type decides the result for high addresses: 0xFFFFFFFF becomes -1, which a "below
  // 0x10000" rule refuses. Compared as unsigned it would pass that rule.
  std::int32_t address = static_cast<std::int32_t>(c.address);
  const AreaDecision d =
      checkProtectedArea(ReaderTarget{c.connection, c.device, c.usbKind}, address, 7, report);
  EXPECT_EQ(d, c.decision);
  if (d == STORE) {
    EXPECT_EQ(static_cast<std::uint32_t>(address), c.translated);
  }
  // Store and Skip must leave the error empty. Skip drops a record silently, and only Refuse says
  // why.
  EXPECT_EQ(report.lastError(), d == REFUSE ? c.error : "");
}

// The rows sit in pairs on both sides of each limit. The 0x08000000 windows include their end: for
// the 256 KiB one, 0x8040000 becomes 0x40000 while 0x8040001 stays untouched. Protection is tested
// after translation, so for serial device 9 both 0x8000000 and plain 0xFFFF are refused and
// 0x8010000 is stored at 0x10000. Serial device 12 has two limits: offset 0 gives the text with
// the line number, offset 0x1FFFF the one without.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ProtectedArea,
    testing::Values(
        // Rules for every serial profile: upper window and the skipped area.
        AreaCase{SER, 1, -1, 0xFE0100, STORE, 0x100, ""},
        AreaCase{SER, 1, -1, 0xFFFFFF, STORE, 0x1FFFF, ""},
        AreaCase{SER, 1, -1, 0xFC0000, SKIP, 0, ""},
        AreaCase{SER, 1, -1, 0xFDFFFF, SKIP, 0, ""},
        AreaCase{SER, 1, -1, 0xFBFFFF, STORE, 0xFBFFFF, ""},
        AreaCase{SER, 32, -1, 0xFE0000, STORE, 0, ""},
        AreaCase{SER, 0, -1, 0xFE2400, STORE, 0x2400, ""},
        // 0x08000000 window of 256 KiB.
        AreaCase{SER, 7, -1, 0x8000100, STORE, 0x100, ""},
        AreaCase{SER, 29, -1, 0x8040000, STORE, 0x40000, ""},
        AreaCase{SER, 17, -1, 0x8040001, STORE, 0x8040001, ""},
        // 0x08000000 window of 1 MiB and the first 64 KiB protected.
        AreaCase{SER, 9, -1, 0x8000000, REFUSE, 0, kLine},
        AreaCase{SER, 9, -1, 0x800FFFF, REFUSE, 0, kLine},
        AreaCase{SER, 9, -1, 0x8010000, STORE, 0x10000, ""},
        AreaCase{SER, 9, -1, 0x0000FFFF, REFUSE, 0, kLine},
        AreaCase{SER, 26, -1, 0x8100000, STORE, 0x100000, ""},
        AreaCase{SER, 28, -1, 0x8100001, STORE, 0x8100001, ""},
        AreaCase{SER, 5, -1, 0xFFFFFFFF, REFUSE, 0, kLine},  // signed: -1 < 0x10000
        AreaCase{SER, 1, -1, 0xFFFFFFFF, STORE, 0xFFFFFFFF, ""},
        // Profile 12 refuses below 0x20000, first with, then without the line number.
        AreaCase{SER, 12, -1, 0x8000000, REFUSE, 0, kLine},
        AreaCase{SER, 12, -1, 0x801FFFF, REFUSE, 0, kPlain},
        AreaCase{SER, 12, -1, 0x8020000, STORE, 0x20000, ""},
        AreaCase{SER, 19, -1, 0x8003FFF, REFUSE, 0, kPlain},
        AreaCase{SER, 19, -1, 0x8004000, STORE, 0x4000, ""},
        AreaCase{SER, 23, -1, 0x3F7FF, STORE, 0x3F7FF, ""},
        AreaCase{SER, 23, -1, 0x3F800, SKIP, 0, ""},
        AreaCase{SER, 31, -1, 0x3FFFF, SKIP, 0, ""},
        AreaCase{SER, 31, -1, 0x40000, STORE, 0x40000, ""},
        AreaCase{SER, 16, -1, 0x1BFF, REFUSE, 0, kPlain},
        AreaCase{SER, 16, -1, 0x1C00, STORE, 0x1C00, ""},
        AreaCase{SER, 13, -1, 0x5FFFF, STORE, 0x5FFFF, ""},
        AreaCase{SER, 13, -1, 0x60000, REFUSE, 0, kPlain},
        // Ethernet entries.
        AreaCase{ETH, 0, -1, 0xFE0000, STORE, 0, ""},
        AreaCase{ETH, 3, -1, 0xFC0000, SKIP, 0, ""},
        AreaCase{ETH, 11, -1, 0x8000000, REFUSE, 0, kLine},
        AreaCase{ETH, 11, -1, 0x8010000, STORE, 0x10000, ""},
        AreaCase{ETH, 1, -1, 0xFE0000, STORE, 0xFE0000, ""},
        AreaCase{ETH, 7, -1, 0, STORE, 0, ""},
        AreaCase{ETH, 16, -1, 0xFC0000, STORE, 0xFC0000, ""},
        AreaCase{ETH, 8, -1, 0x1FFFF, REFUSE, 0, kPlain},
        AreaCase{ETH, 9, -1, 0x1FFFF, REFUSE, 0, kPlain},
        AreaCase{ETH, 9, -1, 0x20000, STORE, 0x20000, ""},
        AreaCase{ETH, 10, -1, 0xFFFF, REFUSE, 0, kPlain},
        AreaCase{ETH, 10, -1, 0x10000, STORE, 0x10000, ""},
        AreaCase{ETH, 10, -1, 0x5FFFF, STORE, 0x5FFFF, ""},
        AreaCase{ETH, 10, -1, 0x60000, REFUSE, 0, kPlain},
        AreaCase{ETH, 12, -1, 0xFFFF, REFUSE, 0, kPlain},
        AreaCase{ETH, 12, -1, 0x10000, STORE, 0x10000, ""},
        AreaCase{ETH, 12, -1, 0x100000, REFUSE, 0, kPlain},
        AreaCase{ETH, 12, -1, 0x10FFFF, REFUSE, 0, kPlain},
        AreaCase{ETH, 12, -1, 0x110000, STORE, 0x110000, ""},
        AreaCase{ETH, 13, -1, 0xFFFF, REFUSE, 0, kPlain},
        AreaCase{ETH, 15, -1, 0x10000, STORE, 0x10000, ""},
        // USB kinds (the DeviceIndex does not matter).
        AreaCase{USB, 3, 0, 0x8000000, REFUSE, 0, kLine},
        AreaCase{USB, 0, 1, 0x8010000, STORE, 0x10000, ""},
        AreaCase{USB, 0, 5, 0xFFFF, REFUSE, 0, kLine},
        AreaCase{USB, 0, 2, 0x100000, REFUSE, 0, kPlain},
        AreaCase{USB, 0, 2, 0x110000, STORE, 0x110000, ""},
        AreaCase{USB, 0, 6, 0x1FFFF, REFUSE, 0, kPlain},
        AreaCase{USB, 0, 6, 0x20000, STORE, 0x20000, ""},
        AreaCase{USB, 0, 7, 0, STORE, 0, ""},
        AreaCase{USB, 0, -1, 0, STORE, 0, ""}));

// Checks that the general reader acts on the decisions tabled above: a refusal ends the read, a
// skipped record leaves neither bytes nor a mark, and a stored one lands at the translated offset.
TEST(GeneralReader, ProtectedAreaThroughTheReader) {
  Harness h;
  const ReaderTarget kardo2{SER, 9, -1};
  EXPECT_EQ(h.read(ReaderKind::General, 256, join({kS0, "", s3(0x08000000, {1})}), kardo2), nullptr);
  EXPECT_EQ(h.report.lastError(), "данные в защищенной области (строка 3)");
  EXPECT_EQ(h.report.statusText(), "");
  auto image = h.read(ReaderKind::General, 256, join({kS0, s3(0x08010000, {0x77})}), kardo2);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ((*image)[0x10000], 0x77);

  // The record at 0x3F800 would fit into 256 KiB, so the 0xFF found there comes from the skip rule
  // and not from a size limit. The second record proves that reading goes on after a skip.
  image = h.read(ReaderKind::General, 256, join({s3(0x3F800, {1}), s3(0x100, {2})}),
                 {SER, 23, -1});
  ASSERT_NE(image, nullptr);
  EXPECT_EQ((*image)[0x3F800], 0xFF);
  EXPECT_EQ(h.marked(), (std::vector<std::size_t>{0}));

  EXPECT_EQ(h.read(ReaderKind::General, 512, join({s3(0x1FFFF, {1})}), {ETH, 9, -1}), nullptr);
  EXPECT_EQ(h.report.lastError(), "данные в защищенной области");

  // 0xFC0000 is far past a 32 KiB image, yet the read succeeds. The skip must therefore be decided
  // before the offset is compared with the image size.
  image = h.read(ReaderKind::General, 32, join({s3(0xFE0100, {5}), s3(0xFC0000, {6})}), kSerial1);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ((*image)[0x100], 5);
  EXPECT_EQ(h.marked(), (std::vector<std::size_t>{0}));
}

// ---- end patches -----------------------------------------------------------------------------

std::string codeRecord(std::uint32_t code) {
  return s3(0x2400, {static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8),
                     static_cast<std::uint8_t>(code >> 16), static_cast<std::uint8_t>(code >> 24),
                     1, 0, 0, 0});
}

std::uint32_t word(const FirmwareImage& im, std::size_t at) {
  // Reads four bytes, lowest first; the caller has to make sure that at + 4 doesn't pass the end.
  // The top byte is cast before the shift, because as a plain int a value from 0x80 up would be
  // shifted into the sign bit.
  return im[at] | im[at + 1] << 8 | im[at + 2] << 16 | static_cast<std::uint32_t>(im[at + 3]) << 24;
}

struct PatchCase {
  const char* name;
  ReaderTarget target;
  std::size_t kib;
  std::vector<std::string> lines;
  const char* error;
  // Zero can stand for "none" because the test only looks for markers at a few fixed offsets near
  // the end, never at the start of the image.
  std::uint32_t appAt;   // 0 = no application marker expected
  std::uint32_t bootAt;  // 0 = no bootloader marker expected
};

class EndPatches : public testing::TestWithParam<PatchCase> {};

// Tries each known marker place and expects the marker at the named one and nowhere else. A marker
// written to the wrong offset is thus caught as well as a missing one.
TEST_P(EndPatches, Markers) {
  const PatchCase& c = GetParam();
  Harness h;
  auto image = h.read(ReaderKind::General, c.kib, join(c.lines), c.target);
  if (*c.error) {
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(h.report.lastError(), c.error);
    EXPECT_EQ(h.report.statusText(), "");
    return;
  }
  ASSERT_NE(image, nullptr) << h.report.lastError();
  // 0x3BFFC is the last word below 240 KiB and 0x1BFFC the last word below 112 KiB. Those two
  // limits are also where the bootloader data of the 256 and 128 KiB cases begins.
  for (std::uint32_t at : {0x3BFFCu, 0x1BFFCu}) {
    if (at == c.appAt) {
      EXPECT_EQ(word(*image, at), 0x12345678u);
      // The marker isn't in the file, so the reader itself has to mark its sector: 0x3BFFC is in
      // sector 239. Without the flag the map wouldn't show that this part of the image holds data.
      EXPECT_TRUE(h.map.used(at / 1024));
    } else if (at + 4 <= image->size()) {
      EXPECT_NE(word(*image, at), 0x12345678u);
    }
  }
  for (std::uint32_t at : {0x3EFFCu, 0x1EFFCu, 0x3F4FCu}) {
    if (at == c.bootAt) {
      EXPECT_EQ(word(*image, at), 0x87654321u);
      EXPECT_TRUE(h.map.used(at / 1024));
    } else if (at + 4 <= image->size()) {
      EXPECT_NE(word(*image, at), 0x87654321u);
      // The sector must stay unmarked too. When no bootloader is present, marking it would declare
      // erased space to be data.
      EXPECT_FALSE(h.map.used(at / 1024)) << at;
    }
  }
}

// The application marker needs the code that belongs to the device index: 0x69110011 works for
// serial index 0 but not for 4. A bootloader marker is added when data stands at 240 KiB, or at
// 112 KiB for the 128 KiB models. For index 0 a byte other than 0xFF in the marker word means the
// program is too long, while 0xFF bytes there pass. Index 23 overwrites the word without that
// test, and index 0 likewise overwrites its bootloader word.
INSTANTIATE_TEST_SUITE_P(
    Models, EndPatches,
    testing::Values(
        PatchCase{"kardo12_app_only", {SER, 0, -1}, 256, {codeRecord(0x69110011)}, "", 0x3BFFC, 0},
        PatchCase{"kardo12_with_tcp_boot", {SER, 0, -1}, 256,
                  {codeRecord(0x69110011), s3(240 * 1024, {1})}, "", 0x3BFFC, 0x3EFFC},
        PatchCase{"kardo12_boot_area_not_tested", {SER, 0, -1}, 256,
                  {codeRecord(0x69110011), s3(240 * 1024, {1}), s3(0x3EFFC, {1, 2, 3, 4})}, "",
                  0x3BFFC, 0x3EFFC},
        PatchCase{"kardo12_too_long", {SER, 0, -1}, 256,
                  {codeRecord(0x69110011), s3(0x3BFFE, {0})}, "превышен размер flash", 0, 0},
        PatchCase{"kardo12_marker_word_erased_bytes_ok", {SER, 0, -1}, 256,
                  {codeRecord(0x69110011), s3(0x3BFF0, repeat(12, 0)), s3(0x3BFFC, repeat(4, 0xFF))},
                  "", 0x3BFFC, 0},
        PatchCase{"kardo24_on_ethernet", {ETH, 4, -1}, 256, {codeRecord(0x69112400)}, "", 0x3BFFC, 0},
        PatchCase{"kardo18", {SER, 3, -1}, 128, {codeRecord(0x87380318)}, "", 0x1BFFC, 0},
        PatchCase{"kardo18_ethernet_with_boot", {ETH, 3, -1}, 128,
                  {codeRecord(0x87380318), s3(112 * 1024, {1})}, "", 0x1BFFC, 0x1EFFC},
        PatchCase{"kardo18_boot_too_long", {SER, 3, -1}, 128,
                  {codeRecord(0x87380318), s3(112 * 1024, {1}), s3(0x1EFFC, {0})},
                  "превышен размер tcp bootloader", 0, 0},
        PatchCase{"kardo18_too_long", {SER, 3, -1}, 128,
                  {codeRecord(0x87380318), s3(0x1BFFC, {0})}, "превышен размер flash", 0, 0},
        PatchCase{"orvel_ethernet_not_tested", {SER, 23, -1}, 256,
                  {codeRecord(0x64206113), s3(0x3BFFC, {0, 0, 0, 0}), s3(240 * 1024, {1})}, "",
                  0x3BFFC, 0x3F4FC},
        PatchCase{"wrong_code_no_marker", {SER, 0, -1}, 256, {codeRecord(0x69112400)}, "", 0, 0},
        PatchCase{"code_of_another_index", {SER, 4, -1}, 256, {codeRecord(0x69110011)}, "", 0, 0},
        PatchCase{"index_without_patch", {SER, 1, -1}, 256, {codeRecord(0x69110011)}, "", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the checksum record ---------------------------------------------------------------------

// A whole sector as 64 records of 16 bytes, all `fill` except byte 0 = `first`.
std::vector<std::string> sectorLines(std::uint32_t sector, std::uint8_t first, std::uint8_t fill) {
  std::vector<std::string> lines;
  for (std::uint32_t j = 0; j < 64; ++j) {
    std::vector<std::uint8_t> d = repeat(16, fill);
    if (j == 0) d[0] = first;
    lines.push_back(s3(sector * 1024 + j * 16, d));
  }
  return lines;
}

// Higher powers don't fit into 64 bits. Unsigned arithmetic wraps modulo 2^64, which is well
// defined, and the sums compared here rely on that wrapping.
std::uint64_t power7(unsigned n) {
  std::uint64_t v = 1;
  for (unsigned i = 0; i < n; ++i) v *= 7;
  return v;
}

// The sum weights each byte of the marked sectors by a power of 7 that goes up by one per byte.
// The weights count positions among marked sectors, not image offsets, so each case is built to
// give a sum that can be worked out by hand.
TEST(ChecksumRecord, WeightsRunOverMarkedSectorsOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool accepted;
  };
  // The first byte of the only marked sector has weight 7^0 = 1, so a single 1 in it gives the sum
  // 1, although the sector starts at 64 KiB.
  std::vector<std::string> one = sectorLines(64, 1, 0);
  std::vector<std::string> changed = one;
  // Replaces the last 16 bytes of the sector. The final byte becomes 1 and adds 7^1023, so the sum
  // is no longer 1.
  changed[63] = s3(64 * 1024 + 63 * 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  // Sector 3 zero, sector 5 starting with 1: the unmarked sector 4 adds no weight.
  std::vector<std::string> two = sectorLines(3, 0, 0);
  for (const std::string& l : sectorLines(5, 1, 0)) two.push_back(l);
  // One byte 2 in sector 0; the erased rest of the sector counts as 0xFF.
  std::uint64_t partial = 2;
  for (unsigned i = 1; i < 1024; ++i) partial += 0xFF * power7(i);

  // Takes the lines by value, so the shared lists stay unchanged and the calls can be nested to
  // put one record in front and another at the end.
  auto with = [](std::vector<std::string> lines, std::uint64_t sum, bool atStart) {
    if (atStart) {
      lines.insert(lines.begin(), checksumRecord(sum));
    } else {
      lines.push_back(checksumRecord(sum));
    }
    return lines;
  };
  // The wrong sum 99 stands first and the right one last, and the file must pass; the next line
  // swaps them and must fail. An earlier record is replaced by a later one, not tested in
  // addition.
  std::vector<std::string> lastCounts = with(with(one, 99, true), 1, false);
  std::vector<std::string> lastWrong = with(with(one, 1, true), 99, false);
  const Case cases[] = {
      {"the number 1", with(one, 1, false), true},
      {"record first", with(one, 1, true), true},
      {"one byte changed", with(changed, 1, false), false},
      {"unmarked sectors skipped", with(two, power7(1024), false), true},
      {"erased bytes count", with({s3(0, {2})}, partial, false), true},
      {"last record counts", lastCounts, true},
      {"last record wrong", lastWrong, false},
      {"no record no test", changed, true},
  };
  for (const Case& c : cases) {
    Harness h;
    auto image = h.read(ReaderKind::General, 128, join(c.lines), kSerial1);
    EXPECT_EQ(image != nullptr, c.accepted) << c.name << ": " << h.report.lastError();
    if (!c.accepted) {
      EXPECT_EQ(h.report.lastError(), "файл поврежден!") << c.name;
      EXPECT_EQ(h.report.statusText(), "");
    }
  }
}

TEST(ChecksumRecord, RecordShapeAndMarkersIncluded) {
  Harness h;
  // 22 characters with "08": the checksum record; other S0 lines are headers.
  const std::string data = s3(0, {1});
  // The first two lines each miss one condition: "S009" has the length but not the 08, and the
  // second has 24 characters. Both pass as headers. The third meets both conditions and states the
  // sum 0, which the data don't give, so the file is refused.
  EXPECT_NE(h.read(ReaderKind::General, 32, join({"S009" + std::string(18, '0'), data}), kSerial1),
            nullptr);
  EXPECT_NE(h.read(ReaderKind::General, 32, join({"S008" + std::string(20, '0'), data}), kSerial1),
            nullptr);
  EXPECT_EQ(h.read(ReaderKind::General, 32, join({"S008" + std::string(18, '0'), data}), kSerial1),
            nullptr);
  EXPECT_EQ(h.report.lastError(), "файл поврежден!");
  EXPECT_EQ(h.read(ReaderKind::General, 32, join({"S008000000000000000X00", data}), kSerial1),
            nullptr);
  EXPECT_EQ(h.report.lastError(), "недопустимый символ (строка 1)");

  // The markers written by the end patches are part of the sum.
  const std::string base = join({codeRecord(0x69110011)});
  // The first read has no checksum record and serves to obtain the finished image, with the marker
  // already in it. The sum is then taken from that image and its map.
  auto image = h.read(ReaderKind::General, 256, base, {SER, 0, -1});
  ASSERT_NE(image, nullptr);
  std::uint64_t sum = 0;
  // The weight is set once, outside the sector loop, and an unmarked sector is left before it can
  // advance. Resetting it per sector would give a different sum as soon as two sectors are marked.
  std::uint64_t w = 1;
  for (std::size_t s = 0; s < 256; ++s) {
    if (!h.map.used(s)) continue;
    for (std::size_t i = 0; i < 1024; ++i) {
      sum += (*image)[s * 1024 + i] * w;
      w *= 7;
    }
  }
  // Sector 9 holds the code record and 239 the marker, so the sum depends on a word that the file
  // never contained. The reader must write its markers before it compares the sum, or the next
  // read would fail.
  EXPECT_EQ(h.marked(), (std::vector<std::size_t>{9, 239}));
  EXPECT_NE(h.read(ReaderKind::General, 256, base + checksumRecord(sum) + "\r\n", {SER, 0, -1}),
            nullptr)
      << h.report.lastError();
}

// ---- Intel HEX readers -----------------------------------------------------------------------

struct IntelCase {
  const char* name;
  ReaderKind kind;
  std::size_t kib;
  std::vector<std::string> lines;
  const char* error;         // "" = accepted
  // The stored bytes are 0xA5, which can't be confused with erased 0xFF. With ~0u the case expects
  // an accepted record that is skipped, and the test then asks for an empty map.
  std::uint32_t storedAt;    // offset expected to hold 0xA5 when accepted (~0u: none)
};

class IntelReaders : public testing::TestWithParam<IntelCase> {};

// Stops at the first refused line, so a case with several records shows by the number in its error
// which of them was turned down.
TEST_P(IntelReaders, WindowsAndRefusals) {
  const IntelCase& c = GetParam();
  Harness h;
  auto image = h.read(c.kind, c.kib, join(c.lines));
  if (*c.error) {
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(h.report.lastError(), c.error);
    return;
  }
  ASSERT_NE(image, nullptr) << h.report.lastError();
  if (c.storedAt != ~0u) {
    EXPECT_EQ((*image)[c.storedAt], 0xA5);
  } else {
    EXPECT_TRUE(h.marked().empty());
  }
}

constexpr auto H5 = ReaderKind::Halda5;
constexpr auto FK = ReaderKind::Felk120;
constexpr auto CPU = ReaderKind::CpuBoard;
constexpr auto FR = ReaderKind::Fram;
const std::vector<std::uint8_t> kA5x16 = repeat(16, 0xA5);

INSTANTIATE_TEST_SUITE_P(
    Windows, IntelReaders,
    testing::Values(
        IntelCase{"halda5_stored", H5, 512, {ihexUpper(0x1D00), ihex(0x0010, 0, kA5x16)}, "", 0x10},
        IntelCase{"halda5_config_words_skipped", H5, 512,
                  {ihexUpper(0x1FC0), ihex(0x2FF0, 0, repeat(15, 0xA5))}, "", ~0u},
        IntelCase{"halda5_config_end_refused", H5, 512,
                  {ihexUpper(0x1FC0), ihex(0x2FF0, 0, kA5x16)}, "некорректная строка (2)", 0},
        IntelCase{"halda5_below_window", H5, 512, {ihex(0x0000, 0, kA5x16)},
                  "некорректная строка (1)", 0},
        IntelCase{"halda5_ends_at_image_end", H5, 512,
                  {ihexUpper(0x1D07), ihex(0xFFF0, 0, kA5x16)}, "", 0x7FFF0},
        IntelCase{"halda5_past_image_end", H5, 512,
                  {ihexUpper(0x1D07), ihex(0xFFF1, 0, kA5x16)}, "некорректная строка (2)", 0},
        IntelCase{"felk_boot_flash", FK, 342, {ihex(0x0400, 0, kA5x16)},
                  "данные в boot flash, строка (1)", 0},
        IntelCase{"felk_below_boot_flash", FK, 342, {ihex(0x03F0, 0, kA5x16)}, "", 0x3F0},
        IntelCase{"felk_last_boot_record", FK, 342, {"", ihex(0x27F0, 0, kA5x16)},
                  "данные в boot flash, строка (2)", 0},
        IntelCase{"felk_reaching_into_boot_flash", FK, 342, {ihex(0x03F8, 0, kA5x16)},
                  "данные в boot flash, строка (1)", 0},
        IntelCase{"felk_after_boot_flash", FK, 342, {ihex(0x2800, 0, kA5x16)}, "", 0x2800},
        IntelCase{"felk_ends_at_image_end", FK, 342,
                  {ihexUpper(0x0005), ihex(0x57F0, 0, kA5x16)}, "некорректная строка (2)", 0},
        IntelCase{"felk_ends_before_image_end", FK, 342,
                  {ihexUpper(0x0005), ihex(0x57F0, 0, repeat(15, 0xA5))}, "", 0x557F0},
        IntelCase{"felk_upper_part", FK, 342, {ihexUpper(0x0001), ihex(0x0000, 0, kA5x16)}, "",
                  0x10000},
        IntelCase{"felk_config_skipped", FK, 342, {ihexUpper(0x01F0), ihex(0x1000, 0, kA5x16)}, "",
                  ~0u},
        IntelCase{"cpu_boot_flash", CPU, 342, {ihex(0x1000, 0, kA5x16)},
                  "данные в boot flash, строка (1)", 0},
        IntelCase{"cpu_ends_at_image_end", CPU, 342,
                  {ihexUpper(0x0005), ihex(0x57F0, 0, kA5x16)}, "некорректная строка (2)", 0},
        IntelCase{"cpu_stored", CPU, 342, {ihex(0x3000, 0, kA5x16)}, "", 0x3000},
        IntelCase{"fram_ends_at_image_end", FR, 32, {ihex(0x7FF0, 0, kA5x16)}, "", 0x7FF0},
        IntelCase{"fram_past_image_end", FR, 32, {ihex(0x7FF1, 0, kA5x16)},
                  "некорректная строка (1)", 0},
        IntelCase{"fram_low_area_allowed", FR, 32, {ihex(0x0400, 0, kA5x16)}, "", 0x400},
        IntelCase{"fram_upper_part", FR, 32, {ihexUpper(0x0001), ihex(0x0000, 0, kA5x16)},
                  "некорректная строка (2)", 0},
        IntelCase{"end_of_file_does_not_stop", FR, 32,
                  {":00000001FF", ihex(0x0100, 0, kA5x16)}, "", 0x100},
        IntelCase{"other_types_skipped", FR, 32,
                  {ihex(0, 0x02, {0x12, 0x34}), ihex(0, 0x03, {1, 2, 3, 4}),
                   ihex(0, 0x05, {1, 2, 3, 4}), ihex(0, 0x54, {0xFF}), ihex(0, 0x55, {1}),
                   ihex(0x20, 0, kA5x16)},
                  "", 0x20},
        IntelCase{"short_and_foreign_lines_skipped", FR, 32,
                  {":000000010", "S315000000", "  :10000000", ihex(0x30, 0, kA5x16)}, "", 0x30},
        IntelCase{"length_mismatch", FR, 32, {"", "", ihex(0x30, 0, kA5x16).substr(1) + "0",
                                              ihex(0x30, 0, kA5x16) + "0"},
                  "некорректная строка (4)", 0},
        IntelCase{"upper_record_without_data", FR, 32, {":00000004FC"}, "некорректная строка (1)",
                  0},
        IntelCase{"non_hex_count", FR, 32, {":G0000000" + hexBytes(kA5x16) + "00"},
                  "недопустимый символ (строка 1)", 0},
        IntelCase{"non_hex_type", FR, 32, {":100000X0" + hexBytes(kA5x16) + "00"},
                  "недопустимый символ (строка 1)", 0},
        IntelCase{"non_hex_data", FR, 32, {":02000000A5Z500"}, "недопустимый символ (строка 1)", 0},
        IntelCase{"non_hex_upper", FR, 32, {":0200000400X000"}, "недопустимый символ (строка 1)",
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

// Type 0x55 ends the read with success. Of the six lines only three are processed, so the second
// data record never arrives, offset 0x100 stays erased and the status remains at 3/6.
TEST(Halda5Reader, PictureRecordStopsTheRead) {
  Harness h;
  h.picture = true;
  const std::string text = join({ihexUpper(0x1D00), ihex(0x0000, 0, kA5x16), ihex(0, 0x55, {}),
                                 ihex(0x0100, 0, kA5x16), "garbage that would be refused",
                                 ":FF"});
  // The flag starts false at every read.
  auto image = h.read(H5, 512, join({ihexUpper(0x1D00), ihex(0x0000, 0, kA5x16)}));
  ASSERT_NE(image, nullptr);
  EXPECT_FALSE(h.picture);

  image = h.read(H5, 512, text);
  ASSERT_NE(image, nullptr) << h.report.lastError();
  EXPECT_TRUE(h.picture);
  EXPECT_EQ((*image)[0x0000], 0xA5);
  EXPECT_EQ((*image)[0x0100], 0xFF);
  EXPECT_EQ(h.report.statusText(), "Parse hex... 3/6");

  // Type 0x55 means nothing to the other Intel readers.
  image = h.read(FK, 342, join({ihex(0, 0x55, {}), ihex(0x3000, 0, kA5x16)}));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ((*image)[0x3000], 0xA5);

  // A missing file resets the flag too.
  h.picture = true;
  // Calls the entry point directly with a flag of its own and a path that doesn't exist. The reset
  // therefore has to come before the file checks, not after a successful opening.
  bool flag = true;
  EXPECT_EQ(readHalda5(h.dir.path() / "none.hex", 512, flag, h.map, h.report), nullptr);
  EXPECT_FALSE(flag);
}

// 16 bytes from 0x2BF8 end at 0x2C07, with eight on either side of the sector limit 0x2C00, so
// sectors 10 and 11 are marked. The different values 1 to 16 would reveal bytes stored in the
// wrong order, and 0x2C08 shows that nothing was written past the end.
TEST(IntelReaders, StoredBytesAndMarks) {
  Harness h;
  auto image = h.read(FK, 342, join({ihex(0x2BF8, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})}));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ((*image)[0x2BF8], 1);
  EXPECT_EQ((*image)[0x2C07], 16);
  EXPECT_EQ((*image)[0x2C08], 0xFF);
  EXPECT_EQ(h.marked(), (std::vector<std::size_t>{10, 11}));
}

// ---- the named entry points -----------------------------------------------------------------

TEST(ReaderEntryPoints, EachNamedReaderRunsItsRules) {
  Harness h;
  const auto mhx = h.dir.write("a.mhx", join({s3(0x08010000, {0x11})}));
  const auto hex = h.dir.write("a.hex", join({ihex(0x0400, 0, {0x22})}));
  EXPECT_EQ(readGeneral(mhx, 256, {SER, 9, -1}, h.map, h.report)->operator[](0x10000), 0x11);
  EXPECT_EQ(readSrecord(mhx, 512, 0, h.map, h.report)->operator[](0x10000), 0x11);
  // USB kind 7 has no translation, so the address that kind 0 turned into 0x10000 one line earlier
  // stays at 0x08010000 and lies outside the image.
  EXPECT_EQ(readSrecord(mhx, 512, 7, h.map, h.report), nullptr);
  EXPECT_EQ(readFelk120(hex, 342, h.map, h.report), nullptr);
  EXPECT_EQ(h.report.lastError(), "данные в boot flash, строка (1)");
  EXPECT_EQ(readCpuBoard(hex, 342, h.map, h.report), nullptr);
  EXPECT_EQ(readFram(hex, 32, h.map, h.report)->operator[](0x400), 0x22);
  bool picture = true;
  EXPECT_EQ(readHalda5(hex, 512, picture, h.map, h.report), nullptr);
  EXPECT_EQ(h.report.lastError(), "некорректная строка (1)");
}

// ---- record checksums ------------------------------------------------------------------------

// A record whose data are stored or whose address is used is refused when its own checksum does
// not match its bytes; lines that are skipped are not looked at.
struct RecordChecksumCase {
  std::string name;
  ReaderKind kind;
  std::size_t kib;
  ReaderTarget target;
  std::vector<std::string> lines;
  bool endLast;       // false: the last line has no line end
  std::size_t line;   // refused line, 0 = accepted
  const char* error;  // text of the refusal
};

// Holds the order of the tests on a record: length and digits come first, then the record
// checksum, and only then the address rules. The cases mostly combine two faults and expect the
// text of the one tested earlier.
class RecordChecksums : public testing::TestWithParam<RecordChecksumCase> {};

TEST_P(RecordChecksums, RefusedBeforeTheRecordIsUsed) {
  const RecordChecksumCase& c = GetParam();
  Harness h;
  // Sector 1 is where several of the refused records have their data. Marked before the read and
  // clear after it, the flag shows both that the map was cleared and that such a record was not
  // stored.
  h.map.mark(1);
  auto image = h.read(c.kind, c.kib, join(c.lines, "\r\n", c.endLast), c.target);
  if (c.line == 0) {
    ASSERT_NE(image, nullptr) << h.report.lastError();
    EXPECT_EQ(h.report.lastError(), "");
    return;
  }
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(h.report.lastError(), c.error);
  // The refused record left no mark; the S-record readers clear the status text, the Intel HEX
  // readers keep the progress of the refused line.
  EXPECT_FALSE(h.map.used(1));
  EXPECT_EQ(h.report.statusText(),
            isSrecordKind(c.kind) ? std::string()
                                  : "Parse hex... " + std::to_string(c.line) + "/" +
                                        std::to_string(c.lines.size()));
}

const char* const kBadSum2 = "неверная контрольная сумма (строка 2)";
const char* const kBadSum3 = "неверная контрольная сумма (строка 3)";
const char* const kBadChar2 = "недопустимый символ (строка 2)";
constexpr auto GEN = ReaderKind::General;
constexpr auto SRE = ReaderKind::Srecord;
const std::string kS3Good = s3(0x100, {1, 2, 3});
// Sector 1 of the image, in each reader's file addresses.
const std::string kS3Sector1 = s3(0x400, repeat(16, 0x5A));
const std::string kS2Sector1 = srec(2, 0x400, repeat(16, 0x5A));
const std::string kIntelSector1 = ihex(0x400, 0, repeat(16, 0x5A));
// FELK-120 and the CPU board refuse data from 0x400 to 0x27FF, so sector 1 can't be used for them.
// 0x2C00 is 11 * 1024 and lies beyond that range, which leaves the checksum as the only possible
// reason for a refusal.
const std::string kIntelSector11 = ihex(0x2C00, 0, repeat(16, 0x5A));  // past the boot flash

// Builds the list in code because the same faults are repeated over readers and line ends. The
// prefixes and the line-end suffix keep the names unique, as GoogleTest requires.
std::vector<RecordChecksumCase> recordChecksumCases() {
  std::vector<RecordChecksumCase> v;
  // Data records of both S-record readers, S2 and S3, also on a last line without an end.
  for (ReaderKind kind : {GEN, SRE}) {
    const bool g = kind == GEN;
    const std::string k = g ? "general_" : "srecord_";
    for (bool endLast : {true, false}) {
      const std::string e = endLast ? "" : "_no_line_end";
      v.push_back({k + "s3" + e, kind, 32, kSerial1, {kS0, withWrongChecksum(kS3Sector1)}, endLast, 2,
                   kBadSum2});
      v.push_back({k + "s2" + e, kind, 32, kSerial1, {kS0, kS3Good, withWrongChecksum(kS2Sector1)}, endLast,
                   3, kBadSum3});
    }
    // The digits of the checksum are checked before its value, so "G0" is reported as a bad
    // character and not as a wrong sum.
    v.push_back({k + "non_hex_checksum", kind, 32, kSerial1, {kS0, withChecksumField(kS3Sector1, "G0")}, true, 2,
                 kBadChar2});
    // Without its last two digits the line is shorter than its count demands. That is a malformed
    // line, found before any checksum is worked out.
    v.push_back({k + "checksum_missing", kind, 32, kSerial1, {kS0, withChecksumField(kS3Sector1, "")}, true, 2,
                 "некорректная строка (2)"});
    // Lower-case digits are digits.
    std::string lower = kS3Sector1;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The type letter has to be a capital again: a line starting with "s3" is skipped as foreign,
    // and the case would then be accepted without testing a single digit.
    lower[0] = 'S';
    v.push_back({k + "lower_case_digits", kind, 32, kSerial1, {kS0, lower}, true, 0, ""});
    // Lines that are skipped are not tested: the header, S1, S5, S7, S9 and foreign lines.
    v.push_back({k + "skipped_lines_unchecked", kind, 32, kSerial1,
                 {"S00600004844521A", withWrongChecksum(srec(3, 0, {}).replace(1, 1, "1")),
                  "S5030001FA", "S70500000000FB", "S9030000FD", "S8 anything", kS3Good},
                 true, 0, ""});
  }
  // The general reader tests a record before its address rules: one it would refuse as
  // protected (KARDO-2) or skip (0xFC0000; the skipped area of ORVEL-2 (V1) Ethernet).
  v.push_back({"general_before_protected_area", GEN, 256, {SER, 9, -1},
               {kS0, withWrongChecksum(s3(0x08000000, {1}))}, true, 2, kBadSum2});
  // Without the early test this file would be accepted, since the address rule drops the record
  // silently. The damage would then go unreported.
  v.push_back({"general_before_skip_fc0000", GEN, 32, kSerial1,
               {kS0, withWrongChecksum(s3(0xFC0000, {1}))}, true, 2, kBadSum2});
  v.push_back({"general_before_skip_profile23", GEN, 256, {SER, 23, -1},
               {kS0, withWrongChecksum(s3(0x3F800, {1}))}, true, 2, kBadSum2});
  // 0x9000 is past the 32 KiB image, so this record has two faults as well, and the checksum is
  // the one that must be named.
  v.push_back({"general_before_offset_test", GEN, 32, kSerial1,
               {kS0, withWrongChecksum(s3(0x9000, {1}))}, true, 2, kBadSum2});
  v.push_back({"general_length_first", GEN, 32, kSerial1,
               {kS0, withWrongChecksum(kS3Sector1) + "0"}, true, 2, "некорректная строка (2)"});
  // The checksum record keeps its own form and its own whole-image test.
  v.push_back({"general_checksum_record_own_form", GEN, 32, kSerial1,
               {checksumRecord(0), "S9030000FC"}, true, 0, ""});

  // Intel HEX readers: data and extended-address records, also on a last line without an end.
  struct IntelReader {
    const char* name;
    ReaderKind kind;
    std::size_t kib;
    std::uint16_t upper;  // upper address part of the image start
    std::string data;     // a record the reader stores
  };
  const IntelReader intel[] = {
      {"halda5_", ReaderKind::Halda5, 512, 0x1D00, kIntelSector1},
      {"felk120_", ReaderKind::Felk120, 342, 0, kIntelSector11},
      {"cpu_board_", ReaderKind::CpuBoard, 342, 0, kIntelSector11},
      {"fram_", ReaderKind::Fram, 32, 0, kIntelSector1},
  };
  for (const IntelReader& r : intel) {
    const std::string k = r.name;
    const std::string up = ihexUpper(r.upper);
    for (bool endLast : {true, false}) {
      const std::string e = endLast ? "" : "_no_line_end";
      v.push_back({k + "data" + e, r.kind, r.kib, {}, {up, withWrongChecksum(r.data)}, endLast, 2, kBadSum2});
      // The damaged record repeats the upper part already in force, so using it would change
      // nothing and the data after it would be stored. It must be refused all the same, because a
      // wrong upper part would move the data that follow.
      v.push_back({k + "upper" + e, r.kind, r.kib, {}, {up, withWrongChecksum(up), r.data},
                   endLast, 2, kBadSum2});
    }
    v.push_back({k + "non_hex_checksum", r.kind, r.kib, {}, {up, withChecksumField(r.data, "0X")}, true, 2, kBadChar2});
    v.push_back({k + "upper_non_hex_checksum", r.kind, r.kib, {}, {up, withChecksumField(ihexUpper(0x0001), "Z0")}, true, 2,
                 kBadChar2});
    // Records of the other types are skipped unread: end of file, segment addresses, start
    // addresses, the identifier record.
    v.push_back({k + "skipped_types_unchecked", r.kind, r.kib, {},
                 {withWrongChecksum(ihex(0, 0x54, {1, 2})), up, r.data,
                  withWrongChecksum(ihex(0, 0x02, {0x12, 0x34})),
                  withWrongChecksum(ihex(0, 0x03, {1, 2, 3, 4})),
                  withWrongChecksum(ihex(0, 0x05, {1, 2, 3, 4})), ":00000001FE"},
                 true, 0, ""});
  }
  // Records in the skipped configuration area use their address: they are tested too.
  v.push_back({"halda5_config_words_tested", ReaderKind::Halda5, 512, {},
               {ihexUpper(0x1FC0), withWrongChecksum(ihex(0x0000, 0, {1}))}, true, 2, kBadSum2});
  v.push_back({"felk120_config_area_tested", ReaderKind::Felk120, 342, {},
               {ihexUpper(0x01F0), withWrongChecksum(ihex(0x1000, 0, {1}))}, true, 2, kBadSum2});
  v.push_back({"cpu_board_before_boot_flash_test", ReaderKind::CpuBoard, 342, {},
               {ihexUpper(0), withWrongChecksum(ihex(0x0400, 0, {1}))}, true, 2, kBadSum2});
  // The picture record ends the HALDA-5 read as before, whatever its checksum.
  v.push_back({"halda5_picture_record_unchecked", ReaderKind::Halda5, 512, {},
               {ihexUpper(0x1D00), kIntelSector1, ":00000055AC", "garbage"}, true, 0, ""});
  return v;
}

// The names go to GoogleTest unchanged, so new cases must use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(EveryReader, RecordChecksums, testing::ValuesIn(recordChecksumCases()),
                         [](const auto& info) { return info.param.name; });

TEST(RecordChecksums, AChangedDigitFailsTheRecordAndAMatchingRecordChecksumTheWholeSum) {
  // The checksum record and the record checksums both guard the data: a changed data digit
  // alone fails its record; with the record checksum made to match, the whole-image test.
  auto sumOfSector0 = [](std::uint8_t first) {
    // Works out the sum for sector 0 holding one given byte and 1023 erased ones. The weight is
    // multiplied before use, so byte 1 gets 7, byte 2 gets 49 and so on, wrapping at 64 bits.
    std::uint64_t sum = first;
    std::uint64_t weight = 1;
    for (unsigned i = 1; i < 1024; ++i) sum += 0xFF * (weight *= 7);
    return sum;
  };
  const std::string good = s3(0, {1});
  const std::string changed = s3(0, {2});
  const std::string record = checksumRecord(sumOfSector0(1));
  Harness h;
  ASSERT_NE(h.read(GEN, 32, join({record, good}), kSerial1), nullptr) << h.report.lastError();
  EXPECT_EQ(h.read(GEN, 32, join({record, withChecksumField(changed, good.substr(good.size() - 2))}),
                   kSerial1),
            nullptr);
  EXPECT_EQ(h.report.lastError(), "неверная контрольная сумма (строка 2)");
  // Here the changed record carries a matching checksum of its own and is stored. The image sum is
  // now one higher than the record states, and only the test at the end of the read can notice it.
  EXPECT_EQ(h.read(GEN, 32, join({record, changed}), kSerial1), nullptr);
  EXPECT_EQ(h.report.lastError(), "файл поврежден!");
}

}  // namespace
}  // namespace zq::test
