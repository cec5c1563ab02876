#include "engine/procedure_tables.h"

#include "engine/ethernet_procedures.h"
#include "engine/serial_procedures.h"
#include "engine/usb_procedures.h"

namespace zq {

const Procedure* procedureFor(ConnectionType connection, DeviceIndex index, int usbKind) {
  switch (connection) {
    case ConnectionType::Serial: return serialProcedureFor(index);
    case ConnectionType::Ethernet: return ethernetProcedureFor(index);
    case ConnectionType::Usb: return usbProcedureFor(usbKind);
  }
  return nullptr;
}

std::string_view ethernetProcedureId(DeviceIndex index) {
  const Procedure* row = ethernetProcedureFor(index);
  return row != nullptr ? row->id : std::string_view();
}

std::string_view usbProcedureId(int usbKind) {
  const Procedure* row = usbProcedureFor(usbKind);
  return row != nullptr ? row->id : std::string_view();
}

}  // namespace zq
