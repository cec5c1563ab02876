// The USB list of the window over the USB link object: the attached devices as Tusb lists them,
// whether one is open, and its arrival and removal notifications.
#pragma once

#include "app/window/usb_devices.h"
#include "link/usb_device.h"

namespace zq::window {

class TusbDevices final : public UsbDevices {
 public:
  explicit TusbDevices(Tusb& usb) : usb_(usb) {}
  ~TusbDevices() override { usb_.stopWatching(); }

  std::vector<UsbListEntry> enumerate() override {
    usb_.enumerateDevices();
    return listed();
  }
  // A session's device counts as open for its whole run: its connect loop closes and reopens it
  // while it waits for the switched device, and no list is rebuilt meanwhile.
  bool deviceOpen() const override { return usb_.isOpen() || usb_.lockHeld(); }
  void watch(std::function<void()> onChange) override {
    usb_.watchChanges([onChange = std::move(onChange)](HidChange) { onChange(); });
  }
  void stopWatching() override { usb_.stopWatching(); }

 private:
  std::vector<UsbListEntry> listed() const {
    std::vector<UsbListEntry> out;
    for (const UsbDeviceEntry& e : usb_.devices())
      out.push_back(UsbListEntry{e.path, e.name, e.busy ? -1 : e.kind, e.serial});
    return out;
  }

  Tusb& usb_;
};

}  // namespace zq::window
