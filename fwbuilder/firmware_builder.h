// Synthetic firmware files for tests and the simulator: for a model on a link, a version and
// data ranges, the builder writes a file that the model's reader accepts and that its
// identification rule recognises (identifier in the first line, or the model code inside the
// image), in the format and with the extension the model's reader wants. It also gives the
// image the tool is expected to load from that file, so that a test can compare a device's
// flash with what the file asks for.
//
// The files are generated from scratch; the data bytes are a pseudo-random pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"
#include "image/readers.h"

namespace zq::fwbuilder {

// Bytes [offset, offset + length) of the image (flash offsets, not file addresses).
struct DataRange {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

// Sectors first..last (inclusive) of 1 KiB each.
DataRange sectorRange(std::uint32_t first, std::uint32_t last);

enum class FileFormat { Srecord, IntelHex };

// Which of the readers the model's update procedure uses (General, Srecord, Halda5, Felk120 or
// CpuBoard).
using ReaderKind = ::zq::ReaderKind;

// What a model's firmware file and update look like.
struct ModelLayout {
  ConnectionType connection = ConnectionType::Serial;
  int device = 0;                      // DeviceIndex (serial/Ethernet) or UsbKind (USB)
  FileFormat format = FileFormat::Srecord;
  std::string_view extension;          // ".mhx", ".qor" or ".hex"
  ReaderKind reader = ReaderKind::General;  // reader of the update procedure
  std::size_t imageKiB = 0;            // image size of the update procedure
  // Sectors the update procedure programs (inclusive pairs), protected sectors excluded.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> programSectors;
  // Sectors an automatic update refuses data in (inclusive pairs).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> protectedSectors;
};

// Throws std::invalid_argument for a device that does not exist on the link.
ModelLayout modelLayout(ConnectionType connection, int device);

struct FirmwareSpec {
  ConnectionType connection = ConnectionType::Serial;
  int device = 0;  // DeviceIndex for serial and Ethernet, UsbKind for USB
  // Dotted decimal; read in the model's version encoding: "1.2.3.4" for four bytes, "1.2.3" for
  // three bytes, "1.02.003" (1*100000 + 2*1000 + 3) for the number encoding, "1.2.3"
  // (1*1000000 + 2*1000 + 3) for the board form. Missing parts count as 0. Empty: "1.2.3.4" for
  // four bytes, "1.2.3" for the other encodings.
  std::string version;
  // Data ranges in image offsets; empty means defaultRanges(connection, device).
  std::vector<DataRange> ranges;
  // Adds the S0 checksum record the general reader checks (S-record files only).
  bool checksumRecord = false;
  // Model-specific variant, empty for the first one:
  //   HALDA (serial 20, 21): the character 12 of the first line ("1".."4") and the family,
  //     "E243111" (default) or "3617111", as "3617111:2";
  //   DARV120: "PQ" (default), "P", "Q";  FELK120: "3" (default) or "2" elements;
  //   ORVEL-2 (V1) CPU: "2203" (default), "2202", "0123", "0122";
  //   LOMAR-3: the 12-bit value as three hex digits ("1A2" default), or "test" for the test
  //     firmware code;  LOMAR-3 QOR: "bootloader" for a bootloader update.
  std::string variant;
  std::uint32_t seed = 1;  // changes the data pattern
  // HALDA-5 only: the picture part (type 0x55 record followed by these bytes as data records).
  std::vector<std::uint8_t> pictureData;
  // Record addresses: file address = offset + addressBase (S-record models whose reader maps
  // 0x08000000 down, e.g. 0x08000000 for KARDO-2). 0 writes image offsets.
  std::uint32_t addressBase = 0;
  // Line end of the file: "\r\n" (default), "\n" or "\r".
  std::string lineEnd = "\r\n";
};

// A few sectors at the start of the programmable area, plus the sector of the model code for the
// models identified by a code inside the image.
std::vector<DataRange> defaultRanges(ConnectionType connection, int device);
// Every programmable sector of the model (may be large: up to 2 MiB).
std::vector<DataRange> programmableRanges(ConnectionType connection, int device);
// The first `kib` programmable sectors (for "--size KIB").
std::vector<DataRange> rangesForSize(ConnectionType connection, int device, std::uint32_t kib);

// The file text, and the file written to `path` (replaced). Throw std::invalid_argument for a
// device that does not exist, a range outside the model's image or a bad version text.
std::string buildFirmwareText(const FirmwareSpec& firmwareSpec);
void buildFirmwareFile(const FirmwareSpec& firmwareSpec, const std::filesystem::path& path);

// The image the model's update procedure loads from the file: imageKiB x 1024 bytes (0xFF where
// the file has nothing), the sectors the reader marks, validity markers included where the
// general reader writes them.
struct ExpectedImage {
  std::vector<std::uint8_t> bytes;
  std::vector<bool> sectors;  // one flag per KiB of the image
};
ExpectedImage buildFirmwareImageBytes(const FirmwareSpec& firmwareSpec);

// A built file with one data byte changed in its first data record (S2/S3, or an Intel HEX
// type 0x00 record). With `matchingRecordChecksum` the record's own checksum is rewritten to
// match the changed byte, so that only the S0 checksum record can tell; otherwise the record
// checksum is left as it was and the reader refuses the record. Throws std::invalid_argument
// when the text holds no data record.
struct DamagedText {
  std::string text;
  std::size_t line = 0;  // the changed line, from 1
};
DamagedText changeFirstDataByte(std::string_view text, bool matchingRecordChecksum);

// Sectors of `image` that the update procedure programs (marked and programmable).
std::vector<std::uint32_t> programmedSectors(const FirmwareSpec& firmwareSpec, const ExpectedImage& image);

}  // namespace zq::fwbuilder
