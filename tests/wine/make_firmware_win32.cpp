// The Windows test build's stand-in for `zqsim make-firmware`, which the window's tests run to
// write firmware files (Wine starts the Linux simulator, but cannot wait for it):
//   zq_make_firmware make-firmware --model KEY --link com|eth|usb --version V [--size KIB] -o FILE
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "catalogue/catalogue.h"
#include "fwbuilder/firmware_builder.h"

namespace fb = zq::fwbuilder;

int main(int argc, char** argv) {
  // The subcommand has to be the first argument. Exit code 2 stands for a wrong command line, 1
  // for a failed build.
  if (argc < 2 || std::string(argv[1]) != "make-firmware") {
    std::fprintf(stderr, "usage: zq_make_firmware make-firmware --model KEY --link com|eth|usb "
                         "--version V [--size KIB] -o FILE\n");
    return 2;
  }
  std::string key, link, out, size;
  fb::FirmwareSpec firmware;
  // Options are read as pairs, so an option left last without its value is dropped: with "--model
  // K -o" argc is 5, the loop ends at i = 4 and the empty path is caught further down. When an
  // option is repeated, its last value counts.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--model") key = value;
    else if (option == "--link") link = value;
    else if (option == "--version") firmware.version = value;
    else if (option == "--size") size = value;
    else if (option == "-o") out = value;
    else {
      std::fprintf(stderr, "zq_make_firmware: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  // The model key is resolved only after the loop because each link has its own lookup; this lets
  // --model stand before or after --link.
  if (link == "com") {
    firmware.connection = zq::ConnectionType::Serial;
    firmware.device = zq::keyToSerialIndex(key);
  } else if (link == "eth") {
    firmware.connection = zq::ConnectionType::Ethernet;
    firmware.device = zq::keyToEthernetIndex(key);
  } else if (link == "usb") {
    firmware.connection = zq::ConnectionType::Usb;
    firmware.device = zq::keyToUsbKind(key);
  } else {
    std::fprintf(stderr, "zq_make_firmware: --link is com, eth or usb\n");
    return 2;
  }
  // A negative index from the lookup is handled like a missing option.
  if (firmware.device < 0 || out.empty() || firmware.version.empty()) {
    std::fprintf(stderr, "zq_make_firmware: --model, --version and -o are needed\n");
    return 2;
  }
  try {
    // std::stoul throws when the text holds no number, so the conversion stays inside the try and
    // ends in exit code 1.
    if (!size.empty())
      firmware.ranges = fb::rangesForSize(firmware.connection, firmware.device,
                                      static_cast<std::uint32_t>(std::stoul(size)));
    fb::buildFirmwareFile(firmware, out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zq_make_firmware: %s\n", e.what());
    return 1;
  }
  return 0;
}
