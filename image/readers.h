// The six firmware-file readers. Each returns the image, or nullptr with its message in
// report.lastError(); progress goes to report.statusText().
#pragma once

#include <filesystem>
#include <memory>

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

}  // namespace zq
