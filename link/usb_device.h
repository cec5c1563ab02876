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
// Our own texts: the device did not come back from the switch into its bootloader; more than
// one device came back in its bootloader and none can be told to be the switched one; a node
// that the user may not open (with the node and the fix).
inline constexpr std::string_view kUsbNotBackText =
    "Устройство не вернулось в режиме загрузчика после перезапуска";
inline constexpr std::string_view kUsbAmbiguousText =
    "После перезапуска в режиме загрузчика найдено несколько устройств этого типа; "
    "оставьте подключенным одно из них";
inline constexpr std::string_view kUsbDeniedSuffix = " (нет доступа)";
// How long a switched device has to come back in its bootloader.
inline constexpr auto kUsbSwitchLimit = std::chrono::seconds(10);

// One listed device.
struct UsbDeviceEntry {
  std::string path;         // the system's device path; the key an entry is found again by
  std::string name;         // display name: "<model> S/N <serial>", or "<model> (занят ...)"
  int kind = -1;            // UsbKind; -1 for a device held by another program
  std::uint32_t serial = 0; // from the identify report; 0 for a busy entry
  bool busy = false;        // another program holds it open, or the user may not open it
  bool denied = false;      // the user may not open it (no access to the node)
  bool locked = false;      // another instance holds its lock (kind from its product string)
};

// The name of the per-device lock: the path without backslashes and question marks, a..z
// turned to A..Z, every other character as it is.
std::string usbLockName(std::string_view devicePath);

// The four hexadecimal digits behind `tag` ("vid_", "pid_", exact case) in a device path;
// nothing when the tag is missing or not followed by four hex digits.
std::optional<std::uint16_t> hexNumberAfter(std::string_view path, std::string_view tag);

// "какая-то ошибка (№<code>)" and the other texts of a failed open of `path`.
std::string usbOpenErrorText(const HidOpenResult& result, std::string_view path = {});
// The text for a node that the user may not open: the node and how to grant access.
std::string usbDeniedText(std::string_view path);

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
  // Shows what loading the system HID layer went wrong with, one text per missing entry point.
  void reportLoadErrors();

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
  // running bootloader. After the switch the device restarts, under its old path or a new
  // one: while the selected path is gone the device is looked for among the paths that were
  // not there when the switch went out, without writing to any device listed before (the
  // others may be another program's), and a new path of the same kind becomes the selected
  // device, its lock taken instead of the old one's. Of several such paths the one that
  // answers the mode query as a bootloader is taken; one held by another program is not.
  bool probeBootloader();
  // The switch-to-bootloader control report; no answer is read. The first one of a session
  // notes the paths present.
  bool sendSwitchToBootloader();
  // Since the first switch report of the session; nothing before it.
  std::optional<std::chrono::steady_clock::duration> sinceSwitch() const;
  // Why the switched device has not been taken yet: the busy text when a device that may be it
  // is held by another program, the text for several candidates, or the text for none.
  std::string switchWaitText() const;

  std::string lastError() const;

  // Arrival and removal: starts the backend's notifications with `listener` as the one
  // callback (called on the backend's thread). False when the system offers none.
  bool watchChanges(ChangeListener listener);
  void stopWatching();
  // The rule of a device change: the list is rebuilt unless a device is open or a session
  // holds a device's lock (its device is closed and opened again while it waits for the
  // switched device). True when it was rebuilt.
  bool onDeviceChange();

 private:
  struct Identity {
    int kind = -1;
    std::uint32_t serial = 0;
  };

  std::shared_ptr<HidHandle> handle() const;
  void setLastError(std::string text);
  void report(const std::string& text);
  enum class SwitchWait { None, Ambiguous, Busy };
  bool selectedListed() const;  // under mutex_
  // Looks for the switched device when its path is gone; true when the selected path is
  // present (again, or a new one taken for it).
  bool followSwitchedDevice();
  void adopt(const std::string& path, std::unique_ptr<NamedLock> lock);
  void forgetSwitch();  // under mutex_

  HidBackend& backend_;
  const DeviceSettings& settings_;

  mutable std::mutex mutex_;  // list, selection, handle, lock, texts
  std::vector<UsbDeviceEntry> entries_;
  std::string selectedPath_;
  Identity selectedIdentity_;
  std::shared_ptr<HidHandle> handle_;
  std::unique_ptr<NamedLock> lock_;
  std::string lockedPath_;  // the path lock_ was taken for
  std::string lastError_;
  ErrorSink errorSink_;
  // The paths present when the first switch report of the session went out, and when.
  std::optional<std::vector<std::string>> pathsBeforeSwitch_;
  std::chrono::steady_clock::time_point switchedAt_{};
  SwitchWait switchWait_ = SwitchWait::None;

  std::mutex enumerateMutex_;  // one enumeration at a time
  std::mutex readMutex_;       // serialises report reads
};

}  // namespace zq
