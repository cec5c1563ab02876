// The update procedures as data: one row type for every link. A row names the link that runs
// it, how that link opens, which reader loads the image and at what size, the sectors an
// automatic pass refuses, and the steps in the order their bits are tested. A step is
// {bit, kind, arguments}; the kind is a value of the link's own step enum, which only the link's
// runStep reads.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "catalogue/catalogue.h"
#include "protocol/step_context.h"

namespace zq {

enum class LinkKind : std::uint8_t { Serial, Udp, Tcp, Usb };
inline constexpr std::size_t kLinkKindCount = 4;

struct Step {
  std::uint16_t bit;  // the CommandMask bit that requests it
  std::uint8_t kind;  // the link's step enum
  int a = 0;          // n for the erases; image size in KiB for program and verify
  int b = 0;          // first sector
  int c = 0;          // end sector (not included)
};

struct SectorRange {
  std::uint16_t first;
  std::uint16_t last;  // included
};

// How the serial port is opened for a procedure (serial rows only).
struct SerialLine {
  std::uint32_t baud = 115200;
  std::uint32_t readTimeoutMs = 100;
};

struct Procedure {
  std::string_view id;  // "S1", "E3", "T1", "H2" ...
  LinkKind link = LinkKind::Serial;
  SerialLine line{};
  ImageSource image{};  // loaded and checked before the first step
  std::span<const SectorRange> protectedSectors{};
  std::span<const Step> steps{};
};

inline constexpr std::string_view kProtectedSectorText = "попытка записи в защищенный сектор памяти";
// An automatic pass whose file holds no data for the model is refused before anything is sent.
inline constexpr std::string_view kNoFirmwareDataText =
    "Файл не содержит данных прошивки для этого устройства: выберите файл прошивки этой модели";

}  // namespace zq
