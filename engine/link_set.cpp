#include "engine/link_set.h"

namespace zq {

LinkSet::LinkSet(const DeviceSettings& settings, std::unique_ptr<SerialBackend> serial,
                 SocketFactory sockets)
    : settings_(settings),
      port_(std::make_unique<ComPort>(settings, std::move(serial))),
      serial_(std::make_unique<SerialLink>(*port_)),
      udp_(std::make_unique<UdpLink>(sockets)),
      tcp_(std::make_unique<TcpLink>(std::move(sockets))) {}

// The members go in the reverse order of their declaration: each before what it refers to.
LinkSet::~LinkSet() = default;

void LinkSet::addUsb() {
  if (usbLink_) return;
  std::unique_ptr<HidBackend> hid = makeHidBackend(settings_);
  auto usb = std::make_unique<Tusb>(*hid, settings_);
  auto link = std::make_unique<UsbLink>(*usb);
  hid_ = std::move(hid);
  usb_ = std::move(usb);
  usbLink_ = std::move(link);
}

Links LinkSet::links() const {
  return Links{.serial = serial_.get(), .udp = udp_.get(), .tcp = tcp_.get(), .usb = usbLink_.get()};
}

}  // namespace zq
