// The identification of a firmware file: a dispatcher by link and device, the table rule on the
// first line, and the model rules (model code in the image, or a first line of its own layout).
#include "image/identify.h"

#include <array>
#include <cstdio>
#include <memory>
#include <optional>

#include "image/hex_text.h"
#include "image/readers.h"
#include "image/utf8_path.h"

namespace zq {
namespace {

constexpr std::string_view kNotFoundInImage = " - не найден индентификатор прошивки";
constexpr std::string_view kNotFoundInLine = "не найден идентификатор прошивки";
constexpr std::string_view kIncorrectFile = "некорректный файл";
constexpr std::string_view kOtherDevice = " прошивка от другого устройства";
// The version digits of the first line hold a character that is not a hexadecimal digit.
constexpr std::string_view kBadVersionCharacter = "недопустимый символ (строка 1)";

using VE = VersionEncoding;

constexpr std::array<SignatureEntry, 21> kSignatures{{
    {"KARDO1-16/3", "405D16035A51", 26, 5, 1, 1, 11, VE::Bytes},
    {"KARDO1-16/6", "405D16065A51", 26, 5, 2, 2, 12, VE::Bytes},
    {"KARDO1-24/0 (V2)", "405D24005A51", 26, 5, 5, 5, 9, VE::Bytes},
    {"KARDO1-0/22", "405D00225A51", 26, 5, 6, 6, 10, VE::Bytes},
    {"ORVEL-2(V2)", "2050E12F5A51", 34, 5, 26, 11, 0, VE::Bytes},
    {"ORVEL-2(V2)2-Eth.", "2050E20C5A51", 26, 5, 27, 12, 2, VE::Bytes},
    {"ORVEL-2-КП", "2050EBC05A51", 34, 5, 28, -1, 1, VE::Bytes},
    {"VOSK Модуль ТУ/ТС", "4B50494F", 22, 5, -1, -1, 5, VE::Bytes},
    {"KARDO-2", "E205E2015A51", 26, 5, 9, -1, -1, VE::Bytes},
    {"KARDO-1-1W", "F205E101", 22, 5, 8, -1, 7, VE::Bytes},
    {"LOMAR-2 PINDO", "32F4E2BC", 22, 5, 10, 8, -1, VE::Number},
    {"KARDO-3", "F427E300", 22, 5, -1, 7, 8, VE::Number},
    {"LOMAR-3М", "32F4EC3F", 22, 5, 12, 9, -1, VE::Number},
    {"LOMAR-3М (V2)", "32F4E32B", 22, 5, 13, 10, -1, VE::Number},
    {"LOMAR-3М-G", "32F2EC32", 22, 5, -1, -1, 6, VE::Number},
    {"TIBOR-3.1", "E205EC315A51", 26, 5, 19, -1, -1, VE::Number},
    {"ULNA-3.0 (Digital)", "E207E30D5A51", 26, 5, -1, 13, -1, VE::Number},
    {"ULNA-3.0 (Analog)", "E207E31A5A51", 26, 5, -1, 14, -1, VE::Number},
    {"ULNA-3.1 (Analog)", "E427E31A5A51", 26, 5, -1, 15, -1, VE::Number},
    {"RAVI-A", "EA0100015A51", 26, 5, -1, 16, 13, VE::Number},
    {"BRIX", "32F4BC06", 22, 5, 32, -1, -1, VE::Number},
}};

// ---- rules on a model code inside the image --------------------------------------------------

struct CodeMatch {
  std::uint32_t code;
  int device;             // DeviceIndex that must be selected, -1 for any
  std::string_view text;  // empty: light red without a text
};

struct CodeRule {
  std::size_t sizeKiB;
  std::uint32_t codeAt;
  std::uint32_t versionAt;
  VersionEncoding encoding;
  std::span<const CodeMatch> matches;
};

constexpr std::array<CodeMatch, 5> kCode2400Matches{{
    {0x69110011, 0, "   - KARDO-1-12/6 ver. "},
    {0x87380318, 3, "   - KARDO-1-18/3 ver. "},
    {0x69112400, 4, "   - KARDO-1-24/0 ver. "},
    {0xF1030300, 7, "   - KARDO-1-0/3 ver. "},
    {0x64206113, 23, "   - ORVEL-2 Ethernet ver. "},
}};
constexpr std::array<CodeMatch, 5> kTibor1Matches{{
    {0x36181111, -1, "   - TIBOR-1 ver. "},
    // HALDA indicator codes.
    {0x36171111, -1, ""},
    {0x36171112, -1, ""},
    {0x36171113, -1, ""},
    {0x36171114, -1, ""},
}};
constexpr std::array<CodeMatch, 1> kTibor2Matches{{
    {0xCC111433, -1, "   - TIBOR-2-AR ver. "},
}};
constexpr std::array<CodeMatch, 4> kTibor3Matches{{
    {0x32105002, 17, "   - TIBOR-3(Q24) ver. "},
    {0x32105004, 18, "   - TIBOR-3(W228) ver. "},
    // The other TIBOR-3 variant selected.
    {0x32105002, -1, ""},
    {0x32105004, -1, ""},
}};

constexpr CodeRule kCode2400{256, 0x2400, 0x2404, VE::Bytes, kCode2400Matches};
constexpr CodeRule kTibor1{32, 0x1400, 0x1404, VE::Number, kTibor1Matches};
constexpr CodeRule kTibor2{32, 0x2000, 0x2004, VE::Bytes, kTibor2Matches};
constexpr CodeRule kTibor3{256, 0x1400, 0x1404, VE::Number, kTibor3Matches};

// ---- rules on a first line of their own layout -----------------------------------------------

struct LineVariant {
  std::string_view identifier;
  std::string_view key;   // the variant characters, "*" for any
  std::string_view text;  // appended between the rule's head and tail
};

struct LineRule {
  ReaderKind reader;
  std::size_t sizeKiB;
  std::size_t lineLength;
  std::size_t idPosition;  // from 1
  std::size_t idLength;
  std::size_t variantPosition;  // from 1; 0 = no variant characters
  std::size_t variantLength;
  std::span<const LineVariant> variants;
  std::string_view head;
  std::string_view tail;
  std::size_t versionPosition;  // from 1
  VersionEncoding encoding;
  bool pictureNote;  // HALDA-5: the picture part is noted after the version
};

constexpr std::array<LineVariant, 9> kHaldaVariants{{
    {"E243111", "1", "  - HALDA-1 ver."},
    {"E243111", "2", "  - HALDA-2 ver."},
    {"E243111", "3", "  - HALDA-3 ver."},
    {"E243111", "4", "  - HALDA-4 ver."},
    {"E243111", "*", "  - HALDA ver."},
    {"3617111", "4", "  - HALDA-1 ver."},
    {"3617111", "3", "  - HALDA-2 ver."},
    {"3617111", "2", "  - HALDA-3 ver."},
    {"3617111", "*", "  - HALDA ver."},
}};
constexpr std::array<LineVariant, 1> kHalda5Variants{{{"325122565A51", "*", ""}}};
constexpr std::array<LineVariant, 3> kDarvVariants{{
    {"321031205A51", "0001", "PQ"},
    {"321031205A51", "0002", "P"},
    {"321031205A51", "0003", "Q"},
}};
constexpr std::array<LineVariant, 2> kFelkVariants{{
    {"F3440003", "*", " 3-element "},
    {"F3440002", "*", " 2-element"},
}};
constexpr std::array<LineVariant, 4> kCpuVariants{{
    {"E233", "2203", " 3-el. 220v"},
    {"E233", "2202", " 2-el. 220v"},
    {"E233", "0123", " 3-el. 12v"},
    {"E233", "0122", " 2-el. 12v"},
}};
constexpr std::array<LineVariant, 1> kOrvelBoardVariants{{{"E2F2052E5A51", "*", ""}}};
constexpr std::array<LineVariant, 1> kFelkBoardVariants{{{"642061135A51", "*", ""}}};

constexpr LineRule kHalda{ReaderKind::General, 128, 22, 5, 7, 12, 1, kHaldaVariants, "", " ",
                          13, VE::Bytes, false};
constexpr LineRule kHalda5{ReaderKind::Halda5, 512, 29, 10, 12, 0, 0, kHalda5Variants,
                           "  - HALDA-5 ver. ", "", 22, VE::ThreeBytes, true};
constexpr LineRule kDarv{ReaderKind::General, 64, 30, 5, 12, 17, 4, kDarvVariants,
                         "  - DARV120 ", " ver. ", 21, VE::Bytes, false};
constexpr LineRule kFelk{ReaderKind::Felk120, 342, 27, 10, 8, 0, 0, kFelkVariants,
                         "  - FELK120 ", " ver. ", 18, VE::Bytes, false};
constexpr LineRule kCpuBoard{ReaderKind::CpuBoard, 342, 27, 10, 4, 14, 4, kCpuVariants,
                             "  - ORVEL-2 ", " ver. ", 18, VE::Bytes, false};
constexpr LineRule kOrvelBoard{ReaderKind::Srecord, 512, 26, 5, 12, 0, 0, kOrvelBoardVariants,
                               "  - ORVEL-2 (V1) 2-Ethernet ", " ver. ", 17, VE::BoardNumber,
                               false};
constexpr LineRule kFelkBoard{ReaderKind::Srecord, 512, 26, 5, 12, 0, 0, kFelkBoardVariants,
                              "  - FELK120 Ethernet ", " ver. ", 17, VE::BoardNumber, false};

// ---- dispatch --------------------------------------------------------------------------------

enum class RuleKind { Table, Code, Line, Lomar3, Qor };

struct Route {
  RuleKind kind;
  const CodeRule* code = nullptr;
  const LineRule* line = nullptr;
};

constexpr Route kTable{RuleKind::Table};
constexpr Route kByCode2400{RuleKind::Code, &kCode2400};

// The rule of every serial DeviceIndex.
constexpr std::array<Route, kSerialDeviceCount> kSerialRoutes{{
    kByCode2400,                              // 0 KARDO-1-12/6
    kTable,                                   // 1
    kTable,                                   // 2
    kByCode2400,                              // 3 KARDO-1-18/3
    kByCode2400,                              // 4 KARDO-1-24/0
    kTable,                                   // 5
    kTable,                                   // 6
    kByCode2400,                              // 7 KARDO-1-0/3(4/3)
    kTable,                                   // 8
    kTable,                                   // 9
    kTable,                                   // 10
    {RuleKind::Lomar3},                       // 11 LOMAR-3
    kTable,                                   // 12
    kTable,                                   // 13
    {RuleKind::Qor},                          // 14 LOMAR-3 QOR
    {RuleKind::Code, &kTibor1},               // 15 TIBOR-1
    {RuleKind::Code, &kTibor2},               // 16 TIBOR-2-AR
    {RuleKind::Code, &kTibor3},               // 17 TIBOR-3(Q24)
    {RuleKind::Code, &kTibor3},               // 18 TIBOR-3(W228)
    kTable,                                   // 19
    {RuleKind::Line, nullptr, &kHalda},       // 20 HALDA 144x144
    {RuleKind::Line, nullptr, &kHalda},       // 21 HALDA 120x120
    {RuleKind::Line, nullptr, &kHalda5},      // 22 HALDA-5
    kByCode2400,                              // 23 ORVEL-2 (V1) Ethernet
    {RuleKind::Line, nullptr, &kOrvelBoard},  // 24 ORVEL-2 (V1) 2-Ethernet
    {RuleKind::Line, nullptr, &kCpuBoard},    // 25 ORVEL-2 (V1) CPU
    kTable,                                   // 26
    kTable,                                   // 27
    kTable,                                   // 28
    {RuleKind::Line, nullptr, &kDarv},        // 29 DARV120
    {RuleKind::Line, nullptr, &kFelk},        // 30 FELK120
    {RuleKind::Line, nullptr, &kFelkBoard},   // 31 FELK120 Ethernet
    kTable,                                   // 32
}};

std::uint32_t wordAt(const FirmwareImage& image, std::size_t offset) {
  if (offset + 4 > image.size()) return 0xFFFFFFFF;
  return static_cast<std::uint32_t>(image[offset]) |
         static_cast<std::uint32_t>(image[offset + 1]) << 8 |
         static_cast<std::uint32_t>(image[offset + 2]) << 16 |
         static_cast<std::uint32_t>(image[offset + 3]) << 24;
}

class Identification {
 public:
  Identification(const IdentifyRequest& request, FirmwareField& field, SectorMap& map,
                 Report& report, int usbKind)
      : request_(request), field_(field), map_(map), report_(report), usbKind_(usbKind) {}

  void run(const Route& route) {
    switch (route.kind) {
      case RuleKind::Table:
        tableRule();
        break;
      case RuleKind::Code:
        codeRule(*route.code);
        break;
      case RuleKind::Line:
        lineRule(*route.line);
        break;
      case RuleKind::Lomar3:
        lomar3Rule();
        break;
      case RuleKind::Qor:
        qorRule();
        break;
    }
  }

 private:
  void white(std::string_view text) {
    field_.text.append(text);
    field_.colour = kFieldWhite;
  }
  void red(std::string_view text) {
    field_.text.append(text);
    field_.colour = kFieldLightRed;
  }
  // Outcomes that the rules report only when a file name stands in the field.
  void redIfNamed(std::string_view separator, std::string_view text) {
    if (field_.text.empty()) return;
    field_.text.append(separator);
    red(text);
  }
  void readerFailed(std::string_view separator) { redIfNamed(separator, report_.lastError()); }

  std::unique_ptr<FirmwareImage> read(ReaderKind kind, std::size_t sizeKiB, bool* picture) {
    ReaderCall call;
    call.kind = kind;
    call.sizeKiB = sizeKiB;
    call.target = ReaderTarget{request_.connection, request_.device, usbKind_};
    call.usbKind = usbKind_;
    call.picture = picture;
    return readFirmwareFile(request_.firmwarePath, call, map_, report_);
  }

  // Line 1 of the file, or nothing when the file has fewer than two lines.
  std::optional<std::string> firstLineOfTwo() {
    const std::optional<std::string> text = hex::loadFile(request_.firmwarePath);
    if (!text || hex::countLines(*text) < 2) return std::nullopt;
    return std::string(hex::firstLine(*text));
  }

  // `count` bytes from the hex digits of `line` at `position` (from 1).
  static bool bytesAt(const std::string& line, std::size_t position, std::size_t count,
                      std::uint8_t* out) {
    if (position == 0 || position - 1 + 2 * count > line.size()) return false;
    for (std::size_t i = 0; i < count; ++i) {
      const int b = hex::byteAt(line.data() + position - 1 + 2 * i);
      if (b < 0) return false;
      out[i] = static_cast<std::uint8_t>(b);
    }
    return true;
  }

  void tableRule() {
    if (!read(ReaderKind::General, 2048, nullptr)) return readerFailed(" - ");
    const std::optional<std::string> line = firstLineOfTwo();
    if (!line) return redIfNamed(" ", kIncorrectFile);
    const SignatureEntry* match = nullptr;
    for (const SignatureEntry& e : kSignatures) {
      if (line->size() == e.lineLength &&
          std::string_view(*line).substr(e.position - 1, e.identifier.size()) == e.identifier) {
        match = &e;
        break;
      }
    }
    if (!match) return redIfNamed(" ", kNotFoundInLine);
    int wanted = -1;
    int selected = request_.device;
    switch (request_.connection) {
      case ConnectionType::Serial:
        wanted = match->serial;
        break;
      case ConnectionType::Ethernet:
        wanted = match->ethernet;
        break;
      case ConnectionType::Usb:
        wanted = match->usbKind;
        selected = usbKind_;
        break;
    }
    if (wanted < 0 || wanted != selected) return red(kOtherDevice);
    std::uint8_t b[4];
    if (!bytesAt(*line, match->position + match->identifier.size(), 4, b))
      return redIfNamed(" ", kBadVersionCharacter);
    std::string text = "  - ";
    text.append(match->name);
    text.append(" ver.");
    text.append(versionText(match->encoding, b));
    white(text);
  }

  void codeRule(const CodeRule& rule) {
    const std::unique_ptr<FirmwareImage> image = read(ReaderKind::General, rule.sizeKiB, nullptr);
    if (!image) return readerFailed(" - ");
    const std::uint32_t code = wordAt(*image, rule.codeAt);
    for (const CodeMatch& m : rule.matches) {
      if (m.code != code || (m.device >= 0 && m.device != request_.device)) continue;
      if (m.text.empty()) return red("");
      std::uint8_t b[4];
      const std::uint32_t v = wordAt(*image, rule.versionAt);
      for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
      std::string text(m.text);
      text.append(versionText(rule.encoding, b));
      return white(text);
    }
    red(kNotFoundInImage);
  }

  void lineRule(const LineRule& rule) {
    bool picture = false;
    if (!read(rule.reader, rule.sizeKiB, &picture)) return readerFailed(" ");
    const std::optional<std::string> line = firstLineOfTwo();
    if (!line) return redIfNamed(" ", kIncorrectFile);
    const LineVariant* match = nullptr;
    if (line->size() == rule.lineLength) {
      const std::string_view l(*line);
      const std::string_view id = l.substr(rule.idPosition - 1, rule.idLength);
      const std::string_view key =
          rule.variantLength ? l.substr(rule.variantPosition - 1, rule.variantLength) : "";
      for (const LineVariant& v : rule.variants) {
        if (v.identifier == id && (v.key == "*" || v.key == key)) {
          match = &v;
          break;
        }
      }
    }
    if (!match) return redIfNamed(" ", kNotFoundInLine);
    const std::size_t count = rule.encoding == VE::ThreeBytes ? 3 : 4;
    std::uint8_t b[4] = {0, 0, 0, 0};
    if (!bytesAt(*line, rule.versionPosition, count, b))
      return redIfNamed(" ", kBadVersionCharacter);
    std::string text(rule.head);
    text.append(match->text);
    text.append(rule.tail);
    text.append(versionText(rule.encoding, b));
    if (rule.pictureNote && picture) text.append("   - HALDA-5 picture");
    white(text);
  }

  void lomar3Rule() {
    const std::unique_ptr<FirmwareImage> image = read(ReaderKind::General, 128, nullptr);
    if (!image) return readerFailed(" - ");
    const std::uint32_t code = wordAt(*image, 2);
    if (code == 0x03F90543) {
      char variant[8];
      std::snprintf(variant, sizeof variant, "%03X", (wordAt(*image, 6) >> 4) & 0xFFF);
      const std::uint32_t v = wordAt(*image, 10);
      const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                 static_cast<std::uint8_t>(v >> 16),
                                 static_cast<std::uint8_t>(v >> 24)};
      std::string text = "   - LOMAR 3.";
      text.append(variant);
      text.append(" ver. ");
      text.append(versionText(VE::Number, b));
      return white(text);
    }
    if (code == 0xE0F90543) {
      field_.text.append("   - LOMAR 3 тестовая прошивка");
      return;
    }
    red(kNotFoundInImage);
  }

  void qorRule() {
    const std::unique_ptr<FirmwareImage> image = read(ReaderKind::General, 128, nullptr);
    if (!image) return readerFailed(" - ");
    const FirmwareImage& im = *image;
    if (im[11] != 0x07 || im[12] != 0x11) return red(kNotFoundInImage);
    if (im[13] == 0x07 && im[14] == 0x11) {
      const std::uint8_t b[4] = {im[15], im[16], im[17], im[18]};
      return white("   - update bootloader to ver." + versionText(VE::Bytes, b));
    }
    const std::uint8_t b[3] = {im[8], im[9], im[10]};
    white("   - QOR ver." + versionText(VE::ThreeBytes, b));
  }

  const IdentifyRequest& request_;
  FirmwareField& field_;
  SectorMap& map_;
  Report& report_;
  int usbKind_;
};

}  // namespace

std::string versionText(VersionEncoding encoding, const std::uint8_t* b) {
  char buf[48];
  switch (encoding) {
    case VE::Bytes:
      std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
      break;
    case VE::ThreeBytes:
      std::snprintf(buf, sizeof buf, "%u.%u.%u", b[0], b[1], b[2]);
      break;
    case VE::Number:
    case VE::BoardNumber: {
      const std::uint32_t v = static_cast<std::uint32_t>(b[0]) |
                              static_cast<std::uint32_t>(b[1]) << 8 |
                              static_cast<std::uint32_t>(b[2]) << 16 |
                              static_cast<std::uint32_t>(b[3]) << 24;
      if (encoding == VE::Number) {
        std::snprintf(buf, sizeof buf, "%u.%02u.%03u", (v / 100000) % 100, (v / 1000) % 100,
                      v % 1000);
      } else {
        std::snprintf(buf, sizeof buf, "%u.%u.%u", (v % 100000000) / 1000000, (v % 100000) / 1000,
                      v % 1000);
      }
      break;
    }
  }
  return buf;
}

std::span<const SignatureEntry> signatureTable() { return kSignatures; }

IdentifyOutcome identifyFirmware(const IdentifyRequest& request, FirmwareField& field,
                                 SectorMap& map, Report& report) {
  IdentifyOutcome outcome;
  field.text = utf8Text(request.firmwarePath.filename());
  switch (request.connection) {
    case ConnectionType::Ethernet: {
      Identification id(request, field, map, report, -1);
      const int d = request.device;
      id.run(d == 0 || d == 3 || d == 4 ? kByCode2400 : kTable);
      break;
    }
    case ConnectionType::Usb: {
      const int d = request.device;
      if (d < 0 || static_cast<std::size_t>(d) >= request.usbKinds.size()) {
        // No device attached (or none at that position): nothing to compare the file with.
        field.colour = kFieldWhite;
        break;
      }
      outcome.selectedUsbEntry = d;
      const int kind = request.usbKinds[static_cast<std::size_t>(d)];
      Identification id(request, field, map, report, kind);
      if (kind == 3 || kind == 4) {
        id.run(Route{RuleKind::Line, nullptr, &kFelkBoard});
      } else {
        id.run(kTable);
      }
      break;
    }
    case ConnectionType::Serial: {
      const int d = request.device;
      if (d < 0 || d >= kSerialDeviceCount) {
        outcome.resetDeviceSelection = true;
        break;
      }
      Identification id(request, field, map, report, -1);
      id.run(kSerialRoutes[static_cast<std::size_t>(d)]);
      break;
    }
  }
  return outcome;
}

}  // namespace zq
