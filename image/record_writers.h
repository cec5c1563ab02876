// The two kinds of hex files the tool writes itself: the FRAM dump in Intel HEX and the
// metrology readout in Motorola S3 records. Upper-case digits, one record per line, lines ended
// by CR LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace zq {

inline constexpr const char* kRecordLineEnd = "\r\n";

// One Intel HEX data record (type 00) without its line end: ":" count, the 16-bit offset, "00",
// the data and the two's-complement checksum. At most 255 bytes.
std::string intelDataRecord(std::uint16_t offset, const std::uint8_t* data, std::size_t n);

// The whole FRAM dump text: ":020000040000FA", data records of 16 bytes (a shorter last one if
// n is not a multiple of 16) at offsets 0, 16, ..., and ":00000001FF", each line ended by CR LF.
// n at most 65536.
std::string framHexText(const std::uint8_t* bytes, std::size_t n);

// Writes framHexText to `path`, replacing the file. False if it cannot be written.
bool writeFramHexFile(const std::filesystem::path& path, const std::uint8_t* bytes,
                      std::size_t n);

// One metrology S3 record without its line end: "S3", the count (n + 5), the 32-bit address as
// eight digits, the data and the ones'-complement checksum. For 16 bytes the count is "15".
// At most 250 bytes.
std::string metrologyS3Line(std::uint32_t address, const std::uint8_t* data, std::size_t n = 16);

// The metrology readout text: one S3 line of 16 bytes per 16 bytes of `bytes`, addresses from
// baseAddress on, each line ended by CR LF; no header and no end record.
std::string metrologyS3Text(std::uint32_t baseAddress, const std::uint8_t* bytes, std::size_t n);

}  // namespace zq
