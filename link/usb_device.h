// The USB link object: the list of attached devices of the maker, the selection, the per-device
// lock between programs, the open device and its single 64-byte reports, the three control
// reports of the application firmware, and the arrival and removal of devices. One Tusb lives
// for the whole run over one HidBackend (link/hid_backend.h).
//
// For the window: devices() is the list to show (display names in list order; an entry's index
// is the DeviceIndex of a USB session); watchChanges() delivers every arrival and removal
// through one callback on the backend's thread, which the window marshals onto its own thread
// and answers with onDeviceChange() and, unless a USB session runs, a refresh of its list.
//
// Threads: enumerateDevices, selectDevice and the lock run on the window (or console) thread and
// the session worker; reports are written and read by the worker; closeDevice may come from any
// thread and ends a read or write that is waiting. Every member is safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/device_settings.h"
#include "image/report.h"
#include "link/hid_backend.h"
#include "link/named_lock.h"

namespace zq {

inline constexpr std::size_t kMaxUsbDevices = 32;
inline constexpr std::size_t kUsbReportLength = 64;  // input and output, report ID included
inline constexpr auto kUsbWriteLimit = std::chrono::milliseconds(100);
inline constexpr auto kUsbIdentifyLimit = std::chrono::milliseconds(100);

inline constexpr std::string_view kUsbBusySuffix = " (занят другим приложением)";
inline constexpr std::string_view kUsbBusyText = "Устройство занято другим приложением";
inline constexpr std::string_view kUsbRemovedText = "Устройство извлечено";
inline constexpr std::string_view kUsbNotWorkingText = "Устройство не работает";
inline constexpr std::string_view kUsbNoDevicesText = "В системе не обнаружено подключенных устройств";
inline constexpr std::string_view kUsbIndexText = "Превышен индекс USB-устройства";

// One listed device.
struct UsbDeviceEntry {
  std::string path;         // the system's device path; the key an entry is found again by
  std::string name;         // display name: "<model> S/N <serial>", or "<model> (занят ...)"
  int kind = -1;            // UsbKind; -1 for a device held by another program
  std::uint32_t serial = 0; // from the identify report; 0 for a busy entry
  bool busy = false;        // another program holds it open
};

// The name of the per-device lock: the path without backslashes and question marks, a..z
// turned to A..Z, every other character as it is.
std::string usbLockName(std::string_view devicePath);

// The four hexadecimal digits behind `tag` ("vid_", "pid_", exact case) in a device path;
// nothing when the tag is missing or not followed by four hex digits.
std::optional<std::uint16_t> hexNumberAfter(std::string_view path, std::string_view tag);

// "какая-то ошибка (№<code>)" and the other texts of a failed open.
std::string usbOpenErrorText(const HidOpenResult& result);

class Tusb {
 public:
  // Shows an enumeration failure (the window's message box; a console line).
  using ErrorSink = std::function<void(const std::string&)>;
  using ChangeListener = std::function<void(HidChange)>;

  Tusb(HidBackend& backend, const DeviceSettings& settings);
  ~Tusb();
  Tusb(const Tusb&) = delete;
  Tusb& operator=(const Tusb&) = delete;

  void setErrorSink(ErrorSink sink);

  // Rebuilds the list (at most 32 entries); closes the open device when it is no longer listed.
  void enumerateDevices();
  std::vector<UsbDeviceEntry> devices() const;
  std::size_t count() const;

  // Makes entry `index` the selected device; false with "Превышен индекс USB-устройства"
  // (the selected path is then empty).
  bool selectDevice(int index);
  std::string selectedPath() const;

  // Takes the per-device lock of the selected path. True when the device is busy (another
  // program holds the lock; lastError says so); false when the lock is now held.
  bool lockDevice();
  void unlockDevice();
  bool lockHeld() const;

  // Opens the selected path; false with the reason in lastError.
  bool openDevice();
  // Any thread: closes the open device; a read or write that waits ends at once.
  void closeDevice();
  bool isOpen() const;

  // One output report, completed within 100 ms.
  bool writeReport(const HidReport& report);
  // One input report within the limit; a report whose bytes 1 and 2 are both 0 counts as none.
  bool readReport(HidReport& report, std::chrono::milliseconds limit);

  // Opens the selected device if needed, sends the mode query and checks the answer for a
  // running bootloader. A device that restarted into its bootloader comes back under a new
  // path: when the selected path is no longer listed, the list is rebuilt, and the one entry
  // of the same kind and serial number becomes the selected device (its lock taken instead of
  // the old one's).
  bool probeBootloader();
  // The switch-to-bootloader control report; no answer is read.
  bool sendSwitchToBootloader();

  std::string lastError() const;

  // Arrival and removal: starts the backend's notifications with `listener` as the one
  // callback (called on the backend's thread). False when the system offers none.
  bool watchChanges(ChangeListener listener);
  void stopWatching();
  // The rule of a device change: the list is rebuilt unless a device is open. True when it was
  // rebuilt.
  bool onDeviceChange();

 private:
  struct Identity {
    int kind = -1;
    std::uint32_t serial = 0;
  };

  std::shared_ptr<HidHandle> handle() const;
  void setLastError(std::string text);
  void report(const std::string& text);
  bool selectedListed() const;  // under mutex_
  bool refindSelected();

  HidBackend& backend_;
  const DeviceSettings& settings_;

  mutable std::mutex mutex_;  // list, selection, handle, lock, texts
  std::vector<UsbDeviceEntry> entries_;
  std::string selectedPath_;
  Identity selectedIdentity_;
  std::shared_ptr<HidHandle> handle_;
  std::unique_ptr<NamedLock> lock_;
  std::string lastError_;
  ErrorSink errorSink_;

  std::mutex enumerateMutex_;  // one enumeration at a time
  std::mutex readMutex_;       // serialises report reads
};

}  // namespace zq
