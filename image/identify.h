// Naming the model and version a firmware file is for: the text and colour of the window's
// firmware field ("Прошивка"). The window and the console command share this implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"
#include "image/firmware_image.h"
#include "image/report.h"

namespace zq {

struct FieldColour {
  std::uint8_t red = 255;
  std::uint8_t green = 255;
  std::uint8_t blue = 255;
  constexpr bool operator==(const FieldColour&) const = default;
};

inline constexpr FieldColour kFieldWhite{255, 255, 255};     // recognised
inline constexpr FieldColour kFieldLightRed{255, 144, 144};  // anything else

// The firmware field. The identification appends to the text and repaints the colour; where it
// paints nothing (no file chosen, a test firmware) the colour stays as it was.
struct FirmwareField {
  std::string text;
  FieldColour colour = kFieldWhite;
  bool recognised() const { return colour == kFieldWhite; }
};

struct IdentifyRequest {
  ConnectionType connection = ConnectionType::Serial;
  DeviceIndex device = 0;               // list index; for USB the position in usbKinds
  std::filesystem::path firmwarePath;   // the current firmware file (may be empty)
  std::vector<int> usbKinds;            // UsbKind of every entry of the USB device list
};

struct IdentifyOutcome {
  // The serial index is past the list: the window sets its device list back to the first entry.
  bool resetDeviceSelection = false;
  // USB: the list entry the identification made the current device (-1: none).
  int selectedUsbEntry = -1;
};

// Sets the field text to the file name, then appends the verdict of the rule for the link and
// the device. Reads the file with the rule's reader (so the map and the report's texts change).
IdentifyOutcome identifyFirmware(const IdentifyRequest& request, FirmwareField& field,
                                 SectorMap& map, Report& report);

// ---- the pieces, for tests and other users ---------------------------------------------------

enum class VersionEncoding { Bytes, ThreeBytes, Number, BoardNumber };

// The version text of bytes b[0..3] (b[0..2] for ThreeBytes) in an encoding.
std::string versionText(VersionEncoding encoding, const std::uint8_t* b);

// One entry of the identification table.
struct SignatureEntry {
  std::string_view name;        // display name
  std::string_view identifier;  // identifier text in the first line
  std::size_t lineLength;       // length of the first line
  std::size_t position;         // position of the identifier, from 1
  int serial;                   // serial DeviceIndex, -1 if not on the link
  int ethernet;                 // Ethernet DeviceIndex, -1 if not on the link
  int usbKind;                  // UsbKind, -1 if not on USB
  VersionEncoding encoding;
};

// The 21 entries, in search order.
std::span<const SignatureEntry> signatureTable();

}  // namespace zq
