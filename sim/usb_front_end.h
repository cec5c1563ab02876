// The simulated HID bus: one or more USB devices of the maker, served to the tool's simulated
// HID backend over loopback TCP (link/hid_sim_wire.h). Each device has its product string,
// vendor and product number, serial number and report sizes, may be held by another program
// (its open is refused), and runs the device model of sim/device.h: it starts in its
// application firmware, which answers the identify and mode-query control reports and restarts
// into the bootloader on the switch report; the bootloader takes the frames cut into 64-byte
// reports and answers in the same form. A restart (into the bootloader, or into the firmware
// after run) re-enumerates the device under a new path (or its old one, same-path): its open
// connections are closed and the watchers see a removal and an arrival. Every input report of
// a device goes to every connection that has it open, as a HID stack hands each open handle
// every report. Devices are plugged and unplugged by the 'P' message of the wire, and
// unplugged by the unplug fault.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/device_settings.h"
#include "link/hid_sim_wire.h"
#include "sim/device.h"
#include "sim/faults.h"
#include "sim/link_front_end.h"
#include "sim/trace.h"

namespace sim {

// The device model of a USB kind (0..13): flash of 512 KiB (2048 for ORVEL-2 (V2) 2-Ethernet),
// programmable from sector 64 on (and not 1024..1087 on the large one), erased by blocks of
// 8 KiB, with serial number, settings reset and, for the kinds that offer it, the metrology
// area. Throws std::out_of_range for another kind.
const DeviceModel& usbModel(int kind);
// The product string a device of the kind reports.
std::string_view usbProductString(int kind);
// The product number of the kind (0 for the kinds without one).
std::uint16_t usbProductNumber(int kind);

// One device on the bus, as its --device SPEC gives it:
//   KEY|kind=N[,serial=N][,product=TEXT][,vid=N][,pid=N][,in=N][,out=N][,busy][,bootloader]
//   [,unplugged][,same-path][,lost-on-switch][,denied][,no-descriptor][,state=FILE]
struct UsbDeviceSpec {
  int kind = 0;
  std::uint32_t serial = kNoSerial;
  std::string product;       // default: the kind's product string
  std::uint16_t vendorId = 0;  // default: [usb] vendor_id
  std::optional<std::uint16_t> productId;
  std::uint16_t inputLength = 64;
  std::uint16_t outputLength = 64;
  bool busy = false;
  bool denied = false;        // the user may not open it (a node only root may open)
  bool noDescriptor = false;  // its report description cannot be read
  bool inBootloader = false;
  bool plugged = true;
  bool samePath = false;      // comes back from a restart under the path it had
  bool lostOnSwitch = false;  // does not come back from the switch into the bootloader
  std::string statePath;
};

// Parses one SPEC; throws std::invalid_argument with the reason.
UsbDeviceSpec parseUsbDeviceSpec(const std::string& text, const zq::DeviceSettings& settings);

struct UsbBusOptions {
  std::uint16_t port = 0;  // 0: any free loopback port
  bool pace = false;       // one report per millisecond each way, per open device
  std::string tracePath;
  std::uint32_t seed = 1;
  // Unplugs the device at the N-th report it takes (counted over the run, from 1); 0: never.
  std::uint64_t unplugAtReport = 0;
};

class UsbFrontEnd final : public LinkFrontEnd {
 public:
  using Clock = std::chrono::steady_clock;

  // The faults apply to every device of the bus.
  UsbFrontEnd(std::vector<UsbDeviceSpec> devices, const zq::DeviceSettings& settings,
              UsbBusOptions options, FaultPlan faults);
  ~UsbFrontEnd() override;

  void open() override;  // listens on 127.0.0.1
  std::string readyText() const override;
  // Serves until stopFd is readable; each device's state goes to its own state file (persist
  // is not used: the bus has more than one device).
  void run(int stopFd, const Persist& persist) override;
  void close() override;

  std::uint16_t port() const { return port_; }
  std::size_t deviceCount() const;
  const Device& device(std::size_t i) const;

 private:
  struct Bus;
  std::unique_ptr<Bus> bus_;
  std::uint16_t port_ = 0;
};

}  // namespace sim
