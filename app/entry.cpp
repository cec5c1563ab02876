#include "app/entry.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/command_arguments.h"
#include "app/command_line.h"
#include "app/console.h"
#include "app/console_output.h"
#include "app/console_run.h"
#include "app/usb_lock.h"
#include "app/version.h"
#include "catalogue/catalogue.h"

namespace zq {
namespace {

bool isHelp(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }
bool isVersion(const char* arg) { return std::strcmp(arg, "--version") == 0; }

void appendKeys(std::string& out, const char* title, ConnectionType type, int count) {
  out += title;
  for (int i = 0; i < count; ++i) {
    const std::string_view key = deviceKey(type, i);
    if (key.empty()) continue;
    const std::string_view name =
        type == ConnectionType::Usb ? usbKindName(i) : deviceNames(type)[static_cast<std::size_t>(i)];
    out += "  " + std::string(key);
    out.append(key.size() < 16 ? 16 - key.size() : 1, ' ');
    out += std::string(name) + "\n";
  }
}

}  // namespace

std::string usageText() {
  std::string out =
      "Usage:\n"
      "  zqbootloader                      open the window with the last firmware file\n"
      "  zqbootloader FILE                 open the window with FILE\n"
      "  zqbootloader -f FILE -c LINK -d KEY [options]\n"
      "                                    update one device from the console\n"
      "  zqbootloader --help | -h          this text\n"
      "  zqbootloader --version            version and build date\n"
      "\n"
      "Options (in pairs, option then value):\n"
      "  -f FILE   firmware file (.mhx, .qor, .hex)\n"
      "  -c LINK   com<N> (serial port N), eth (Ethernet) or usb\n"
      "  -d KEY    device key (below)\n"
      "  -i IP     device IP address (eth)\n"
      "  -p PASS   device password (eth)\n"
      "  -b BAUD   speed of the device's own serial protocol (default 19200)\n"
      "  -a ADDR   device address on the serial link, 0..255 (default 0)\n"
      "  -s SN     device serial number\n"
      "\n";
  appendKeys(out, "Device keys, serial (com<N>):\n", ConnectionType::Serial, kSerialDeviceCount);
  appendKeys(out, "\nDevice keys, Ethernet (eth):\n", ConnectionType::Ethernet, kEthernetDeviceCount);
  appendKeys(out, "\nDevice keys, USB (usb):\n", ConnectionType::Usb, kUsbKindCount);
  out +=
      "\n"
      "Exit codes:\n"
      "   0  firmware updated\n"
      "   1  unknown parameter\n"
      "   2  bad address or bad serial number\n"
      "   3  -f, -c or -d missing or given more than once\n"
      "   4  unknown USB device key\n"
      "   6  eth without exactly one -i\n"
      "   7  eth without exactly one -p\n"
      "   8  unknown Ethernet device key\n"
      "   9  unknown serial device key\n"
      "  10  unknown connection\n"
      "  -1  an error during the update\n";
  return out;
}

bool opensWindow(int argc, char** argv) {
  if (argc - 1 >= 2) return false;
  if (argc == 2 && std::strcmp(argv[1], "identify") == 0) return false;
  if (argc == 2 && (isHelp(argv[1]) || isVersion(argv[1]))) return false;
  return true;
}

int runEntry(int argc, char** argv) {
  std::vector<std::string> args = commandArguments(argc, argv);
  std::vector<char*> utf8Argv;
  for (std::string& a : args) utf8Argv.push_back(a.data());
  utf8Argv.push_back(nullptr);
  argc = static_cast<int>(args.size());
  argv = utf8Argv.data();
  if (argc >= 2 && std::strcmp(argv[1], "identify") == 0) return runIdentify(argc, argv);
  if (argc == 2 && isHelp(argv[1])) {
    consolePrint(usageText());
    return 0;
  }
  if (argc == 2 && isVersion(argv[1])) {
    consolePrint("ZQ BootLoader " + programVersion() + ", built " + programBuildDate() + "\n");
    return 0;
  }
  if (argc - 1 < 2) {
    std::fputs("zqbootloader: the window is opened by the program itself, not by the console "
               "entry\n",
               stderr);
    return -1;
  }
  console_output::attachToParent();
  const ParseResult parsed = parseCommandLine(args);
  if (!parsed.ok) {
    consolePrint(parsed.message);
    return parsed.exitCode;
  }
  NamedGlobalLock usbLock;
  return runConsole(parsed.options, &usbLock);
}

}  // namespace zq
