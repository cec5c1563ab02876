#include "app/console_commands.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>

#include "app/command_line.h"
#include "app/console.h"
#include "app/console_report.h"
#include "app/console_run.h"
#include "app/file_digest.h"
#include "app/json_events.h"
#include "app/port_list.h"
#include "app/run_options.h"
#include "app/secret_guard.h"
#include "app/usb_lock.h"
#include "catalogue/device_settings.h"
#include "catalogue/system_port_path.h"
#include "engine/ethernet_procedures.h"
#include "engine/plan.h"
#include "engine/procedure_runner.h"
#include "engine/procedure_tables.h"
#include "engine/serial_procedures.h"
#include "image/identify.h"
#include "image/utf8_path.h"
#include "link/com_port.h"
#include "link/hid_backend.h"
#include "link/usb_device.h"
#include "protocol/step_contract.h"

namespace zq {
namespace {

JsonEvent resultEvent(std::string_view outcome, std::string_view errorClass, int code, const std::string& text) {
  JsonEvent e = JsonLines::event("result");
  e["outcome"] = outcome;
  e["error_class"] = errorClass.empty() ? JsonEvent(nullptr) : JsonEvent(errorClass);
  e["exit_code"] = processExitCode(code);
  e["message"] = text;
  e["elapsed_s"] = 0.0;
  e["sectors_erased"] = 0;
  e["sectors_written"] = 0;
  e["sectors_verified"] = 0;
  e["first_mismatch"] = nullptr;
  return e;
}

// The arguments behind the command word, as the paired parser expects them.
std::vector<std::string> withoutCommand(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  if (!args.empty()) out.push_back(args[0]);
  for (std::size_t i = 2; i < args.size(); ++i) out.push_back(args[i]);
  return out;
}

std::string hex4(std::uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", v);
  return text;
}

// A hook set for the checks of a plan: nothing is shown and nothing waits.
class QuietHooks final : public SessionHooks {
 public:
  void reportError(const std::string&) override {}
  void finishSession() override {}
  void postUiState(std::uint16_t) override {}
  void showInformation(const std::string&) override {}
  std::optional<std::filesystem::path> awaitFileDialog(const FileDialogRequest&) override { return std::nullopt; }
  std::optional<Credentials> awaitLogin() override { return std::nullopt; }
  void hideSerialNumberField() override {}
  void hideSerialButton() override {}
  void disableSerialField() override {}
  void enableResetCfg() override {}
  bool consoleMode() const override { return true; }
  void consolePrint(const std::string&) override {}
};

// The checks of an automatic pass need no open link: a link that opens nothing for USB.
class NoLink final : public LinkSession {
 public:
  bool open(const Procedure&, StepContext&) override { return false; }
  void close() override {}
  StepResult runStep(StepContext&, const Step&) override { return StepResult::failed({}, false); }
};

ConnectionType connectionOf(const CommandLineOptions& o) {
  if (o.connection == "USB") return ConnectionType::Usb;
  if (o.connection == "TCP/IP") return ConnectionType::Ethernet;
  return ConnectionType::Serial;
}

std::string_view linkName(LinkKind kind) {
  switch (kind) {
    case LinkKind::Serial: return "serial";
    case LinkKind::Udp: return "udp";
    case LinkKind::Tcp: return "tcp";
    case LinkKind::Usb: return "usb";
  }
  return "serial";
}

JsonEvent countOrNull(std::int64_t n) { return n < 0 ? JsonEvent(nullptr) : JsonEvent(n); }
std::string countText(std::int64_t n) { return n < 0 ? std::string("as the device decides") : std::to_string(n); }

}  // namespace

int usageFailure(bool json, int code, const std::string& text) {
  if (!json) {
    consolePrint(text);
    return code;
  }
  JsonLines out;
  out.message(text, "error");
  out.emit(resultEvent("refused", error_class::kUsage, code, text));
  return code;
}

int runList(std::vector<std::string> all) {
  // list takes no paired options: --json is its one word.
  RunOptions run;
  std::string unknown;
  for (std::size_t i = 2; i < all.size(); ++i) {
    if (all[i] == "--json")
      run.json = true;
    else if (unknown.empty())
      unknown = all[i];
  }
  if (!unknown.empty()) return usageFailure(run.json, 1, "Unknown parameter " + unknown);
  const DeviceSettings* settings = nullptr;
  try {
    settings = &deviceSettings();
  } catch (const SettingsError& e) {
    if (!run.json) {
      consolePrint(std::string(e.what()) + "\r\n");
      return -1;
    }
    JsonLines out;
    out.message(e.what(), "error");
    out.emit(resultEvent("failed", error_class::kUsage, -1, e.what()));
    return -1;
  }
  JsonLines out;
  std::string text;

  // The COM number the tool would open a path as: a [ports] entry, else the system's naming.
  std::map<std::string, int> comOf;
  for (int n = 255; n >= 1; --n) comOf[systemPortPath(n)] = n;
  for (const auto& [n, path] : settings->ports) comOf[path] = n;
  std::vector<SystemPort> ports = systemSerialPorts();
  // Ports the device settings map (a pseudo-terminal, say) that the system's list lacks.
  for (const auto& [n, path] : settings->ports) {
    bool listed = false;
    for (const SystemPort& p : ports) listed = listed || p.name == path;
    std::error_code ec;
    if (!listed && std::filesystem::exists(path, ec)) ports.push_back({path, "mapped by the device settings", {}, {}, {}});
  }
  text += "Serial ports:\r\n";
  for (const SystemPort& p : ports) {
    const auto com = comOf.find(p.name);
    if (run.json) {
      JsonEvent e = JsonLines::event("port");
      e["name"] = p.name;
      e["com"] = com == comOf.end() ? JsonEvent(nullptr) : JsonEvent("COM" + std::to_string(com->second));
      e["usb_vid"] = p.usbVendor ? JsonEvent(hex4(*p.usbVendor)) : JsonEvent(nullptr);
      e["usb_pid"] = p.usbProduct ? JsonEvent(hex4(*p.usbProduct)) : JsonEvent(nullptr);
      e["description"] = p.description;
      e["serial"] = p.serial.empty() ? JsonEvent(nullptr) : JsonEvent(p.serial);
      out.emit(e);
    }
    text += "  " + (com == comOf.end() ? std::string("-") : "COM" + std::to_string(com->second)) + "  " + p.name;
    if (!p.description.empty()) text += "  " + p.description;
    if (p.usbVendor && p.usbProduct) text += "  USB " + hex4(*p.usbVendor) + ":" + hex4(*p.usbProduct);
    if (!p.serial.empty()) text += "  S/N " + p.serial;
    text += "\r\n";
  }

  text += "HID devices:\r\n";
  std::string hidError;
  try {
    std::unique_ptr<HidBackend> hid = makeHidBackend(*settings);
    Tusb usb(*hid, *settings);
    usb.setErrorSink([&hidError](const std::string& t) { hidError = t; });
    usb.enumerateDevices();
    for (const UsbDeviceEntry& d : usb.devices()) {
      const std::string product = d.kind >= 0 ? std::string(usbKindName(d.kind)) : std::string();
      if (run.json) {
        JsonEvent e = JsonLines::event("hid");
        e["kind"] = d.kind >= 0 ? JsonEvent(d.kind) : JsonEvent(nullptr);
        e["key"] = d.kind >= 0 ? JsonEvent(deviceKey(ConnectionType::Usb, d.kind)) : JsonEvent(nullptr);
        e["product"] = product;
        e["serial"] = d.busy ? JsonEvent(nullptr) : JsonEvent(d.serial);
        e["path"] = d.path;
        e["busy"] = d.busy;
        e["denied"] = d.denied;
        e["locked"] = d.locked;
        out.emit(e);
      }
      text += "  " + d.name + "  " + d.path + "\r\n";
    }
  } catch (const SettingsError& e) {
    hidError = e.what();
  }
  if (!hidError.empty()) {
    if (run.json) out.message(hidError, "error");
    text += hidError + "\r\n";
  }
  if (run.json)
    out.emit(resultEvent("unchanged", {}, 0, hidError));
  else
    consolePrint(text);
  return 0;
}

int runPlan(std::vector<std::string> all, const std::optional<std::string>& environmentPassword) {
  std::vector<std::string> args = withoutCommand(all);
  const RunOptions run = takeRunOptions(args);
  if (!run.error.empty()) return usageFailure(run.json, 1, run.error);
  const ParseResult parsed = parseCommandLine(args, environmentPassword);
  for (std::string& a : args) eraseText(a);
  for (std::string& a : all) eraseText(a);
  if (!parsed.ok) return usageFailure(run.json, parsed.exitCode, parsed.message);
  const CommandLineOptions& o = parsed.options;
  JsonLines out;
  auto fail = [&](const std::string& text, std::string_view outcome) {
    if (!run.json) {
      consolePrint(text + "\r\n");
    } else {
      out.message(text, "error");
      out.emit(resultEvent(outcome, errorClassOf(text), -1, text));
    }
    return -1;
  };
  const DeviceSettings* settings = nullptr;
  try {
    settings = &deviceSettings();
  } catch (const SettingsError& e) {
    return fail(e.what(), "failed");
  }
  const ConnectionType type = connectionOf(o);
  const int usbKind = type == ConnectionType::Usb ? o.deviceIndex : -1;
  const Procedure* row = procedureFor(type, type == ConnectionType::Usb ? 0 : o.deviceIndex, usbKind);
  if (row == nullptr) {
    const std::string_view text = type == ConnectionType::Serial     ? kSerialUnsupportedText
                                  : type == ConnectionType::Ethernet ? kEthernetUnsupportedText
                                                                     : kUsbUnsupportedText;
    return fail(std::string(text), "refused");
  }

  // The same reads and checks as the automatic pass, on state of the plan's own.
  SessionState state;
  state.connectionType.store(static_cast<int>(type));
  state.currentDevice.store(type == ConnectionType::Usb ? 0 : o.deviceIndex);
  QuietHooks hooks;
  FrameBuffers frames;
  SectorMap map;
  LinkSettings link;
  link.firmwarePath = pathFromUtf8(o.firmwarePath);
  link.usbKind = usbKind;
  link.portNumber = o.portNumber;
  StepContext ctx{state, hooks, frames, map, *settings, link};
  ctx.image = row->image;
  if (!row->image.none()) state.image = readImage(ctx, row->image);
  ComPort port(*settings, makeSystemSerialBackend());
  SerialLink serial(port);
  TcpLink tcp;
  UdpLink udp;
  NoLink none;
  const LinkSession& checks = row->link == LinkKind::Serial ? static_cast<const LinkSession&>(serial)
                              : row->link == LinkKind::Tcp  ? static_cast<const LinkSession&>(tcp)
                              : row->link == LinkKind::Udp  ? static_cast<const LinkSession&>(udp)
                                                            : static_cast<const LinkSession&>(none);
  const std::string refusal = automaticPassRefusal(*row, checks, ctx);

  FirmwareField field;
  {
    IdentifyRequest request;
    request.firmwarePath = link.firmwarePath;
    request.connection = type;
    request.device = type == ConnectionType::Usb ? 0 : o.deviceIndex;
    if (type == ConnectionType::Usb) request.usbKinds = {usbKind};
    SectorMap idMap;
    TextReport report;
    identifyFirmware(request, field, idMap, report);
  }
  const PassPlan plan = planPass(*row, map);
  bool protectedClear = true;
  for (const SectorRange& r : row->protectedSectors) protectedClear = protectedClear && !map.anyUsed(r.first, r.last);

  if (run.json) {
    JsonEvent e = JsonLines::event("plan");
    e["procedure"] = row->id;
    e["link"] = linkName(row->link);
    e["device"] = {{"key", deviceKey(type, type == ConnectionType::Usb ? usbKind : o.deviceIndex)}};
    e["file"] = {{"path", o.firmwarePath}};
    e["identification"] = {{"text", field.text}, {"recognised", field.recognised()}};
    JsonEvent ranges = JsonEvent::array();
    for (const SectorRange& r : row->protectedSectors) ranges.push_back({r.first, r.last});
    e["protected_sectors"] = ranges;
    e["protected_clear"] = protectedClear;
    JsonEvent steps = JsonEvent::array();
    for (const PlannedStep& s : plan.steps) steps.push_back({{"step", s.name}, {"sectors", countOrNull(s.sectors)}});
    e["steps"] = steps;
    e["sectors_erased"] = countOrNull(plan.eraseSectors);
    e["sectors_written"] = countOrNull(plan.programSectors);
    e["sectors_verified"] = countOrNull(plan.verifySectors);
    e["exchanges"] = plan.exchanges;
    e["wire_bytes"] = plan.wireBytes;
    e["usb_reports"] = plan.reports;
    e["wire_seconds"] = plan.wireSeconds;
    e["refusal"] = refusal.empty() ? JsonEvent(nullptr) : JsonEvent(refusal);
    out.emit(e);
  } else {
    std::string text;
    text += "Firmware: " + field.text + "\r\n";
    text += "Procedure: " + std::string(row->id) + " (" + std::string(linkName(row->link)) + ")\r\n";
    text += std::string("Protected sectors: ") + (protectedClear ? "no data there" : "data there") + "\r\n";
    for (const PlannedStep& s : plan.steps) {
      text += "  " + std::string(s.name);
      if (s.bit == mask::kErase || s.bit == mask::kProgram || s.bit == mask::kVerify)
        text += ": " + (s.sectors < 0 ? countText(s.sectors) : countText(s.sectors) + " sectors");
      text += "\r\n";
    }
    text += "Sectors erased: " + countText(plan.eraseSectors) + ", written: " + countText(plan.programSectors) +
            ", verified: " + countText(plan.verifySectors) + "\r\n";
    char estimate[96];
    std::snprintf(estimate, sizeof estimate, "Estimated time on the wire: %.1f s (%llu exchanges)\r\n",
                  plan.wireSeconds, static_cast<unsigned long long>(plan.exchanges));
    text += estimate;
    consolePrint(text);
  }
  if (!refusal.empty()) return fail(refusal, "refused");
  if (run.strict && !field.recognised())
    return fail("Refused by --strict: the file is not identified as firmware of this model (" + field.text + ")", "refused");
  if (run.json) out.emit(resultEvent("unchanged", {}, 0, ""));
  return 0;
}

int runBackup(std::vector<std::string> all, const std::optional<std::string>& environmentPassword,
              bool (*readPassword)(std::string&)) {
  std::vector<std::string> args = withoutCommand(all);
  RunOptions run = takeRunOptions(args);
  if (!run.error.empty()) return usageFailure(run.json, 1, run.error);
  if (run.compare || run.ifChanged || !run.backupDir.empty())
    return usageFailure(run.json, 1, "backup takes neither --compare, --if-changed nor --backup");
  // "-o FILE" names the file the image goes to; the paired parser knows it as "-f".
  for (std::size_t n = 1; n + 1 < args.size(); n += 2) {
    if (args[n] == "-f") return usageFailure(run.json, 1, "Unknown parameter -f");
    if (args[n] == "-o") args[n] = "-f";
  }
  ParseResult parsed = parseCommandLine(args, environmentPassword);
  for (std::string& a : args) eraseText(a);
  for (std::string& a : all) eraseText(a);
  if (!parsed.ok) return usageFailure(run.json, parsed.exitCode, parsed.message);
  if (parsed.options.connection == "TCP/IP" && parsed.options.password == kPasswordFromInput &&
      !readPassword(parsed.options.password))
    return usageFailure(run.json, 7, "Password not found");
  const std::string ext = pathFromUtf8(parsed.options.firmwarePath).extension().string();
  if (ext != ".mhx")
    return usageFailure(run.json, 1, "The backup file must end in .mhx, the extension its readers take");
  NamedGlobalLock usbLock;
  run.strict = false;
  return runConsole(parsed.options, &usbLock, run, ConsoleCommand::Backup);
}

}  // namespace zq
