#include "app/serial_panel.h"

namespace zq {
namespace {

constexpr int kNone = -1;
constexpr int kParityNone = 0, kParityEven = 1;
constexpr int kModbus = 1;

int firstWhenNone(int index) { return index < 0 ? 0 : index; }

}  // namespace

SerialPanel applySerialPanelRules(DeviceIndex device, int speed, int parity, int protocol) {
  SerialPanel p;
  p.speedEnabled = true;
  p.speed = firstWhenNone(speed);
  p.parityEnabled = false;
  p.parity = kNone;
  p.protocolEnabled = false;
  p.protocol = kNone;
  p.addressEnabled = true;
  (void)parity;  // the parity list is never left to the user on the serial link
  switch (device) {
    case 0: case 3: case 4:
      p.parity = kParityNone;
      p.protocolEnabled = true;
      p.protocol = firstWhenNone(protocol);
      break;
    case 7: case 9: case 29:
      p.parity = device == 29 ? kNone : kParityNone;
      p.protocol = kModbus;
      break;
    case 11:
      p.parity = kParityEven;
      break;
    case 14: case 15: case 16: case 17: case 18: case 19: case 22: case 23: case 24: case 31:
      p.speedEnabled = false;
      p.speed = kNone;
      p.addressEnabled = false;
      break;
    case 20: case 21:
      p.addressEnabled = false;
      break;
    case 25: case 30:
      p.parity = kParityNone;
      p.protocolEnabled = true;
      p.protocol = firstWhenNone(protocol);
      break;
    default:
      break;
  }
  return p;
}

}  // namespace zq
