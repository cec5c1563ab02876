// The links this program carries, built once in a safe order and torn down in the reverse one:
// the serial port before the serial link over it, the UDP and TCP links, and (when asked for)
// the HID backend, the USB device list over it and the USB link over that. The console and the
// window each own one LinkSet and build their Session after it, so that the session, which
// drives the links from its worker, is gone before any of them.
#pragma once

#include <memory>

#include "catalogue/device_settings.h"
#include "engine/ethernet_procedures.h"
#include "engine/link_session.h"
#include "engine/serial_procedures.h"
#include "engine/usb_procedures.h"
#include "link/com_port.h"
#include "link/hid_backend.h"
#include "link/usb_device.h"

namespace zq {

class LinkSet {
 public:
  // The serial, UDP and TCP links over the system's serial port and sockets.
  explicit LinkSet(const DeviceSettings& settings,
                   std::unique_ptr<SerialBackend> serial = makeSystemSerialBackend(),
                   SocketFactory sockets = systemSocketFactory());
  ~LinkSet();
  LinkSet(const LinkSet&) = delete;
  LinkSet& operator=(const LinkSet&) = delete;

  // Builds the HID backend, the USB device list and the USB link. Throws SettingsError when
  // the backend cannot be made from the settings; nothing of USB is built then.
  void addUsb();

  // The links for the Session; usb is empty until addUsb() has succeeded.
  Links links() const;

  ComPort& port() { return *port_; }
  SerialLink& serial() { return *serial_; }
  UdpLink& udp() { return *udp_; }
  TcpLink& tcp() { return *tcp_; }
  // nullptr until addUsb() has succeeded.
  Tusb* usb() { return usb_.get(); }
  UsbLink* usbLink() { return usbLink_.get(); }

 private:
  const DeviceSettings& settings_;
  // In the order they are built; each refers only to those above it.
  std::unique_ptr<ComPort> port_;
  std::unique_ptr<SerialLink> serial_;
  std::unique_ptr<UdpLink> udp_;
  std::unique_ptr<TcpLink> tcp_;
  std::unique_ptr<HidBackend> hid_;
  std::unique_ptr<Tusb> usb_;
  std::unique_ptr<UsbLink> usbLink_;
};

}  // namespace zq
