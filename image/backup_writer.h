// The file a backup of a device's flash is written to: Motorola S3 records of 16 bytes at the
// image offsets of the sectors that hold anything but the erased value, then the S7 end record.
// The S-record readers take it back as the image it was made from.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "image/firmware_image.h"

namespace zq {

// The text for the sectors marked in `sectors` whose bytes are not all 0xFF, after `firstLine`
// (with its line end) when it is not empty.
std::string backupSrecordText(const FirmwareImage& image, const SectorMap& sectors,
                              const std::string& firstLine = {});

// An S0 header of `lineLength` characters that carries the identifier (hexadecimal text) at
// character `position` (from 1) followed by a version of four zero bytes: the first line by
// which the identification table names a model. The device keeps no header of its file, so
// the backup names the model it was read from and no version. Empty when it does not fit.
std::string identificationHeader(std::string_view identifierHex, std::size_t lineLength,
                                 std::size_t position);

// Writes the text to a file beside `path` and renames it into place, so that a failed write
// never leaves a partial backup under the final name. False when it cannot.
bool writeBackupFile(const std::filesystem::path& path, const std::string& text);

}  // namespace zq
