// The six firmware-file readers. Each returns the image, or nullptr with its message in
// report.lastError(); progress goes to report.statusText().
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "catalogue/catalogue.h"
#include "image/firmware_image.h"
#include "image/report.h"

namespace zq {

// Selected link and model, as the general and S-record readers need them.
struct ReaderTarget {
  ConnectionType connection = ConnectionType::Serial;
  DeviceIndex device = 0;  // list index (serial/Ethernet)
  int usbKind = -1;        // UsbKind of the selected USB device, -1 if none
};

std::unique_ptr<FirmwareImage> readGeneral(const std::filesystem::path& path, std::size_t sizeKiB,
                                           const ReaderTarget& target, SectorMap& map,
                                           Report& report);
std::unique_ptr<FirmwareImage> readSrecord(const std::filesystem::path& path, std::size_t sizeKiB,
                                           int usbKind, SectorMap& map, Report& report);
std::unique_ptr<FirmwareImage> readHalda5(const std::filesystem::path& path, std::size_t sizeKiB,
                                          bool& picture, SectorMap& map, Report& report);
std::unique_ptr<FirmwareImage> readFelk120(const std::filesystem::path& path,
                                           std::size_t sizeKiB, SectorMap& map, Report& report);
std::unique_ptr<FirmwareImage> readCpuBoard(const std::filesystem::path& path,
                                            std::size_t sizeKiB, SectorMap& map, Report& report);
std::unique_ptr<FirmwareImage> readFram(const std::filesystem::path& path, std::size_t sizeKiB,
                                        SectorMap& map, Report& report);

// What checkProtectedArea decides for the start address of one S2/S3 record.
enum class AreaDecision : int { Store = 0, Refuse = 1, Skip = 2 };

// The general reader's address rules for the selected link and model: may translate `address`
// in place, skip the record or refuse it (lastError set; `line` is the record's line number).
AreaDecision checkProtectedArea(const ReaderTarget& target, std::int32_t& address,
                                std::size_t line, Report& report);

enum class ReaderKind { General, Srecord, Halda5, Felk120, CpuBoard, Fram };

// The part of a read after the file checks (map clearing, line parsing, end steps) on a text
// already in memory. The fuzz targets and the benchmark drive the readers through it; the
// file readers above call it after the existence and extension tests.
struct ReaderCall {
  ReaderKind kind = ReaderKind::General;
  std::size_t sizeKiB = 0;
  ReaderTarget target;     // readGeneral
  int usbKind = -1;        // readSrecord
  bool* picture = nullptr; // readHalda5 (may be null)
};
std::unique_ptr<FirmwareImage> parseFirmwareText(std::string_view text, const ReaderCall& call,
                                                 SectorMap& map, Report& report);

// Why `path` cannot be read as a firmware file ("файл не существует", or what stands there
// instead of a regular file: a folder, a pipe, a device, a socket), or "" for a regular file or
// a symbolic link to one. Only the file's kind is asked for; nothing is opened.
std::string_view firmwareFileRefusal(const std::filesystem::path& path);

// Runs the reader of `call.kind` on a file: the common file checks, then parseFirmwareText.
std::unique_ptr<FirmwareImage> readFirmwareFile(const std::filesystem::path& path,
                                                const ReaderCall& call, SectorMap& map,
                                                Report& report);

}  // namespace zq
