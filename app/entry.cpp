#include "app/entry.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/command_arguments.h"
#include "app/command_line.h"
#include "app/console_commands.h"
#include "app/console.h"
#include "app/console_output.h"
#include "app/console_run.h"
#include "app/run_options.h"
#include "app/secret_guard.h"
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
      "  zqbootloader list [--json]        serial ports and the family's USB devices\n"
      "  zqbootloader plan -f FILE -c LINK -d KEY [options]\n"
      "                                    what an update would do; no device contact\n"
      "  zqbootloader backup -c LINK -d KEY -o FILE.mhx [options]\n"
      "                                    the device's firmware into a file -f takes\n"
      "  zqbootloader --help | -h          this text\n"
      "  zqbootloader --version            version and build date\n"
      "\n"
      "Options (in pairs, option then value):\n"
      "  -f FILE   firmware file (.mhx, .qor, .hex)\n"
      "  -c LINK   com<N> (serial port N), eth (Ethernet) or usb\n"
      "  -d KEY    device key (below)\n"
      "  -i IP     device IP address (eth)\n"
      "  -p PASS   device password (eth); -p - reads it from standard input, and without -p\n"
      "            the environment variable ZQ_PASSWORD gives it\n"
      "  -b BAUD   speed of the device's own serial protocol (default 19200)\n"
      "  -a ADDR   device address on the serial link, 0..255 (default 0)\n"
      "  -s SN     device serial number\n"
      "  --json        JSON Lines events on standard output, nothing else\n"
      "  --if-changed  leave a device that holds the file's firmware alone\n"
      "  --compare     compare the device with the file, write nothing (11: differs)\n"
      "  --strict      refuse a file not identified as this model's, or cut short\n"
      "  --backup DIR  back the device's firmware up into DIR before the erase\n"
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
      "  11  --compare found a difference\n"
      "  -1  an error during the update\n";
  return out;
}

bool opensWindow(int argc, char** argv) {
  if (argc - 1 >= 2) return false;
  if (argc == 2 && std::strcmp(argv[1], "identify") == 0) return false;
  if (argc == 2 && std::strcmp(argv[1], "list") == 0) return false;
  if (argc == 2 && (isHelp(argv[1]) || isVersion(argv[1]))) return false;
  return true;
}

namespace {

// The password of a console run stays out of the process listing, the environment and core
// files: the "-p" value is overwritten in the process's own arguments once copied, ZQ_PASSWORD
// likewise, and a process that holds a password writes no core file.
std::optional<std::string> guardPassword(int argc, char** argv, const std::vector<std::string>& args) {
  std::optional<std::string> fromEnvironment = takeEnvironmentSecret(kPasswordVariable);
  bool held = fromEnvironment.has_value();
  // Options come in pairs from argument 1 (argument 2 behind a command word), the run options
  // beside them; a "-p" word's value follows it.
  std::size_t n = 1;
  if (args.size() > 1 && (args[1] == "plan" || args[1] == "backup")) n = 2;
  while (n + 1 < args.size()) {
    if (const std::size_t words = runOptionWords(args, n); words != 0) {
      n += words;
      continue;
    }
    if (args[n] == "-p") {
      held = true;
      eraseProcessArgument(argc, argv, static_cast<int>(n + 1), args[n + 1]);
    }
    n += 2;
  }
  if (held) protectProcessSecrets();
  return fromEnvironment;
}

// "-p -": one line of standard input, without its line end.
bool readPasswordLine(std::string& password) {
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  eraseText(password);
  password = std::move(line);
  return true;
}

}  // namespace

int runEntry(int argc, char** argv) {
  std::vector<std::string> args = commandArguments(argc, argv);
  std::optional<std::string> environmentPassword;
  if (argc - 1 >= 2) environmentPassword = guardPassword(argc, argv, args);
  std::vector<char*> utf8Argv;
  for (std::string& a : args) utf8Argv.push_back(a.data());
  utf8Argv.push_back(nullptr);
  argc = static_cast<int>(args.size());
  argv = utf8Argv.data();
  if (argc >= 2 && std::strcmp(argv[1], "identify") == 0) return runIdentify(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "list") == 0) return runList(args);
  if (argc >= 2 && std::strcmp(argv[1], "plan") == 0) return runPlan(args, environmentPassword);
  if (argc >= 2 && std::strcmp(argv[1], "backup") == 0)
    return runBackup(args, environmentPassword, readPasswordLine);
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
  const RunOptions run = takeRunOptions(args);
  ParseResult parsed = parseCommandLine(args, environmentPassword);
  for (std::string& a : args) eraseText(a);
  if (environmentPassword) eraseText(*environmentPassword);
  if (!run.error.empty()) return usageFailure(run.json, 1, run.error);
  if (!parsed.ok) return usageFailure(run.json, parsed.exitCode, parsed.message);
  if (parsed.options.connection == "TCP/IP" && parsed.options.password == kPasswordFromInput &&
      !readPasswordLine(parsed.options.password))
    return usageFailure(run.json, 7, "Password not found");
  NamedGlobalLock usbLock;
  return runConsole(parsed.options, &usbLock, run);
}

}  // namespace zq
