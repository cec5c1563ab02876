#include "sim/cli.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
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
#include "sim/faults.h"
#include "sim/model_table.h"
#include "sim/serial_front_end.h"
#include "sim/state_file.h"

namespace sim {

namespace {

constexpr std::string_view kHelp = R"(zqsim: stands in for the field devices of ZQ BootLoader.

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

struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::uint64_t parseNumber(std::string_view text, std::string_view what) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size())
    throw Usage("bad " + std::string(what) + " \"" + std::string(text) + "\"");
  return v;
}

class Args {
 public:
  Args(int argc, char** argv, int from) {
    for (int i = from; i < argc; ++i) items_.emplace_back(argv[i]);
  }
  bool done() const { return at_ >= items_.size(); }
  std::string next() { return items_[at_++]; }
  std::string value(const std::string& option) {
    if (done()) throw Usage(option + " needs a value");
    return next();
  }

 private:
  std::vector<std::string> items_;
  std::size_t at_ = 0;
};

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
  std::optional<std::string> key, index;
  SerialOptions options;
  std::optional<Parity> parity;
  std::optional<std::uint8_t> address;
  bool inBootloader = false;
  std::uint32_t serial = kNoSerial;
  std::string statePath;
  FaultPlan faults;
  bool haveLink = false;
  while (!args.done()) {
    const std::string a = args.next();
    if (a == "--model") key = args.value(a);
    else if (a == "--index") index = args.value(a);
    else if (a == "--link") {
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
    else if (a == "--serial") {
      const auto v = parseNumber(args.value(a), "serial number");
      if (v > 0xFFFFFFFFu) throw Usage("serial number above 0xFFFFFFFF");
      serial = static_cast<std::uint32_t>(v);
    } else if (a == "--state") statePath = args.value(a);
    else if (a == "--trace") options.tracePath = args.value(a);
    else if (a == "--pace") options.pace = true;
    else if (a == "--no-challenge") options.challengeOnConnect = false;
    else if (a == "--seed") options.seed = static_cast<std::uint32_t>(parseNumber(args.value(a), "seed"));
    else if (a == "--fault") {
      try {
        faults.add(args.value(a));
      } catch (const std::invalid_argument& e) {
        throw Usage(e.what());
      }
    } else throw Usage("unknown option " + a);
  }
  if (!haveLink) throw Usage("--link PATH is needed");
  const int modelIndex = resolveModel(key, index);
  const DeviceModel& model = serialModel(modelIndex);
  options.appParity = parity.value_or(model.entry == EntryKind::ModelCode ? Parity::Even : Parity::None);
  options.address = address.value_or(model.defaultAddress);

  const zq::DeviceSettings& settings = zq::deviceSettings();

  DeviceState state;
  if (!statePath.empty() && std::filesystem::exists(statePath)) {
    state = loadState(statePath);
    if (state.model != modelIndex)
      throw std::runtime_error(statePath + " holds serial model " + std::to_string(state.model) +
                               ", not " + std::to_string(modelIndex));
    if (state.flash.size() != model.flashBytes())
      throw std::runtime_error(statePath + " has a flash of another size");
  } else {
    state = freshState(model, serial);
  }
  Device device(model, std::move(state));
  if (inBootloader) device.restartIntoBootloader();

  // SIGINT and SIGTERM end the loop through a descriptor, so the loop never misses them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int stopFd = ::signalfd(-1, &stops, SFD_CLOEXEC);
  if (stopFd < 0) throw std::runtime_error("signalfd failed");

  SerialFrontEnd front(device, settings, options, std::move(faults));
  front.open();
  const auto names = zq::deviceNames(zq::ConnectionType::Serial);
  std::printf("zqsim: ready serial index=%d name=\"%.*s\" link=%s pty=%s mode=%s app=%u-8%c1 "
              "address=%u boot=%u\n",
              modelIndex, static_cast<int>(names[static_cast<std::size_t>(modelIndex)].size()),
              names[static_cast<std::size_t>(modelIndex)].data(), options.link.c_str(),
              front.slaveName().c_str(), device.inBootloader() ? "bootloader" : "application",
              options.appBaud, parityLetter(options.appParity), options.address, model.bootBaud);
  std::fflush(stdout);

  bool saveFailed = false;
  SerialFrontEnd::Persist persist = [&](const DeviceState& s) {
    if (statePath.empty()) return;
    try {
      saveState(statePath, s);
    } catch (const std::exception& e) {
      if (!saveFailed) std::fprintf(stderr, "zqsim: %s\n", e.what());
      saveFailed = true;
    }
  };
  front.run(stopFd, persist);
  persist(device.state());
  front.close();
  ::close(stopFd);
  std::fprintf(stderr, "wire time: %.3f ms (%llu bytes received, %llu sent)\n", front.wireTimeMs(),
               static_cast<unsigned long long>(front.bytesReceived()),
               static_cast<unsigned long long>(front.bytesSent()));
  return saveFailed ? 1 : 0;
}

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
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
