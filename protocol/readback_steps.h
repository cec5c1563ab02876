// Reading one 1-KiB sector of a device's flash back with the verify request of each link, for
// the backup of a device's image. Each call sends the same request that the link's verify sends
// for that sector and hands over the 1024 bytes the device returned. A failure is reported the
// way the link's verify reports it (the session ends) and returns false.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/serial_steps.h"
#include "protocol/tcp_steps.h"
#include "protocol/udp_steps.h"
#include "protocol/usb_steps.h"

namespace zq {

inline constexpr std::size_t kReadBackBytes = 1024;
using SectorBytes = std::span<std::uint8_t, kReadBackBytes>;

// Serial: the standard verify request; offsets count from the first programmable sector.
bool serialReadBack(SerialContext& ctx, int first, int sector, SectorBytes out);
// TCP: one exchange of the verify frame; offsets count from the first programmable sector.
bool tcpReadBack(TcpContext& ctx, int first, int sector, SectorBytes out);
// UDP: the verify datagram with the sector index, up to three attempts.
bool udpReadBack(UdpContext& ctx, int sector, SectorBytes out);
// USB: the read-back command with the sector's byte offset.
bool usbReadBack(UsbContext& ctx, int sector, SectorBytes out);

}  // namespace zq
