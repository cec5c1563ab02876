#include "app/console_run.h"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/console.h"
#include "app/console_report.h"
#include "app/serial_panel.h"
#include "app/settings_store.h"
#include "app/stop_signals.h"
#include "catalogue/device_settings.h"
#include "engine/link_set.h"
#include "engine/session.h"
#include "image/utf8_path.h"
#include "link/com_port.h"
#include "link/hid_backend.h"
#include "link/usb_device.h"

namespace zq {
namespace {

constexpr auto kTick = std::chrono::milliseconds(10);

SessionInputs inputsFrom(const CommandLineOptions& o, const PersistedSettings& stored) {
  SessionInputs in;
  in.link.firmwarePath = pathFromUtf8(o.firmwarePath);
  in.link.address = o.address;
  // Ethernet: the console always connects by serial number, with the "-s" number ("-1" when
  // not given) in the S/N field.
  in.link.ipAddress = o.ipAddress;
  in.link.password = o.password;
  in.link.connectBySerial = true;
  in.link.serialNumberText = std::to_string(o.serialNumber);
  in.link.usbSerial = o.serialNumber;
  if (o.connection == "USB") {
    in.connection = ConnectionType::Usb;
    in.device = 0;
    in.link.usbKind = o.deviceIndex;
  } else if (o.connection == "TCP/IP") {
    in.connection = ConnectionType::Ethernet;
    in.device = o.deviceIndex;
  } else {
    in.connection = ConnectionType::Serial;
    in.device = o.deviceIndex;
    in.link.portNumber = o.portNumber;
  }
  // A speed text that is not in the list selects its first entry; parity and protocol come
  // from the stored settings, then the selected model's panel rules apply.
  int speed = -1;
  for (std::size_t i = 0; i < kSpeedTexts.size(); ++i)
    if (kSpeedTexts[i] == o.baudText) speed = static_cast<int>(i);
  if (speed < 0) speed = 0;
  int parity = listIndexOf(kParityTexts, stored.parity);
  int protocol = listIndexOf(kProtocolTexts, stored.protocol);
  if (in.connection == ConnectionType::Serial) {
    const SerialPanel panel = applySerialPanelRules(in.device, speed, parity, protocol);
    if (panel.speed >= 0) speed = panel.speed;
    parity = panel.parity;
    protocol = panel.protocol;
  }
  in.link.userBaud = static_cast<std::uint32_t>(std::stoul(std::string(kSpeedTexts[speed])));
  in.link.parityIndex = parity;
  in.link.protocolIndex = protocol;
  return in;
}

constexpr int kSearchPasses = 10;
constexpr auto kSearchPause = std::chrono::milliseconds(500);

// The enumeration's messages of a console run: each text once per run, and none in the middle
// of the search's dots line (they wait for its end).
class UsbMessages {
 public:
  explicit UsbMessages(ConsoleReport& report) : report_(report) {}
  void show(const std::string& text) {
    std::lock_guard guard(mutex_);
    for (const std::string& t : shown_)
      if (t == text) return;
    shown_.push_back(text);
    if (holding_) held_.push_back(text);
    else report_.error(text);
  }
  void hold() {
    std::lock_guard guard(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard guard(mutex_);
    holding_ = false;
    for (const std::string& t : held_) report_.error(t);
    held_.clear();
  }

 private:
  ConsoleReport& report_;
  std::mutex mutex_;
  bool holding_ = false;
  std::vector<std::string> shown_;
  std::vector<std::string> held_;
};

// The device search of a USB run: the first listed entry of the requested kind (and serial
// number, when one was given), looked for in up to 10 passes 500 ms apart with the list
// rebuilt between them. The entry, or nothing. The enumeration's messages wait for the end of
// the line.
std::optional<UsbDeviceEntry> searchUsbDevice(Tusb& usb, int kind, std::int64_t serial,
                                              const StopSignals& signals, UsbMessages& messages,
                                              ConsoleReport& report) {
  report.print("Search device.");
  std::optional<UsbDeviceEntry> found;
  for (int pass = 0; pass < kSearchPasses && !found && !signals.raised(); ++pass) {
    for (const UsbDeviceEntry& e : usb.devices()) {
      if (e.busy || e.kind != kind) continue;
      if (serial >= 0 && e.serial != static_cast<std::uint64_t>(serial)) continue;
      found = e;
      break;
    }
    if (found) break;
    report.print(".");
    std::this_thread::sleep_for(kSearchPause);
    usb.enumerateDevices();
  }
  report.print("\r\n");
  messages.release();
  return found;
}

// The index of the entry with the path; -1 when it is gone.
int indexOfPath(const Tusb& usb, const std::string& path) {
  const auto entries = usb.devices();
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].path == path) return static_cast<int>(i);
  return -1;
}

// Why no entry could be taken though a device may be there: one that the user may not open,
// or one of the kind that another instance works on; else nothing.
std::optional<std::string> unusableDeviceText(const Tusb& usb, int kind) {
  for (const UsbDeviceEntry& e : usb.devices())
    if (e.denied) return usbDeniedText(e.path);
  for (const UsbDeviceEntry& e : usb.devices())
    if (e.locked && e.kind == kind) return std::string(kUsbBusyText);
  return std::nullopt;
}

}  // namespace

int runConsole(const CommandLineOptions& options, GlobalLock* usbLock, const RunOptions& run,
               ConsoleCommand command) {
  ConsoleReport report(options, run, command);
  const DeviceSettings* settings = nullptr;
  try {
    settings = &deviceSettings();
  } catch (const SettingsError& e) {
    report.error(e.what());
    return report.finish(-1, nullptr);
  }

  const PersistedSettings stored = loadSettings();
  ConsoleFrontEnd frontEnd(inputsFrom(options, stored), options.password);
  frontEnd.useJson(report.json());
  LinkSet linkSet(*settings);
  const bool usbRun = frontEnd.sessionInputs().connection == ConnectionType::Usb;
  Tusb* usb = nullptr;
  UsbMessages usbMessages(report);
  if (usbRun) {
    try {
      linkSet.addUsb();
    } catch (const SettingsError& e) {
      report.error(e.what());
      return report.finish(-1, nullptr);
    }
    usb = linkSet.usb();
    usb->setErrorSink([&usbMessages](const std::string& text) { usbMessages.show(text); });
    usb->reportLoadErrors();
  }
  SectorMap sectors;
  Session session(frontEnd, linkSet.links(), sectors, *settings, usbLock);
  frontEnd.attach(session);
  SessionState& state = session.state();
  report.configure(state.record);

  StopSignals signals;
  bool cancelled = false;
  auto cancelOnSignal = [&] {
    if (cancelled || !signals.raised()) return;
    cancelled = true;
    session.setMask(0);
    session.finishSession();
    session.reportError("Update cancelled");
  };

  // "Блокировать USB" is ticked for the run. Another program holding USB stops a USB run; a
  // serial or Ethernet run goes on (its session start does not need the lock either).
  const bool usbTaken = usbLock == nullptr || usbLock->take();
  // The start of the report, and the refusal of --strict before any device is touched.
  const std::string refusal = report.prepare(frontEnd.sessionInputs());
  if (!refusal.empty()) {
    session.reportError(refusal);
  } else if (!usbTaken && usbRun) {
    session.reportError("Соединение USB уже занято другой программой");
  } else if (usbRun) {
    // Arrivals and removals rebuild the list while no USB session runs (the search's passes
    // rebuild it as well).
    usb->watchChanges([&usb = *usb, &state](HidChange) {
      if (!state.usbSessionActive.load()) usb.onDeviceChange();
    });
    usbMessages.hold();
    usb->enumerateDevices();
    const SessionInputs in = frontEnd.sessionInputs();
    const auto found = searchUsbDevice(*usb, in.link.usbKind, in.link.usbSerial, signals, usbMessages, report);
    if (!found) {
      // A device that the user may not open, or that another instance updates, is not "not
      // found": say what is wrong.
      const auto denied = unusableDeviceText(*usb, in.link.usbKind);
      session.reportError(signals.raised() ? "Update cancelled"
                          : denied      ? *denied
                                        : "Device with specified serial number is not found");
    } else {
      // The list may be rebuilt before the session starts: the session takes the entry again
      // by its path, else by kind and serial number, not by the index it had.
      linkSet.usbLink()->pickAgain(found->path, in.link.usbKind, in.link.usbSerial);
      frontEnd.selectDevice(std::max(indexOfPath(*usb, found->path), 0));
      session.pressAuto();
    }
  } else {
    session.pressAuto();
  }

  ConsoleStatusPrinter printer;
  for (;;) {
    cancelOnSignal();
    const std::string out = printer.update(state.statusText());
    if (!out.empty()) report.print(out);
    report.tick(state);
    if (state.closeRequest.load()) break;
    if (state.autoDone.exchange(false)) {
      report.completed(state);
      break;
    }
    // A session that ended without completing and without a report would leave the run
    // waiting for ever.
    if (!state.sessionActive.load() && !state.workerRun.load() && !session.passRunning()) {
      if (state.autoDone.exchange(false)) {
        report.completed(state);
        break;
      }
      if (!state.closeRequest.load()) session.reportError("Update not completed");
      break;
    }
    std::this_thread::sleep_for(kTick);
  }

  // Closing: the pass under way ends first (after a verify difference the device is still
  // started), then the session is finished and its worker joined.
  while (session.passRunning() && state.workerRun.load()) {
    cancelOnSignal();
    std::this_thread::sleep_for(kTick);
  }
  session.retireWorker();
  if (usb) usb->stopWatching();
  report.print("\r\n");
  if (usbLock != nullptr && usbLock->held()) usbLock->release();
  return report.finish(session.exitCode(), &state);
}

}  // namespace zq
