#include "sim/cli.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/device_settings.h"
#include "fwbuilder/firmware_builder.h"
#include "sim/device.h"
#include "sim/ethernet_front_end.h"
#include "sim/faults.h"
#include "sim/model_table.h"
#include "sim/serial_front_end.h"
#include "sim/serve.h"
#include "sim/state_file.h"
#include "sim/usb_front_end.h"

namespace sim {

namespace {

constexpr std::string_view kHelp = R"(zqsim: stands in for the field devices of ZQ BootLoader.
Every device command prints "memory: read-back R sectors, programmed P, erased E" on stderr at
its end (what its devices did to their flash) and traces each read-back ("read-back sector N").

zqsim serial (--model KEY | --index N) --link PATH [options]
  Opens a pseudo-terminal, makes PATH a symbolic link to its slave side (point the tool at it
  with "[ports] COM<n> = PATH" in the device settings), prints one line "zqsim: ready ..." and
  serves one device of the serial list until SIGINT or SIGTERM, which end it cleanly and remove
  the link. At the end it prints "wire time: X ms" on stderr: the line time of every byte
  received and sent, at the line settings in force.
  --model KEY         command-line key of the model (serial list)
  --index N           serial list index 0..32 (BRIX, 32, has no key)
  --link PATH         the symbolic link to make
  --speed BAUD        application line speed (600..115200, default 19200)
  --parity P          application parity none|even|odd (default none; even for the models
                      entered with the model-code frame, which the tool sends with even parity)
  --address A         application address 0..255 (default 0; 1 for LOMAR-3 QOR)
  --protocol P        application protocol ft3|modbus|any (default any): which of the FT3 and
                      Modbus entry frames the application takes, for the models that have both
  --in-bootloader     start in the bootloader (models without entry frames always do)
  --serial N          serial number of a fresh device (default 0xFFFFFFFF, not set)
  --state FILE        keep flash, NAND, metrology area, FRAM, serial number and clock offset
                      in FILE between runs (saved after each batch of changes, after a run
                      command and at exit)
  --trace FILE        one line per frame received and sent: time in ms, rx|tx, line settings,
                      app|boot, kind, bytes in hex; "--" lines for what the device does
  --pace              deliver every byte at the wire rate, both directions
  --no-challenge      do not put the identity challenge before the answer to the entry burst
  --seed N            seed of challenges and noise (default 1)
  --fault RULE        see below; may be given several times

  The application takes bytes only at its own speed and the bootloader only at its own (115200
  baud, 38400 for ORVEL-2 (V1) CPU and FELK120); bytes at another speed are ignored. The
  application restarts into the bootloader on its own entry frame; models without entry
  frames start in the bootloader, and once running their application the entry burst at the
  bootloader's speed stands in for the power cycle that brings the bootloader back. The
  bootloader answers each entry burst once, at its end, with an identity challenge and then
  the frame 48 65 01 00 0B; commands before the first burst are not taken. It serves the
  commands of its model's update procedure and refuses any other with 0x1F, as it refuses a
  program frame outside its programmable sectors. Flash erases to 0xFF and programming only
  clears bits, so a sector written without an erase reads back as old AND new; the CPU
  boards' memories keep three bytes of each 32-bit word (the fourth reads 0), and LOMAR-3 QOR
  reads the date stamp bytes 2..6 of its image back as 0.

zqsim udp (--model KEY | --index N) --address IP [options]
zqsim tcp (--model KEY | --index N) --address IP [options]
  Serve one device of the Ethernet list on the machine's own sockets until SIGINT or SIGTERM:
  "udp" a model with the UDP bootloader at IP, port [ethernet] udp_port of the device
  settings, listening also for the connect-by-serial-number broadcast to [ethernet] broadcast;
  "tcp" a model with the TCP bootloader: its application firmware at IP, port
  [ethernet] tcp_port, with the text login and "boottcp", and the TCP bootloader it restarts
  into. On Linux every 127.x.y.z address is local: give each device its own. Prints one line
  "zqsim: ready ..." and at the end the frame counts on stderr.
  --model KEY, --index N  the model (Ethernet list); it must have the named bootloader
  --address IP        the device's address
  --password P        the login password (TCP) and connect password (UDP); default the
                      [login] default_password of the device settings. Never traced.
  --serial N, --state FILE, --trace FILE, --seed N, --fault RULE   as for serial
  --no-challenge      no identity challenge before the connect is accepted
  --no-login          tcp: the application greets with nothing and takes "boottcp" at once
  --no-tcp-update     tcp: the application answers "boottcp" without "ok"
  --no-restart        tcp: the application answers "ok" but stays, greeting again
  --in-bootloader     tcp: the device starts in its TCP bootloader (as a cancelled run may
                      leave it; a dropped connection leaves it there as well)
  --pieces-ms MS      tcp: the greeting and the password prompt go out in two pieces, MS ms
                      apart ("\r\n", "login: "; "pass", "word: ")
  --trickle-ms MS     tcp: after the password the application sends an endless banner, one
                      byte every MS ms
  --junk N            udp: N junk datagrams in front of every answer to a connect request
  --late-repeat N     udp: the reply to the N-th request (connect requests and command
                      frames, from 1) goes out once more in front of the next request's reply
  Passwords are taken as the device does: over TCP the low 8 bits of each UTF-16 code unit,
  over UDP in code page 1251, at most 32 bytes.

  The UDP bootloader answers the 48-byte connect request ("boot", model code, serial number,
  IP, password) only when the model code matches and the password is right; a broadcast
  request only when its serial number is the device's, and then the device takes the
  request's IP address as its own and answers at it. Erase takes one 1-KiB sector index and
  reports the flash size in sectors; program and verify take absolute sector indices; the
  sectors of the bootloader are not programmable (refused with 0x1F) and not erased.
  The TCP bootloader is silent on connect and answers "startup" with 0x0B; erase, program
  and verify count from its first programmable sector.
zqsim usb --devices SPEC... [--port P] [--state FILE] [--trace FILE] [--pace] [--seed N]
          [--fault RULE]...
  Serves a simulated HID bus on 127.0.0.1:P (any free port by default) for the tool's
  simulated HID backend ([usb] backend = "sim:127.0.0.1:P" in the device settings),
  prints "zqsim: ready usb port=P devices=N ..." and serves until SIGINT or SIGTERM. Each SPEC
  is one device:
    KEY|kind=N[,serial=N][,product=TEXT][,vid=N][,pid=N][,in=N][,out=N][,busy][,bootloader]
    [,unplugged][,same-path][,lost-on-switch][,denied][,no-descriptor][,state=FILE]
  KEY is a USB command-line key (kind=N for the kinds without one); product, vendor (default
  [usb] vendor_id) and product number, serial number and report sizes are what the device
  reports; busy: another program holds it (its open fails); bootloader: it starts in its
  bootloader, else in its firmware, which answers identify and mode query and restarts into
  the bootloader on the switch report. Every restart re-enumerates the device under a new
  path (same-path: under the path it had; lost-on-switch: it does not come back from the
  switch; denied: the user may not open it; no-descriptor: its report description cannot be
  read). Every input report goes to every open handle of its device. The bootloader loses a
  frame that begins within 8 ms of its last reply. --state FILE is the state file of a single
  device (state= for several). --pace takes and delivers one report per millisecond each way,
  as a full-speed interrupt endpoint.
  Besides the faults below: --fault unplug@N unplugs the device at the N-th report it takes.
  Devices are plugged and unplugged while it runs with
  zqsim usb-plug --port P --device I --in|--out   (I counts from 1)

zqsim dump --state FILE [--flash OUT] [--fram OUT] [--nand OUT] [--metrology OUT]
  Writes the memories of a saved device state as raw bytes.

zqsim make-firmware (--model KEY | --index N) --link com|eth|usb --version V [--size KIB]
                    [--sectors FIRST[-LAST]]... [--variant TEXT] [--seed N] [--checksum]
                    [--address-base A] -o FILE
  Writes a firmware file for the model (serial or Ethernet list key, or USB key; --index for
  a serial or Ethernet list index) that the model's reader accepts and zqbootloader
  identifies as that model, at version V (dotted decimal in the model's encoding). The data
  fill a few sectors at the start of the programmable area, or the first KIB KiB of it
  (--size), or the named 1-KiB sectors (--sectors, inclusive, repeatable). --variant picks a
  model's variant (HALDA "3617111:2", DARV120 "P", FELK120 "2", ORVEL-2 (V1) CPU "2202",
  LOMAR-3 "1A2" or "test", LOMAR-3 QOR "bootloader"); --checksum adds the S0 checksum record
  that the general reader checks; --address-base A writes record addresses A + offset. The
  reader wants the extension that the model's files have (.mhx, .qor or .hex).

)";

// A rule that the link would not carry out is refused, never ignored.
void requireFaultLink(const FaultPlan& faults, FaultLink link) {
  try {
    faults.requireLink(link);
  } catch (const std::invalid_argument& e) {
    throw Usage(e.what());
  }
}

int resolveModel(const std::optional<std::string>& key, const std::optional<std::string>& index) {
  if (key && index) throw Usage("give --model or --index, not both");
  if (key) {
    const int i = zq::keyToSerialIndex(*key);
    if (i < 0) throw Usage("unknown model key \"" + *key + "\"");
    return i;
  }
  if (index) {
    const auto i = parseNumber(*index, "index");
    if (i >= static_cast<std::uint64_t>(zq::kSerialDeviceCount)) throw Usage("no serial model " + *index);
    return static_cast<int>(i);
  }
  throw Usage("--model or --index is needed");
}

int serveSerial(Args& args) {
  ServeOptions common;
  SerialOptions options;
  std::optional<Parity> parity;
  std::optional<std::uint8_t> address;
  bool inBootloader = false;
  bool haveLink = false;
  while (!args.done()) {
    const std::string a = args.next();
    if (takeServeOption(a, args, common)) continue;
    if (a == "--link") {
      options.link = args.value(a);
      haveLink = true;
    } else if (a == "--speed") {
      const auto v = parseNumber(args.value(a), "speed");
      constexpr std::uint32_t kSpeeds[] = {600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
      bool ok = false;
      for (auto s : kSpeeds) ok = ok || s == v;
      if (!ok) throw Usage("speed " + std::to_string(v) + " is not one of 600..115200");
      options.appBaud = static_cast<std::uint32_t>(v);
    } else if (a == "--parity") {
      const std::string v = args.value(a);
      if (v == "none") parity = Parity::None;
      else if (v == "even") parity = Parity::Even;
      else if (v == "odd") parity = Parity::Odd;
      else throw Usage("parity is none, even or odd");
    } else if (a == "--address") {
      const auto v = parseNumber(args.value(a), "address");
      if (v > 255) throw Usage("address above 255");
      address = static_cast<std::uint8_t>(v);
    } else if (a == "--protocol") {
      const std::string v = args.value(a);
      if (v == "ft3") options.protocol = AppProtocol::Ft3;
      else if (v == "modbus") options.protocol = AppProtocol::Modbus;
      else if (v == "any") options.protocol = AppProtocol::Any;
      else throw Usage("protocol is ft3, modbus or any");
    } else if (a == "--in-bootloader") inBootloader = true;
    else if (a == "--no-challenge") options.challengeOnConnect = false;
    else throw Usage("unknown option " + a);
  }
  if (!haveLink) throw Usage("--link PATH is needed");
  requireFaultLink(common.faults, FaultLink::Serial);
  const int modelIndex = resolveModel(common.key, common.index);
  const DeviceModel& model = serialModel(modelIndex);
  options.appParity = parity.value_or(model.entry == EntryKind::ModelCode ? Parity::Even : Parity::None);
  options.address = address.value_or(model.defaultAddress);
  options.tracePath = common.tracePath;
  options.pace = common.pace;
  options.seed = common.seed;

  Device device(model, loadDeviceState(model, common));
  if (inBootloader) device.restartIntoBootloader();
  SerialFrontEnd front(device, zq::deviceSettings(), options, std::move(common.faults));
  return serve(front, device, common);
}

int resolveEthernetModel(const ServeOptions& o) {
  if (o.key && o.index) throw Usage("give --model or --index, not both");
  if (o.key) {
    const int i = zq::keyToEthernetIndex(*o.key);
    if (i < 0) throw Usage("unknown Ethernet model key \"" + *o.key + "\"");
    return i;
  }
  if (o.index) {
    const auto i = parseNumber(*o.index, "index");
    if (i >= static_cast<std::uint64_t>(zq::kEthernetDeviceCount)) throw Usage("no Ethernet model " + *o.index);
    return static_cast<int>(i);
  }
  throw Usage("--model or --index is needed");
}

std::uint32_t parseAddress(const std::string& text) {
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 ||
      c > 255 || d > 255)
    throw Usage("bad address \"" + text + "\"");
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// A small count of an Ethernet option (milliseconds, datagrams, a request number).
int smallCount(const std::string& text, const std::string& option) {
  const auto v = parseNumber(text, option.substr(2));
  if (v > 100000) throw Usage(option + " " + text + " is too large");
  return static_cast<int>(v);
}

// zqsim udp and zqsim tcp: one Ethernet device of the model's own bootloader.
int serveEthernet(Args& args, bool tcp) {
  ServeOptions common;
  EthernetOptions options;
  bool haveAddress = false;
  bool havePassword = false;
  while (!args.done()) {
    const std::string a = args.next();
    if (takeServeOption(a, args, common)) continue;
    if (a == "--address") {
      options.address = parseAddress(args.value(a));
      haveAddress = true;
    } else if (a == "--password") {
      options.password = args.value(a);
      havePassword = true;
    } else if (a == "--no-challenge") options.challengeOnConnect = false;
    else if (tcp && a == "--no-login") options.login = false;
    else if (tcp && a == "--no-tcp-update") options.tcpUpdate = false;
    else if (tcp && a == "--no-restart") options.switchOnBoottcp = false;
    else if (tcp && a == "--in-bootloader") options.startInBootloader = true;
    else if (tcp && a == "--pieces-ms") options.piecesMs = smallCount(args.value(a), a);
    else if (tcp && a == "--trickle-ms") options.trickleMs = smallCount(args.value(a), a);
    else if (!tcp && a == "--junk") options.junkPerConnect = smallCount(args.value(a), a);
    else if (!tcp && a == "--late-repeat") options.lateRepeat = static_cast<std::uint64_t>(smallCount(args.value(a), a));
    else throw Usage("unknown option " + a);
  }
  if (!haveAddress) throw Usage("--address IP is needed");
  requireFaultLink(common.faults, tcp ? FaultLink::Tcp : FaultLink::Udp);
  const int index = resolveEthernetModel(common);
  const EthernetModel& model = ethernetModel(index);
  if (model.tcp != tcp)
    throw Usage(std::string("this model has the ") + (model.tcp ? "TCP" : "UDP") + " bootloader: zqsim " +
                (model.tcp ? "tcp" : "udp"));
  const zq::DeviceSettings& settings = zq::deviceSettings();
  if (!havePassword) options.password = settings.defaultPassword;
  options.tracePath = common.tracePath;
  options.seed = common.seed;
  EthernetMemory memory(model, loadDeviceState(common, "Ethernet", ethernetStateModel(index),
                                               std::size_t{model.flashKiB} * 1024,
                                               [&] { return freshEthernetState(model, common.serial); }));
  auto state = [&memory]() -> const DeviceState& { return memory.state(); };
  if (tcp) {
    TcpFrontEnd front(memory, settings, options, std::move(common.faults));
    return serve(front, state, common);
  }
  UdpFrontEnd front(memory, settings, options, std::move(common.faults));
  return serve(front, state, common);
}

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

int serveUsb(Args& args) {
  ServeOptions common;
  UsbBusOptions bus;
  std::vector<std::string> specs;
  bool inDevices = false;
  while (!args.done()) {
    const std::string a = args.next();
    if (inDevices && !a.starts_with("--")) {
      specs.push_back(a);
      continue;
    }
    inDevices = false;
    if (a == "--devices" || a == "--device") {
      specs.push_back(args.value(a));
      inDevices = a == "--devices";
    } else if (a == "--port") {
      const auto v = parseNumber(args.value(a), "port");
      if (v > 0xFFFF) throw Usage("port above 65535");
      bus.port = static_cast<std::uint16_t>(v);
    } else if (a == "--fault") {
      const std::string rule = args.value(a);
      if (rule.starts_with("unplug@")) {
        bus.unplugAtReport = parseNumber(rule.substr(7), "report number");
        if (bus.unplugAtReport == 0) throw Usage("reports count from 1");
        continue;
      }
      try {
        common.faults.add(rule);
      } catch (const std::invalid_argument& e) {
        throw Usage(e.what());
      }
    } else if (a == "--model" || a == "--index" || a == "--serial") {
      throw Usage(a + " is not for usb: give the devices with --devices");
    } else if (!takeServeOption(a, args, common)) {
      throw Usage("unknown option " + a);
    }
  }
  if (specs.empty()) throw Usage("--devices SPEC... is needed");
  requireFaultLink(common.faults, FaultLink::Usb);
  const zq::DeviceSettings& settings = zq::deviceSettings();
  std::vector<UsbDeviceSpec> devices;
  for (const std::string& text : specs) {
    try {
      devices.push_back(parseUsbDeviceSpec(text, settings));
    } catch (const std::invalid_argument& e) {
      throw Usage(e.what());
    }
  }
  if (!common.statePath.empty()) {
    if (devices.size() != 1) throw Usage("--state is for one device; give state=FILE per device");
    if (devices[0].statePath.empty()) devices[0].statePath = common.statePath;
  }
  bus.pace = common.pace;
  bus.tracePath = common.tracePath;
  bus.seed = common.seed;
  UsbFrontEnd front(std::move(devices), settings, bus, std::move(common.faults));
  // The bus saves every device's state itself.
  ServeOptions loop;
  return serve(front, front.device(0), loop);
}

int plugUsb(Args& args) {
  std::optional<std::uint16_t> port;
  std::optional<int> device;
  std::optional<bool> in;
  while (!args.done()) {
    const std::string a = args.next();
    if (a == "--port") port = static_cast<std::uint16_t>(parseNumber(args.value(a), "port"));
    else if (a == "--device") device = static_cast<int>(parseNumber(args.value(a), "device"));
    else if (a == "--in") in = true;
    else if (a == "--out") in = false;
    else throw Usage("unknown option " + a);
  }
  if (!port || !device || !in || *device < 1) throw Usage("usb-plug needs --port, --device I and --in or --out");
  if (!zq::hidsim::plugSimulatedDevice("127.0.0.1", *port, *device - 1, *in)) {
    std::fprintf(stderr, "zqsim: no bus on port %u\n", static_cast<unsigned>(*port));
    return 1;
  }
  return 0;
}

int dump(Args& args) {
  std::string statePath, flash, fram, nand, metrology;
  while (!args.done()) {
    const std::string a = args.next();
    if (a == "--state") statePath = args.value(a);
    else if (a == "--flash") flash = args.value(a);
    else if (a == "--fram") fram = args.value(a);
    else if (a == "--nand") nand = args.value(a);
    else if (a == "--metrology") metrology = args.value(a);
    else throw Usage("unknown option " + a);
  }
  if (statePath.empty()) throw Usage("--state FILE is needed");
  if (flash.empty() && fram.empty() && nand.empty() && metrology.empty())
    throw Usage("name at least one of --flash, --fram, --nand, --metrology");
  const DeviceState s = loadState(statePath);
  if (!flash.empty()) writeBytes(flash, s.flash);
  if (!fram.empty()) writeBytes(fram, s.fram);
  if (!nand.empty()) writeBytes(nand, s.nand);
  if (!metrology.empty()) writeBytes(metrology, s.metrology);
  return 0;
}

int makeFirmware(Args& args) {
  namespace fb = zq::fwbuilder;
  std::optional<std::string> key, index;
  std::string link, out;
  fb::FirmwareSpec firmwareSpec;
  bool haveVersion = false;
  std::optional<std::uint32_t> sizeKiB;
  std::vector<fb::DataRange> sectors;
  while (!args.done()) {
    const std::string a = args.next();
    if (a == "--model") key = args.value(a);
    else if (a == "--index") index = args.value(a);
    else if (a == "--link") link = args.value(a);
    else if (a == "--version") {
      firmwareSpec.version = args.value(a);
      haveVersion = true;
    } else if (a == "--size") sizeKiB = static_cast<std::uint32_t>(parseNumber(args.value(a), "size"));
    else if (a == "--sectors") {
      const std::string v = args.value(a);
      const auto dash = v.find('-');
      const auto first = parseNumber(v.substr(0, dash), "sector");
      const auto last = dash == std::string::npos ? first : parseNumber(v.substr(dash + 1), "sector");
      if (last < first || last >= zq::kSectorMapSize) throw Usage("bad sector range " + v);
      sectors.push_back(fb::sectorRange(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)));
    } else if (a == "--variant") firmwareSpec.variant = args.value(a);
    else if (a == "--seed") firmwareSpec.seed = static_cast<std::uint32_t>(parseNumber(args.value(a), "seed"));
    else if (a == "--checksum") firmwareSpec.checksumRecord = true;
    else if (a == "--address-base")
      firmwareSpec.addressBase = static_cast<std::uint32_t>(parseNumber(args.value(a), "address base"));
    else if (a == "-o" || a == "--output") out = args.value(a);
    else throw Usage("unknown option " + a);
  }
  if (out.empty()) throw Usage("-o FILE is needed");
  if (!haveVersion) throw Usage("--version V is needed");
  if (key && index) throw Usage("give --model or --index, not both");
  if (!key && !index) throw Usage("--model or --index is needed");
  if (link == "com") firmwareSpec.connection = zq::ConnectionType::Serial;
  else if (link == "eth") firmwareSpec.connection = zq::ConnectionType::Ethernet;
  else if (link == "usb") firmwareSpec.connection = zq::ConnectionType::Usb;
  else throw Usage("--link is com, eth or usb");
  if (key) {
    switch (firmwareSpec.connection) {
      case zq::ConnectionType::Serial: firmwareSpec.device = zq::keyToSerialIndex(*key); break;
      case zq::ConnectionType::Ethernet: firmwareSpec.device = zq::keyToEthernetIndex(*key); break;
      case zq::ConnectionType::Usb: firmwareSpec.device = zq::keyToUsbKind(*key); break;
    }
    if (firmwareSpec.device < 0) throw Usage("unknown model key \"" + *key + "\" on " + link);
  } else {
    if (firmwareSpec.connection == zq::ConnectionType::Usb) throw Usage("USB models are named by key");
    firmwareSpec.device = static_cast<int>(parseNumber(*index, "index"));
  }
  if (sizeKiB && !sectors.empty()) throw Usage("give --size or --sectors, not both");
  try {
    if (sizeKiB) firmwareSpec.ranges = fb::rangesForSize(firmwareSpec.connection, firmwareSpec.device, *sizeKiB);
    firmwareSpec.ranges.insert(firmwareSpec.ranges.end(), sectors.begin(), sectors.end());
    const fb::ModelLayout layout = fb::modelLayout(firmwareSpec.connection, firmwareSpec.device);
    if (std::filesystem::path(out).extension() != layout.extension)
      std::fprintf(stderr, "zqsim: note: the model's files end in %.*s\n",
                   static_cast<int>(layout.extension.size()), layout.extension.data());
    fb::buildFirmwareFile(firmwareSpec, out);
  } catch (const std::invalid_argument& e) {
    throw Usage(e.what());
  }
  return 0;
}

}  // namespace

int zqsimMain(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "--help" || command == "-h" || command == "help") {
      std::fputs(kHelp.data(), stdout);
      std::fputs(faultHelp().data(), stdout);
      return 0;
    }
    Args args(argc, argv, 2);
    if (command == "serial") return serveSerial(args);
    if (command == "udp") return serveEthernet(args, false);
    if (command == "tcp") return serveEthernet(args, true);
    if (command == "usb") return serveUsb(args);
    if (command == "usb-plug") return plugUsb(args);
    if (command == "dump") return dump(args);
    if (command == "make-firmware") return makeFirmware(args);
    throw Usage(command.empty() ? "no command" : "unknown command " + command);
  } catch (const Usage& e) {
    std::fprintf(stderr, "zqsim: %s (zqsim --help)\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zqsim: %s\n", e.what());
    return 1;
  }
}

}  // namespace sim
