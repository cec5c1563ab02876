// What the USB link needs of a HID access layer: the list of present HID interfaces, opening one
// by its path, its attributes, report sizes and product string, single 64-byte reports in both
// directions with time limits, and the arrival and removal of devices. The system layer
// (hidapi over hidraw on Linux; SetupAPI and hid.dll on Windows) and the simulated bus of zqsim
// implement it; Tusb (link/usb_device.h) is written against it alone.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/device_settings.h"

namespace zq {

inline constexpr std::size_t kHidReportSize = 64;
using HidReport = std::array<std::uint8_t, kHidReportSize>;

// One present HID interface as the system lists it. The vendor and product numbers are filled
// where the system tells them without opening the device (hidraw does; on Windows they are read
// from the path, "vid_XXXX" and "pid_XXXX").
struct HidInterfaceInfo {
  std::string path;
  std::optional<std::uint16_t> vendorId;
  std::optional<std::uint16_t> productId;
};

struct HidAttributes {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
};

// Report lengths as the HID capabilities give them: report ID byte included.
struct HidCaps {
  std::uint16_t inputReportLength = 0;
  std::uint16_t outputReportLength = 0;
};

// Why the report sizes could not be had: the description could not be read, or it could not
// be understood; with the system's error code.
struct HidCapsError {
  bool description = true;
  int code = 0;
};

// Why an open failed, as the system said it. Denied: the user may not open the node (Linux:
// EACCES or EPERM, a hidraw node that only root may open).
enum class HidOpenError { None, NotFound, Busy, NotFunctioning, Other, Denied };

struct HidOpenResult {
  HidOpenError error = HidOpenError::None;
  int code = 0;  // the system's error code
};

enum class HidRead { Report, TimedOut, Failed };

// One opened HID interface. write and read are called by one thread at a time (Tusb serialises
// reads with its read lock); cancel() may come from any thread and ends a read or write that
// is waiting.
class HidHandle {
 public:
  virtual ~HidHandle() = default;
  virtual std::optional<HidAttributes> attributes() = 0;
  // The report sizes; nothing when the report description cannot be read or understood, with
  // which of the two in `error`.
  virtual std::optional<HidCaps> caps(HidCapsError& error) = 0;
  // The product string as UTF-8; nothing when the device gives none.
  virtual std::optional<std::string> productString() = 0;
  // Writes one output report (report ID in byte 0); true when it completed within the limit.
  virtual bool write(const HidReport& report, std::chrono::milliseconds limit) = 0;
  // Reads one input report (report ID in byte 0) within the limit.
  virtual HidRead read(HidReport& report, std::chrono::milliseconds limit) = 0;
  // Any thread: ends a waiting read or write; later calls fail at once.
  virtual void cancel() = 0;
};

enum class HidChange { Arrival, Removal };

class HidBackend {
 public:
  virtual ~HidBackend() = default;
  // The present HID interfaces in the system's order. False with the system's error code when
  // the system refused the listing (the list then stays empty).
  virtual bool listInterfaces(std::vector<HidInterfaceInfo>& out, int& code) = 0;
  virtual std::unique_ptr<HidHandle> open(const std::string& path, HidOpenResult& result) = 0;
  // Starts delivering arrivals and removals of HID devices to `onChange`, on a thread of the
  // backend; replaces an earlier callback. False when the system offers no notifications.
  virtual bool watch(std::function<void(HidChange)> onChange) = 0;
  // Stops the notifications; when it returns, no callback runs any more.
  virtual void unwatch() = 0;
  // What broke off the calling thread's last listInterfaces, as the user is shown it ("Ошибка
  // USB SetupDiEnumDeviceInterfaces (#N)", "Ошибка USB SetupDiGetDeviceInterfaceDetail (#N)");
  // empty when the walk went through or the system refused the listing outright.
  virtual std::string listingFailure() { return {}; }
  // One "Ошибка загрузки NAME (#CODE)" text per entry point of the system HID library that
  // could not be had; empty when the layer needs no library or has all of it.
  virtual std::vector<std::string> loadErrors() { return {}; }
};

// The system's HID layer (hidapi over hidraw on Linux).
std::unique_ptr<HidBackend> makeSystemHidBackend();
// The simulated HID bus of `zqsim usb` at host:port (loopback TCP).
std::unique_ptr<HidBackend> makeSimulatedHidBackend(const std::string& host, std::uint16_t port);
// The backend the device settings name: [usb] backend = "hidraw" (default) or
// "sim:HOST:PORT". Throws SettingsError for another text.
std::unique_ptr<HidBackend> makeHidBackend(const DeviceSettings& settings);

}  // namespace zq
