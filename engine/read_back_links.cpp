// The read-back of one sector on each link, with the request of the link's verify step.
#include "engine/ethernet_procedures.h"
#include "engine/serial_procedures.h"
#include "engine/usb_procedures.h"
#include "protocol/readback_steps.h"

namespace zq {
namespace {

SectorBytes bytesAt(std::uint8_t* out) { return SectorBytes(out, kReadBackBytes); }

}  // namespace

bool SerialLink::readBack(StepContext& base, const Step& verify, int sector, std::uint8_t* out) {
  SerialContext ctx{base, port_};
  // The block variants read back with the plain sector offset.
  if (static_cast<SerialStepKind>(verify.kind) == SerialStepKind::Variant) return serialReadBack(ctx, 0, sector, bytesAt(out));
  if (static_cast<SerialStepKind>(verify.kind) != SerialStepKind::Verify) return false;
  return serialReadBack(ctx, verify.b, sector, bytesAt(out));
}

bool UdpLink::readBack(StepContext& base, const Step&, int sector, std::uint8_t* out) {
  UdpContext ctx{base, *socket_};
  return udpReadBack(ctx, sector, bytesAt(out));
}

bool TcpLink::readBack(StepContext& base, const Step& verify, int sector, std::uint8_t* out) {
  TcpContext ctx{base, *client_};
  return tcpReadBack(ctx, verify.b, sector, bytesAt(out));
}

bool UsbLink::readBack(StepContext& base, const Step&, int sector, std::uint8_t* out) {
  UsbContext ctx{base, usb_};
  return usbReadBack(ctx, sector, bytesAt(out));
}

}  // namespace zq
