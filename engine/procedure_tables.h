// Which update procedure serves a device, per link. The serial rows live in
// serial_procedures.h; the Ethernet and USB tables name their procedures until those links
// are built.
#pragma once

#include <string_view>

#include "catalogue/catalogue.h"
#include "engine/procedure.h"

namespace zq {

// The procedure that serves a device: serial and Ethernet by list index, USB by UsbKind;
// nullptr when this build carries none. Each link's table registers here.
const Procedure* procedureFor(ConnectionType connection, DeviceIndex index, int usbKind);

// The id of the row for an Ethernet list index ("T1".."T3", "E1".."E14"); empty outside the
// table.
std::string_view ethernetProcedureId(DeviceIndex index);
// The id of the row for a UsbKind ("H1".."H11"); empty for kind 3 and outside the table.
std::string_view usbProcedureId(int usbKind);

// Texts of a session start that cannot go on.
inline constexpr std::string_view kSerialUnsupportedText = "Устройство не поддержано!";
inline constexpr std::string_view kEthernetUnsupportedText =
    "Данное устройство не поддерживает обновление через TCP/IP";
inline constexpr std::string_view kUsbUnsupportedText =
    "Эта версия программы не поддерживает обновление данного устройства через USB";
// Procedures of the table that this build does not carry yet.
inline constexpr std::string_view kSerialNotBuiltText =
    "Обновление этого устройства через COM-порт в данной сборке программы не реализовано";
inline constexpr std::string_view kEthernetNotBuiltText =
    "Обновление через Ethernet в данной сборке программы не реализовано";
inline constexpr std::string_view kUsbNotBuiltText =
    "Обновление через USB в данной сборке программы не реализовано";

}  // namespace zq
