#include "engine/procedure_tables.h"

#include <array>

#include "engine/ethernet_procedures.h"
#include "engine/serial_procedures.h"
#include "engine/usb_procedures.h"

namespace zq {
namespace {

constexpr std::array<std::string_view, kEthernetDeviceCount> kEthernet = {
    "T1", "E1", "E2", "T2", "T3", "E3", "E4", "E5", "E6",
    "E7", "E8", "E9", "E10", "E11", "E12", "E13", "E14"};

// Kind 3, ORVEL-2 (V1), has no USB procedure.
constexpr std::array<std::string_view, kUsbKindCount> kUsb = {
    "H1", "H1", "H2", "", "H3", "H4", "H5", "H6", "H7", "H8", "H9", "H10", "H10", "H11"};

}  // namespace

const Procedure* procedureFor(ConnectionType connection, DeviceIndex index, int usbKind) {
  switch (connection) {
    case ConnectionType::Serial: return serialProcedureFor(index);
    case ConnectionType::Ethernet: return ethernetProcedureFor(index);
    case ConnectionType::Usb: return usbProcedureFor(usbKind);
  }
  return nullptr;
}

std::string_view ethernetProcedureId(DeviceIndex index) {
  if (index < 0 || index >= kEthernetDeviceCount) return {};
  return kEthernet[static_cast<std::size_t>(index)];
}

std::string_view usbProcedureId(int usbKind) {
  if (usbKind < 0 || usbKind >= kUsbKindCount) return {};
  return kUsb[static_cast<std::size_t>(usbKind)];
}

}  // namespace zq
