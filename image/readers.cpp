// The six firmware-file readers: one skeleton (file checks, line loop, progress text, messages
// with line numbers), two record syntaxes and a window rule per reader.
#include "image/readers.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "image/hex_text.h"

namespace zq {
namespace {

// ---- messages -------------------------------------------------------------------------------

constexpr std::string_view kFileMissing = "файл не существует";
constexpr std::string_view kFileUnreadable = "не удалось прочитать файл";
// A path that exists but names no regular file (a symbolic link is judged by its target).
constexpr std::string_view kIsDirectory = "это папка, а не файл";
constexpr std::string_view kIsPipe = "это не обычный файл (канал)";
constexpr std::string_view kIsDevice = "это не обычный файл (устройство)";
constexpr std::string_view kIsSocket = "это не обычный файл (сокет)";
constexpr std::string_view kNotRegular = "это не обычный файл";
constexpr std::string_view kBadFormat = "неправильный формат файла";
constexpr std::string_view kProtectedArea = "данные в защищенной области";
constexpr std::string_view kFlashExceeded = "превышен размер flash";
constexpr std::string_view kTcpBootExceeded = "превышен размер tcp bootloader";
constexpr std::string_view kDamaged = "файл поврежден!";

std::string withLine(std::string_view head, std::size_t line, std::string_view tail) {
  std::string s;
  s.reserve(head.size() + tail.size() + 20);
  s.append(head);
  s.append(std::to_string(line));
  s.append(tail);
  return s;
}

std::string incorrectLine(std::size_t n) { return withLine("некорректная строка (", n, ")"); }
std::string offsetTooLarge(std::size_t n) {
  return withLine("смещение превышает допустимое (строка ", n, ")");
}
std::string protectedLine(std::size_t n) {
  return withLine("данные в защищенной области (строка ", n, ")");
}
std::string bootFlash(std::size_t n) { return withLine("данные в boot flash, строка (", n, ")"); }
// A field the reader converts holds a character that is not a hexadecimal digit.
std::string badCharacter(std::size_t n) { return withLine("недопустимый символ (строка ", n, ")"); }
// The record's own checksum does not match its bytes: the file was changed or damaged.
std::string badRecordChecksum(std::size_t n) {
  return withLine("неверная контрольная сумма (строка ", n, ")");
}

// ---- reader table ---------------------------------------------------------------------------

enum class Syntax { Srecord, IntelHex };

struct ReaderRow {
  ReaderKind kind;
  Syntax syntax;
  bool clearsWholeMap;     // else flags 0..511 only
  bool clearsStatusOnFail;  // a refused line or end check also clears statusText
  bool clearsStatusAtEnd;   // end step: statusText = ""
};

constexpr std::array<ReaderRow, 6> kReaders{{
    {ReaderKind::General, Syntax::Srecord, true, true, true},
    {ReaderKind::Srecord, Syntax::Srecord, false, true, false},
    {ReaderKind::Halda5, Syntax::IntelHex, false, false, false},
    {ReaderKind::Felk120, Syntax::IntelHex, false, false, false},
    {ReaderKind::CpuBoard, Syntax::IntelHex, false, false, true},
    {ReaderKind::Fram, Syntax::IntelHex, false, false, true},
}};

const ReaderRow& readerRow(ReaderKind kind) {
  for (const ReaderRow& r : kReaders)
    if (r.kind == kind) return r;
  return kReaders[0];
}

bool extensionAccepted(Syntax syntax, const std::string& ext) {
  if (syntax == Syntax::Srecord) return ext == ".mhx" || ext == ".qor";
  return ext == ".hex";
}

// ---- protected areas of the general reader --------------------------------------------------

constexpr std::int64_t kMin = INT32_MIN;
constexpr std::int64_t kMax = INT32_MAX;

struct Span {
  std::int64_t lo;  // inclusive
  std::int64_t hi;  // inclusive
  bool holds(std::int64_t a) const { return lo <= a && a <= hi; }
};

// Ethernet and USB entries whose refusals are a plain list of address spans.
struct LinkArea {
  ConnectionType connection;
  std::array<int, 3> devices;  // Ethernet index or UsbKind, -1 = unused
  std::array<Span, 2> refused;  // {0, -1} = unused
};

constexpr Span kNone{0, -1};

constexpr std::array<LinkArea, 7> kLinkAreas{{
    {ConnectionType::Ethernet, {8, 9, -1}, {Span{kMin, 0x1FFFF}, kNone}},
    {ConnectionType::Ethernet, {10, -1, -1}, {Span{kMin, 0xFFFF}, Span{0x60000, kMax}}},
    {ConnectionType::Ethernet, {12, -1, -1}, {Span{kMin, 0xFFFF}, Span{0x100000, 0x10FFFF}}},
    {ConnectionType::Ethernet, {13, 14, 15}, {Span{kMin, 0xFFFF}, kNone}},
    {ConnectionType::Usb, {2, -1, -1}, {Span{kMin, 0xFFFF}, Span{0x100000, 0x10FFFF}}},
    {ConnectionType::Usb, {6, -1, -1}, {Span{kMin, 0x1FFFF}, kNone}},
    // Entries that store everything: Ethernet 1, 2, 5, 6, 7, 16 and the USB kinds not listed.
    {ConnectionType::Ethernet, {-1, -1, -1}, {kNone, kNone}},
}};

constexpr std::uint64_t profiles(std::initializer_list<int> list) {
  std::uint64_t bits = 0;
  for (int p : list) bits |= std::uint64_t{1} << p;
  return bits;
}
constexpr std::uint64_t kAllProfiles = ~std::uint64_t{0};

enum class AreaOp { Translate, Skip, RefuseWithLine, Refuse };

// The address rules of the serial-list profiles, applied in this order.
struct AreaRule {
  std::uint64_t profiles;
  AreaOp op;
  Span span;
  std::int32_t subtract = 0;  // Translate
};

constexpr std::array<AreaRule, 11> kAreaRules{{
    {kAllProfiles, AreaOp::Translate, {0xFE0000, 0xFFFFFF}, 0xFE0000},
    {kAllProfiles, AreaOp::Skip, {0xFC0000, 0xFDFFFF}},
    {profiles({7, 17, 18, 20, 21, 29}), AreaOp::Translate, {0x8000000, 0x8040000}, 0x8000000},
    {profiles({5, 9, 10, 12, 26, 28}), AreaOp::Translate, {0x8000000, 0x8100000}, 0x8000000},
    {profiles({5, 9, 10, 12, 26, 28}), AreaOp::RefuseWithLine, {kMin, 0xFFFF}},
    {profiles({19}), AreaOp::Translate, {0x8000000, 0x8100000}, 0x8000000},
    {profiles({19}), AreaOp::Refuse, {kMin, 0x3FFF}},
    {profiles({23, 31}), AreaOp::Skip, {0x3F800, 0x3FFFF}},
    {profiles({16}), AreaOp::Refuse, {kMin, 0x1BFF}},
    {profiles({12}), AreaOp::Refuse, {kMin, 0x1FFFF}},
    {profiles({13}), AreaOp::Refuse, {0x60000, kMax}},
}};

// The protection profile of the selected entry, or the entry's own span list.
int protectionProfile(const ReaderTarget& target, const LinkArea** area) {
  *area = nullptr;
  switch (target.connection) {
    case ConnectionType::Serial:
      return target.device;
    case ConnectionType::Ethernet:
      if (target.device == 0 || target.device == 3 || target.device == 4) return target.device;
      if (target.device == 11) return 26;
      break;
    case ConnectionType::Usb:
      if (target.usbKind == 0 || target.usbKind == 1 || target.usbKind == 5) return 26;
      break;
  }
  const int key = target.connection == ConnectionType::Usb ? target.usbKind : target.device;
  for (const LinkArea& a : kLinkAreas) {
    if (a.connection != target.connection) continue;
    for (int d : a.devices)
      if (d == key && d >= 0) *area = &a;
  }
  if (*area == nullptr) *area = &kLinkAreas.back();
  return -1;
}

// The rules of one selected entry, gathered once per read.
class AreaRules {
 public:
  explicit AreaRules(const ReaderTarget& target) {
    const int profile = protectionProfile(target, &area_);
    if (area_ != nullptr || profile < 0 || profile >= 64) return;
    const std::uint64_t bit = std::uint64_t{1} << profile;
    for (const AreaRule& rule : kAreaRules)
      if (rule.profiles & bit) rules_[count_++] = &rule;
  }

  AreaDecision check(std::int32_t& address, std::size_t line, Report& report) const {
    if (area_ != nullptr) {
      for (const Span& s : area_->refused) {
        if (s.holds(address)) {
          report.setLastError(std::string(kProtectedArea));
          return AreaDecision::Refuse;
        }
      }
      return AreaDecision::Store;
    }
    for (std::size_t i = 0; i < count_; ++i) {
      const AreaRule& rule = *rules_[i];
      if (!rule.span.holds(address)) continue;
      switch (rule.op) {
        case AreaOp::Translate:
          address -= rule.subtract;
          break;
        case AreaOp::Skip:
          return AreaDecision::Skip;
        case AreaOp::RefuseWithLine:
          report.setLastError(protectedLine(line));
          return AreaDecision::Refuse;
        case AreaOp::Refuse:
          report.setLastError(std::string(kProtectedArea));
          return AreaDecision::Refuse;
      }
    }
    return AreaDecision::Store;
  }

 private:
  const LinkArea* area_ = nullptr;
  std::array<const AreaRule*, kAreaRules.size()> rules_{};
  std::size_t count_ = 0;
};

// ---- end patches of the general reader ------------------------------------------------------

struct EndPatch {
  int device;
  std::uint32_t modelCode;
  std::uint32_t appMarkerAt;
  bool appMustBeErased;
  std::uint32_t bootWhenSector;  // the bootloader marker is written when this sector is used
  std::uint32_t bootMarkerAt;
  bool bootMustBeErased;
};

constexpr std::uint32_t kModelCodeOffset = 0x2400;
constexpr std::uint32_t kAppMarker = 0x12345678;
constexpr std::uint32_t kBootMarker = 0x87654321;

constexpr std::array<EndPatch, 4> kEndPatches{{
    {0, 0x69110011, 0x3BFFC, true, 240, 0x3EFFC, false},
    {3, 0x87380318, 0x1BFFC, true, 112, 0x1EFFC, true},
    {4, 0x69112400, 0x3BFFC, true, 240, 0x3EFFC, false},
    {23, 0x64206113, 0x3BFFC, false, 240, 0x3F4FC, false},
}};

std::uint32_t wordAt(const FirmwareImage& image, std::size_t offset) {
  return static_cast<std::uint32_t>(image[offset]) |
         static_cast<std::uint32_t>(image[offset + 1]) << 8 |
         static_cast<std::uint32_t>(image[offset + 2]) << 16 |
         static_cast<std::uint32_t>(image[offset + 3]) << 24;
}

void putWord(FirmwareImage& image, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) image[offset + static_cast<std::size_t>(i)] =
      static_cast<std::uint8_t>(value >> (8 * i));
}

// ---- the line loop --------------------------------------------------------------------------

// "Parse hex... N/M". The window samples the status text every 10 ms, so the text is renewed
// once per block of lines, on the last line, and on the line where the read stops.
class Progress {
 public:
  Progress(Report& report, std::size_t total) : report_(report), total_(total) {}
  void line(std::size_t n) {
    if ((n & (kBlock - 1)) == 1 || n == total_) show(n);
  }
  void show(std::size_t n) {
    char buf[64];
    const int len = std::snprintf(buf, sizeof buf, "Parse hex... %zu/%zu", n, total_);
    report_.setStatusText(std::string(buf, static_cast<std::size_t>(len)));
  }

 private:
  static constexpr std::size_t kBlock = 1024;
  Report& report_;
  std::size_t total_;
};

enum class Step { Next, Fail, Stop };

class Parser {
 public:
  Parser(const ReaderCall& call, const ReaderRow& row, SectorMap& map, Report& report,
         FirmwareImage& image)
      : call_(call), row_(row), map_(map), report_(report), image_(image),
        limit_(image.size()), areas_(call.target) {}

  Step line(std::string_view text, std::size_t n) {
    return row_.syntax == Syntax::Srecord ? srecordLine(text, n) : intelLine(text, n);
  }

  bool endSteps() {
    if (call_.kind == ReaderKind::General) {
      if (!endPatches()) return false;
      report_.setStatusText("");
      if (checksumSeen_ && imageChecksum() != checksum_) return fail(kDamaged);
    }
    if (row_.clearsStatusAtEnd) report_.setStatusText("");
    return true;
  }

 private:
  bool fail(std::string_view text) {
    report_.setLastError(std::string(text));
    return false;
  }
  Step failLine(std::string text) {
    report_.setLastError(std::move(text));
    return Step::Fail;
  }

  void markRange(std::size_t offset, std::size_t count) {
    if (count == 0) return;
    for (std::size_t s = offset / kSectorSize; s <= (offset + count - 1) / kSectorSize; ++s)
      map_.mark(s);
  }

  // Converts `count` bytes given as hex digits at `digits` into record_ from `at` on and adds
  // them to `sum`; false if a digit is not hexadecimal.
  bool decode(const char* digits, std::size_t at, std::size_t count, unsigned& sum) {
    for (std::size_t i = 0; i < count; ++i) {
      const int b = hex::byteAt(digits + 2 * i);
      if (b < 0) return false;
      record_[at + i] = static_cast<std::uint8_t>(b);
      sum += static_cast<unsigned>(b);
    }
    return true;
  }

  // Stores `count` decoded bytes of record_ from `at` on at image offset `offset`.
  Step store(std::size_t at, std::size_t offset, std::size_t count) {
    if (count == 0) return Step::Next;
    std::memcpy(image_.data() + offset, record_.data() + at, count);
    markRange(offset, count);
    return Step::Next;
  }

  Step srecordLine(std::string_view text, std::size_t n) {
    if (text.size() < 2 || text[0] != 'S') return Step::Next;
    const char* p = text.data();
    const bool general = call_.kind == ReaderKind::General;
    std::size_t addressBytes = 0;
    if (p[1] == '2') {
      addressBytes = 3;
    } else if (p[1] == '3') {
      addressBytes = 4;
    } else {
      if (p[1] == '0' && general && text.size() == 22 && p[2] == '0' && p[3] == '8')
        return checksumRecord(p, n);
      return Step::Next;
    }
    if (text.size() < 4) return failLine(incorrectLine(n));
    const int count = hex::byteAt(p + 2);
    if (count < 0) return failLine(badCharacter(n));
    const std::size_t c = static_cast<std::size_t>(count);
    // A count too small for the address and the checksum byte is as wrong as a bad length.
    if (text.size() != 2 * c + 4 || c < addressBytes + 1) return failLine(incorrectLine(n));
    // The whole record (count, address, data, checksum) is converted and its checksum tested
    // before its address is used: the ones' complement of the byte sum, so that all bytes
    // together sum to 0xFF.
    unsigned sum = 0;
    if (!decode(p + 2, 0, c + 1, sum)) return failLine(badCharacter(n));
    if ((sum & 0xFF) != 0xFF) return failLine(badRecordChecksum(n));
    std::uint32_t raw = 0;
    for (std::size_t i = 1; i <= addressBytes; ++i) raw = raw << 8 | record_[i];
    std::int32_t address = static_cast<std::int32_t>(raw);
    if (general) {
      switch (areas_.check(address, n, report_)) {
        case AreaDecision::Refuse:
          return Step::Fail;
        case AreaDecision::Skip:
          return Step::Next;
        case AreaDecision::Store:
          break;
      }
    } else if ((call_.usbKind == 0 || call_.usbKind == 1 || call_.usbKind == 5) &&
               address >= 0x8000000 && address <= 0x8100000) {
      address -= 0x8000000;
    }
    const std::size_t dataCount = c - addressBytes - 1;
    // No byte is stored at or past the image end: a record that would put one there is refused
    // as a whole, like one that starts past the end.
    if (address < 0 || static_cast<std::uint64_t>(address) + dataCount > limit_)
      return failLine(offsetTooLarge(n));
    return store(1 + addressBytes, static_cast<std::size_t>(address), dataCount);
  }

  Step checksumRecord(const char* p, std::size_t n) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      const int b = hex::byteAt(p + 4 + 2 * i);
      if (b < 0) return failLine(badCharacter(n));
      value |= static_cast<std::uint64_t>(b) << (8 * i);
    }
    checksum_ = value;
    checksumSeen_ = true;
    return Step::Next;
  }

  Step intelLine(std::string_view text, std::size_t n) {
    if (text.size() <= 10 || text[0] != ':') return Step::Next;
    const char* p = text.data();
    const int count = hex::byteAt(p + 1);
    if (count < 0) return failLine(badCharacter(n));
    const std::uint64_t c = static_cast<std::uint64_t>(count);
    if (text.size() != 2 * c + 11) return failLine(incorrectLine(n));
    unsigned sum = 0;
    if (!decode(p + 1, 0, 4, sum)) return failLine(badCharacter(n));
    const std::uint32_t address16 = static_cast<std::uint32_t>(record_[1]) << 8 | record_[2];
    const int type = record_[3];
    if (type == 0x55 && call_.kind == ReaderKind::Halda5) {
      if (call_.picture) *call_.picture = true;
      return Step::Stop;
    }
    if (type != 0x00 && type != 0x04) return Step::Next;
    // The upper half of the address is in the data; a shorter record has none to give.
    if (type == 0x04 && c < 2) return failLine(incorrectLine(n));
    // Data and extended-address records are converted whole and their checksum tested before
    // they are used: the two's complement of the byte sum, so that all bytes sum to 0.
    if (!decode(p + 9, 4, c + 1, sum)) return failLine(badCharacter(n));
    if ((sum & 0xFF) != 0) return failLine(badRecordChecksum(n));
    if (type == 0x04) {
      upper_ = static_cast<std::uint32_t>(record_[4]) << 8 | record_[5];
      return Step::Next;
    }

    const std::uint64_t a = (static_cast<std::uint64_t>(upper_) << 16) + address16;
    std::uint64_t offset = a;
    switch (call_.kind) {
      case ReaderKind::Halda5:
        if (a >= 0x1FC00000 && a + c < 0x1FC03000) return Step::Next;
        if (!(a >= 0x1D000000 && a + c <= 0x1D000000 + limit_)) return failLine(incorrectLine(n));
        offset = a - 0x1D000000;
        break;
      case ReaderKind::Felk120:
      case ReaderKind::CpuBoard:
        if (a >= 0x1F00000 && a + c < 0x1F03000) return Step::Next;
        if (a + c >= limit_) return failLine(incorrectLine(n));
        // Boot flash 0x400..0x27FF: refused when the record lies inside it or reaches into it.
        if ((a >= 0x400 && a + c < 0x2800) || (c > 0 && a < 0x2800 && a + c > 0x400))
          return failLine(bootFlash(n));
        break;
      default:  // Fram
        if (a >= 0x1F00000 && a + c < 0x1F03000) return Step::Next;
        if (a + c > limit_) return failLine(incorrectLine(n));
        break;
    }
    return store(4, static_cast<std::size_t>(offset), static_cast<std::size_t>(c));
  }

  bool endPatches() {
    if (image_.size() < kModelCodeOffset + 4) return true;
    const std::uint32_t code = wordAt(image_, kModelCodeOffset);
    for (const EndPatch& patch : kEndPatches) {
      if (patch.device != call_.target.device || patch.modelCode != code) continue;
      if (patch.appMarkerAt + 4 > image_.size()) return true;
      map_.mark(patch.appMarkerAt / kSectorSize);
      if (patch.appMustBeErased && wordAt(image_, patch.appMarkerAt) != 0xFFFFFFFF) {
        report_.setStatusText("");
        return fail(kFlashExceeded);
      }
      putWord(image_, patch.appMarkerAt, kAppMarker);
      if (!map_.used(patch.bootWhenSector) || patch.bootMarkerAt + 4 > image_.size()) return true;
      map_.mark(patch.bootMarkerAt / kSectorSize);
      if (patch.bootMustBeErased && wordAt(image_, patch.bootMarkerAt) != 0xFFFFFFFF) {
        report_.setStatusText("");
        return fail(kTcpBootExceeded);
      }
      putWord(image_, patch.bootMarkerAt, kBootMarker);
      return true;
    }
    return true;
  }

  // Sum of byte x 7^k over the bytes of the marked sectors in ascending order (mod 2^64).
  std::uint64_t imageChecksum() const {
    std::uint64_t sum = 0;
    std::uint64_t weight = 1;
    const std::size_t sectors = std::min(kSectorMapSize, image_.size() / kSectorSize);
    for (std::size_t s = 0; s < sectors; ++s) {
      if (!map_.used(s)) continue;
      const std::uint8_t* b = image_.data() + s * kSectorSize;
      for (std::size_t i = 0; i < kSectorSize; ++i) {
        sum += b[i] * weight;
        weight *= 7;
      }
    }
    return sum;
  }

  const ReaderCall& call_;
  const ReaderRow& row_;
  SectorMap& map_;
  Report& report_;
  FirmwareImage& image_;
  const std::size_t limit_;
  const AreaRules areas_;
  std::uint32_t upper_ = 0;
  // The bytes of the record being parsed: count, address (and type), data, checksum.
  std::array<std::uint8_t, 5 + 255> record_{};
  bool checksumSeen_ = false;
  std::uint64_t checksum_ = 0;
};

}  // namespace

// A pipe is never opened here, so that a read cannot wait for a writer.
std::string_view firmwareFileRefusal(const std::filesystem::path& path) {
  if (path.empty()) return kFileMissing;
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  switch (st.type()) {
    case std::filesystem::file_type::regular:
      return {};
    case std::filesystem::file_type::not_found:
      return kFileMissing;  // a symbolic link to nothing as well
    case std::filesystem::file_type::directory:
      return kIsDirectory;
    case std::filesystem::file_type::fifo:
      return kIsPipe;
    case std::filesystem::file_type::block:
    case std::filesystem::file_type::character:
      return kIsDevice;
    case std::filesystem::file_type::socket:
      return kIsSocket;
    case std::filesystem::file_type::none:
      return kFileUnreadable;  // the kind itself could not be learnt (no access, link loop)
    default:
      return kNotRegular;
  }
}

AreaDecision checkProtectedArea(const ReaderTarget& target, std::int32_t& address,
                                std::size_t line, Report& report) {
  return AreaRules(target).check(address, line, report);
}

std::unique_ptr<FirmwareImage> parseFirmwareText(std::string_view text, const ReaderCall& call,
                                                 SectorMap& map, Report& report) {
  const ReaderRow& row = readerRow(call.kind);
  if (call.kind == ReaderKind::Halda5 && call.picture) *call.picture = false;
  if (row.clearsWholeMap) {
    map.clearAll();
  } else {
    // Flags 0..511, and every flag inside a larger image as well: a stale flag there would have
    // the program step write a sector this file does not fill (for a 2-MiB image even one of the
    // protected bootloader sectors). Flags past the image keep their values.
    map.clear(0, std::max<std::size_t>(512, call.sizeKiB));
  }
  const std::size_t total = hex::countLines(text);
  if (total == 0) {
    report.setLastError(std::string(kBadFormat));
    return nullptr;
  }
  auto image = std::make_unique<FirmwareImage>(call.sizeKiB);
  Parser parser(call, row, map, report, *image);
  Progress progress(report, total);
  hex::LineCursor cursor(text);
  std::string_view line;
  for (std::size_t n = 1; cursor.next(line); ++n) {
    progress.line(n);
    const Step step = parser.line(line, n);
    if (step == Step::Next) continue;
    progress.show(n);
    if (step == Step::Stop) return image;
    if (row.clearsStatusOnFail) report.setStatusText("");
    return nullptr;
  }
  if (!parser.endSteps()) return nullptr;
  return image;
}

std::unique_ptr<FirmwareImage> readFirmwareFile(const std::filesystem::path& path,
                                                const ReaderCall& call, SectorMap& map,
                                                Report& report) {
  const ReaderRow& row = readerRow(call.kind);
  if (call.kind == ReaderKind::Halda5 && call.picture) *call.picture = false;
  report.setLastError("");
  const std::string_view refusal = firmwareFileRefusal(path);
  if (!refusal.empty()) {
    report.setLastError(std::string(refusal));
    return nullptr;
  }
  if (!extensionAccepted(row.syntax, hex::fileExtension(path))) {
    report.setLastError(std::string(kBadFormat));
    return nullptr;
  }
  const std::optional<std::string> text = hex::loadFile(path);
  if (!text) {
    report.setLastError(std::string(kFileUnreadable));
    return nullptr;
  }
  return parseFirmwareText(*text, call, map, report);
}

std::unique_ptr<FirmwareImage> readGeneral(const std::filesystem::path& path, std::size_t sizeKiB,
                                           const ReaderTarget& target, SectorMap& map,
                                           Report& report) {
  ReaderCall call;
  call.kind = ReaderKind::General;
  call.sizeKiB = sizeKiB;
  call.target = target;
  return readFirmwareFile(path, call, map, report);
}

std::unique_ptr<FirmwareImage> readSrecord(const std::filesystem::path& path, std::size_t sizeKiB,
                                           int usbKind, SectorMap& map, Report& report) {
  ReaderCall call;
  call.kind = ReaderKind::Srecord;
  call.sizeKiB = sizeKiB;
  call.usbKind = usbKind;
  return readFirmwareFile(path, call, map, report);
}

std::unique_ptr<FirmwareImage> readHalda5(const std::filesystem::path& path, std::size_t sizeKiB,
                                          bool& picture, SectorMap& map, Report& report) {
  ReaderCall call;
  call.kind = ReaderKind::Halda5;
  call.sizeKiB = sizeKiB;
  call.picture = &picture;
  return readFirmwareFile(path, call, map, report);
}

std::unique_ptr<FirmwareImage> readFelk120(const std::filesystem::path& path,
                                           std::size_t sizeKiB, SectorMap& map, Report& report) {
  ReaderCall call;
  call.kind = ReaderKind::Felk120;
  call.sizeKiB = sizeKiB;
  return readFirmwareFile(path, call, map, report);
}

std::unique_ptr<FirmwareImage> readCpuBoard(const std::filesystem::path& path,
                                            std::size_t sizeKiB, SectorMap& map, Report& report) {
  ReaderCall call;
  call.kind = ReaderKind::CpuBoard;
  call.sizeKiB = sizeKiB;
  return readFirmwareFile(path, call, map, report);
}

std::unique_ptr<FirmwareImage> readFram(const std::filesystem::path& path, std::size_t sizeKiB,
                                        SectorMap& map, Report& report) {
  ReaderCall call;
  call.kind = ReaderKind::Fram;
  call.sizeKiB = sizeKiB;
  return readFirmwareFile(path, call, map, report);
}

}  // namespace zq
