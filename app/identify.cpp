// `zqbootloader identify -f FILE -c com|eth|usb -d KEY`: the firmware field's verdict on the
// console, for scripts and tests. The text is the one the window shows; the exit code says its
// colour (0 white: recognised, 1 light red), 2 is a usage error.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/console_output.h"
#include "app/console_commands.h"
#include "app/entry.h"
#include "app/json_events.h"
#include "catalogue/catalogue.h"
#include "image/identify.h"
#include "image/utf8_path.h"

namespace zq {
namespace {

constexpr const char* kUsage = "Usage: zqbootloader identify -f FILE -c com|eth|usb -d KEY\n";

// A --json run reports its usage error as a result.
bool jsonRun = false;

int usage() {
  if (jsonRun) return usageFailure(true, 2, kUsage);
  std::fputs(kUsage, stderr);
  return 2;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int runIdentify(int argc, char** argv) {
  const char* file = nullptr;
  const char* link = nullptr;
  const char* key = nullptr;
  bool json = false;
  for (int i = 2; i < argc; ++i) jsonRun = jsonRun || std::strcmp(argv[i], "--json") == 0;
  for (int i = 2; i < argc; i += 2) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char* option = argv[i];
    const char* value = argv[i + 1];
    if (std::strcmp(option, "-f") == 0 && !file) {
      file = value;
    } else if (std::strcmp(option, "-c") == 0 && !link) {
      link = value;
    } else if (std::strcmp(option, "-d") == 0 && !key) {
      key = value;
    } else {
      return usage();
    }
  }
  if (!file || !link || !key) return usage();

  IdentifyRequest request;
  request.firmwarePath = pathFromUtf8(file);
  const std::string word = lower(link);
  if (word == "eth") {
    request.connection = ConnectionType::Ethernet;
    request.device = keyToEthernetIndex(key);
  } else if (word == "usb") {
    // The console names the USB model by its kind; the identification sees one such device.
    request.connection = ConnectionType::Usb;
    const int kind = keyToUsbKind(key);
    if (kind < 0) return usage();
    request.usbKinds = {kind};
    request.device = 0;
  } else if (word.rfind("com", 0) == 0 &&
             word.find_first_not_of("0123456789", 3) == std::string::npos) {
    request.connection = ConnectionType::Serial;
    request.device = keyToSerialIndex(key);
  } else {
    return usage();
  }
  if (request.device < 0) return usage();

  SectorMap map;
  TextReport report;
  FirmwareField field;
  identifyFirmware(request, field, map, report);
  const int code = field.recognised() ? 0 : 1;
  if (json) {
    JsonLines out;
    JsonEvent e = JsonLines::event("identify");
    e["text"] = field.text;
    e["recognised"] = field.recognised();
    out.emit(e);
    JsonEvent r = JsonLines::event("result");
    r["outcome"] = field.recognised() ? "unchanged" : "refused";
    r["error_class"] = field.recognised() ? JsonEvent(nullptr) : JsonEvent("file");
    r["exit_code"] = code;
    r["message"] = field.text;
    r["elapsed_s"] = 0.0;
    r["sectors_erased"] = 0;
    r["sectors_written"] = 0;
    r["sectors_verified"] = 0;
    r["first_mismatch"] = nullptr;
    out.emit(r);
    return code;
  }
  std::string line = field.text;
  line.push_back('\n');
  console_output::write(line);
  return code;
}

}  // namespace zq
