#include "app/console_run.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "app/console.h"
#include "app/serial_panel.h"
#include "app/settings_store.h"
#include "app/stop_signals.h"
#include "catalogue/device_settings.h"
#include "engine/ethernet_procedures.h"
#include "engine/serial_procedures.h"
#include "engine/session.h"
#include "engine/usb_procedures.h"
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

// The device search of a USB run: the first listed entry of the requested kind (and serial
// number, when one was given), looked for in up to 10 passes 500 ms apart with the list
// rebuilt between them. Its list index, or -1.
int searchUsbDevice(Tusb& usb, int kind, std::int64_t serial, const StopSignals& signals) {
  consolePrint("Search device.");
  int found = -1;
  for (int pass = 0; pass < kSearchPasses && found < 0 && !signals.raised(); ++pass) {
    const auto entries = usb.devices();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].busy || entries[i].kind != kind) continue;
      if (serial >= 0 && entries[i].serial != static_cast<std::uint64_t>(serial)) continue;
      found = static_cast<int>(i);
      break;
    }
    if (found >= 0) break;
    consolePrint(".");
    std::this_thread::sleep_for(kSearchPause);
    usb.enumerateDevices();
  }
  consolePrint("\r\n");
  return found;
}

}  // namespace

int runConsole(const CommandLineOptions& options, GlobalLock* usbLock) {
  const DeviceSettings* settings = nullptr;
  try {
    settings = &deviceSettings();
  } catch (const SettingsError& e) {
    consolePrint(std::string(e.what()) + "\r\n");
    return -1;
  }

  const PersistedSettings stored = loadSettings();
  ConsoleFrontEnd frontEnd(inputsFrom(options, stored), options.password);
  ComPort port(*settings, makeSystemSerialBackend());
  SerialLink serialLink(port);
  UdpLink udpLink;
  TcpLink tcpLink;
  Links links{.serial = &serialLink, .udp = &udpLink, .tcp = &tcpLink};
  const bool usbRun = frontEnd.sessionInputs().connection == ConnectionType::Usb;
  std::unique_ptr<HidBackend> hid;
  std::unique_ptr<Tusb> usb;
  std::unique_ptr<UsbLink> usbLink;
  if (usbRun) {
    try {
      hid = makeHidBackend(*settings);
    } catch (const SettingsError& e) {
      consolePrint(std::string(e.what()) + "\r\n");
      return -1;
    }
    usb = std::make_unique<Tusb>(*hid, *settings);
    usb->setErrorSink([](const std::string& text) { consolePrint(text + "\r\n"); });
    usbLink = std::make_unique<UsbLink>(*usb);
    links.usb = usbLink.get();
  }
  SectorMap sectors;
  Session session(frontEnd, links, sectors, *settings, usbLock);
  frontEnd.attach(session);
  SessionState& state = session.state();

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
  if (!usbTaken && usbRun) {
    session.reportError("Соединение USB уже занято другой программой");
  } else if (usbRun) {
    // Arrivals and removals rebuild the list while no USB session runs (the search's passes
    // rebuild it as well).
    usb->watchChanges([&usb = *usb, &state](HidChange) {
      if (!state.usbSessionActive.load()) usb.onDeviceChange();
    });
    usb->enumerateDevices();
    const SessionInputs in = frontEnd.sessionInputs();
    const int index = searchUsbDevice(*usb, in.link.usbKind, in.link.usbSerial, signals);
    if (index < 0) {
      session.reportError(signals.raised() ? "Update cancelled" : "Device with specified serial number is not found");
    } else {
      frontEnd.selectDevice(index);
      session.pressAuto();
    }
  } else {
    session.pressAuto();
  }

  ConsoleStatusPrinter printer;
  for (;;) {
    cancelOnSignal();
    const std::string out = printer.update(state.statusText());
    if (!out.empty()) consolePrint(out);
    if (state.closeRequest.load()) break;
    if (state.autoDone.exchange(false)) {
      consolePrint("Firmware updated\r\n");
      break;
    }
    // A session that ended without completing and without a report would leave the run
    // waiting for ever.
    if (!state.sessionActive.load() && !state.workerRun.load() && !session.passRunning()) {
      if (state.autoDone.exchange(false)) {
        consolePrint("Firmware updated\r\n");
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
  consolePrint("\r\n");
  if (usbLock != nullptr && usbLock->held()) usbLock->release();
  return session.exitCode();
}

}  // namespace zq
