// What the main window needs of the USB link: the list of attached devices, whether one of
// them is open, and a callback on arrival and removal. The window enumerates on the refresh
// button, when USB is chosen and on hot-plug; until a USB transport is built the list is empty.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zq::window {

struct UsbListEntry {
  std::string path;          // the device path, the key by which the entry is found again
  std::string name;          // the text of the device list
  int kind = -1;             // UsbKind; -1 when the device is busy with another program
  std::uint32_t serial = 0;  // from the identify report
};

class UsbDevices {
 public:
  virtual ~UsbDevices() = default;
  // Rebuilds and returns the list of attached devices.
  virtual std::vector<UsbListEntry> enumerate() = 0;
  // True while a session has a device open (hot-plug then leaves the list alone).
  virtual bool deviceOpen() const = 0;
  // Arrival and removal notifications; the callback may come on any thread. Watching again
  // while watching does nothing; stop() ends the notifications.
  virtual void watch(std::function<void()> onChange) = 0;
  virtual void stopWatching() = 0;
};

// No USB transport: nothing is ever attached.
class NoUsbDevices final : public UsbDevices {
 public:
  std::vector<UsbListEntry> enumerate() override { return {}; }
  bool deviceOpen() const override { return false; }
  void watch(std::function<void()>) override {}
  void stopWatching() override {}
};

}  // namespace zq::window
