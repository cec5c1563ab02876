#include "app/console_report.h"

#include <array>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/console.h"
#include "app/file_digest.h"
#include "app/settings_store.h"
#include "app/version.h"
#include "catalogue/catalogue.h"
#include "engine/procedure_tables.h"
#include "image/identify.h"
#include "image/utf8_path.h"

namespace zq {
namespace {

constexpr std::string_view kAlreadyText = "Firmware already on the device";
constexpr std::string_view kDiffersText = "Firmware differs from the file";
constexpr std::string_view kUpdatedText = "Firmware updated";

std::string_view trimmedLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

std::string hexAddress(std::int64_t address, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(address));
  return text;
}

std::string utcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return text;
}

template <std::size_t N>
JsonEvent textAt(const std::array<std::string_view, N>& texts, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= N) return nullptr;
  return std::string(texts[static_cast<std::size_t>(index)]);
}

std::string_view modeName(const RunOptions& run, ConsoleCommand command) {
  if (command == ConsoleCommand::Backup) return "backup";
  if (run.compare) return "compare";
  if (run.ifChanged) return "if-changed";
  return "update";
}

}  // namespace

bool endsWithEndRecord(const std::string& text) {
  std::string_view rest(text);
  std::string_view last;
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of("\r\n");
    const std::string_view line = trimmedLine(rest.substr(0, end));
    if (!line.empty()) last = line;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (last.size() >= 2 && last[0] == 'S') return last[1] == '7' || last[1] == '8' || last[1] == '9';
  if (last.size() >= 9 && last[0] == ':') return last.substr(7, 2) == "01";
  return false;
}

ConsoleReport::ConsoleReport(const CommandLineOptions& options, const RunOptions& run, ConsoleCommand command)
    : options_(options), run_(run), command_(command), start_(std::chrono::steady_clock::now()) {
  if (run_.json) json_ = std::make_unique<JsonLines>();
  if (command_ == ConsoleCommand::Backup) {
    backupPath_ = options_.firmwarePath;
  } else if (!run_.backupDir.empty()) {
    const ConnectionType type = options_.connection == "USB"      ? ConnectionType::Usb
                                : options_.connection == "TCP/IP" ? ConnectionType::Ethernet
                                                                  : ConnectionType::Serial;
    std::string name(deviceKey(type, options_.deviceIndex));
    if (options_.serialNumber >= 0) {
      name += '-';
      name += std::to_string(options_.serialNumber);
    }
    name += '-';
    name += utcStamp();
    name += ".mhx";
    backupPath_ = utf8Text(pathFromUtf8(run_.backupDir) / pathFromUtf8(name));
  }
}

void ConsoleReport::print(std::string_view text) {
  if (!json_) consolePrint(text);
}

void ConsoleReport::error(const std::string& text) {
  if (json_)
    json_->message(text, "error");
  else
    consolePrint(text + "\r\n");
}

void ConsoleReport::configure(RunRecord& record) const {
  ReadBackMode mode = ReadBackMode::None;
  if (command_ == ConsoleCommand::Backup)
    mode = ReadBackMode::Backup;
  else if (run_.compare)
    mode = ReadBackMode::Compare;
  else if (!run_.backupDir.empty())
    mode = ReadBackMode::BackupThenUpdate;
  else if (run_.ifChanged)
    mode = ReadBackMode::IfChanged;
  record.mode.store(mode);
  record.backupPath.set(backupPath_);
}

std::string ConsoleReport::prepare(const SessionInputs& inputs) {
  // A backup whose folder is not there is refused before the device is touched.
  std::string folderRefusal;
  if (!backupPath_.empty()) {
    std::error_code ec;
    const std::filesystem::path folder = pathFromUtf8(backupPath_).parent_path();
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
      folderRefusal = "Cannot write the backup file " + backupPath_ + ": its folder does not exist";
  }
  // Today's console run looks at nothing more than it always did.
  if (!json_ && !run_.strict) return folderRefusal;
  const ConnectionType type = inputs.connection;
  const int index = type == ConnectionType::Usb ? inputs.link.usbKind : inputs.device;
  const bool withFile = command_ == ConsoleCommand::Update;
  const std::filesystem::path path = pathFromUtf8(options_.firmwarePath);

  // The identification of the window's firmware field, on a sector map of its own.
  FirmwareField field;
  bool regularFile = false;
  std::string text;
  if (withFile) {
    std::error_code ec;
    regularFile = std::filesystem::is_regular_file(path, ec);
    IdentifyRequest request;
    request.firmwarePath = path;
    request.connection = type;
    request.device = type == ConnectionType::Usb ? 0 : inputs.device;
    if (type == ConnectionType::Usb) request.usbKinds = {inputs.link.usbKind};
    SectorMap map;
    TextReport report;
    identifyFirmware(request, field, map, report);
    if (regularFile) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream all;
      all << in.rdbuf();
      text = all.str();
    }
  }
  const bool identified = field.recognised();
  const bool endRecord = regularFile && endsWithEndRecord(text);

  if (json_) {
    JsonEvent e = JsonLines::event("start");
    e["tool"] = "zqbootloader";
    e["version"] = programVersion();
    e["mode"] = modeName(run_, command_);
    JsonEvent link;
    switch (type) {
      case ConnectionType::Serial:
        link["type"] = "serial";
        link["port"] = options_.connection;
        link["baud"] = inputs.link.userBaud;
        link["parity"] = textAt(kParityTexts, inputs.link.parityIndex);
        link["protocol"] = textAt(kProtocolTexts, inputs.link.protocolIndex);
        link["address"] = inputs.link.address;
        break;
      case ConnectionType::Ethernet:
        link["type"] = "ethernet";
        link["ip"] = inputs.link.ipAddress;
        link["bootloader"] = ethernetProcedureId(inputs.device).starts_with("T") ? "tcp" : "udp";
        break;
      case ConnectionType::Usb: link["type"] = "usb"; break;
    }
    link["serial_number"] = options_.serialNumber;
    e["link"] = link;
    JsonEvent device;
    device["key"] = deviceKey(type, index);
    device["model"] = type == ConnectionType::Usb
                          ? usbKindName(index)
                          : deviceNames(type)[static_cast<std::size_t>(inputs.device)];
    e["device"] = device;
    if (withFile) {
      JsonEvent file;
      file["path"] = options_.firmwarePath;
      std::error_code ec;
      const auto size = regularFile ? std::filesystem::file_size(path, ec) : 0;
      file["size"] = regularFile && !ec ? JsonEvent(size) : JsonEvent(nullptr);
      const std::string sha = regularFile ? fileSha256(path) : std::string();
      file["sha256"] = sha.empty() ? JsonEvent(nullptr) : JsonEvent(sha);
      file["end_record"] = regularFile ? JsonEvent(endRecord) : JsonEvent(nullptr);
      e["file"] = file;
      JsonEvent id;
      id["text"] = field.text;
      id["recognised"] = identified;
      e["identification"] = id;
    } else {
      e["file"] = nullptr;
      e["identification"] = nullptr;
    }
    e["backup"] = backupPath_.empty() ? JsonEvent(nullptr) : JsonEvent(backupPath_);
    e["strict"] = run_.strict;
    json_->emit(e);
  }

  if (!folderRefusal.empty()) return folderRefusal;
  // A file that is not there is refused by the reader with its own text.
  if (!withFile || !regularFile) return {};
  if (run_.strict) {
    if (!identified)
      return "Refused by --strict: the file is not identified as firmware of this model (" + field.text + ")";
    if (!endRecord) return "Refused by --strict: the file ends without its end record";
  } else if (json_) {
    if (!identified) json_->warning("identification", field.text);
    if (!endRecord) json_->warning("end-record", "The file ends without its end record");
  }
  return {};
}

void ConsoleReport::tick(const SessionState& state) {
  if (!json_) return;
  const std::string status = state.statusText();
  if (status != lastStatus_) {
    lastStatus_ = status;
    const std::string prefix = firstCharacters(status, 5);
    if (!status.empty() && prefix != lastPrefix_) {
      lastPrefix_ = prefix;
      json_->message(status, "status");
    }
  }
  // The worker clears the counts before it begins a step, so counts read after the generation
  // are the running step's.
  const std::uint64_t generation = json_->generation();
  json_->progress(generation, state.record.progressDone.load(), state.record.progressTotal.load());
}

std::string ConsoleReport::closingText(const SessionState& state) const {
  const RunRecord& record = state.record;
  if (command_ == ConsoleCommand::Backup) return "Backup written to " + backupPath_;
  if (run_.compare) return std::string(record.comparison.load() == 2 ? kDiffersText : kAlreadyText);
  if (run_.ifChanged && record.comparison.load() == 1) return std::string(kAlreadyText);
  return std::string(kUpdatedText);
}

void ConsoleReport::completed(const SessionState& state) {
  if (!backupPath_.empty() && command_ == ConsoleCommand::Update) {
    const std::string written = "Backup written to " + backupPath_;
    if (json_)
      json_->message(written, "info");
    else
      consolePrint(written + "\r\n");
  }
  const std::string text = closingText(state);
  if (json_)
    json_->message(text, "info");
  else
    consolePrint(text + "\r\n");
}

int ConsoleReport::finish(int sessionExitCode, const SessionState* state) {
  int code = sessionExitCode;
  const RunRecord* record = state != nullptr ? &state->record : nullptr;
  if (code == 0 && run_.compare && record != nullptr && record->comparison.load() == 2) code = kExitDiffers;
  if (!json_) return code;

  JsonEvent e = JsonLines::event("result");
  const std::string error = json_->lastError();
  std::string_view outcome = "updated";
  JsonEvent errorClass = nullptr;
  if (code == kExitDiffers) {
    outcome = "differs";
  } else if (code != 0) {
    const std::string_view cls = (code > 0 && code <= 10) ? error_class::kUsage : errorClassOf(error);
    errorClass = cls;
    outcome = cls == error_class::kCancelled  ? "cancelled"
              : refusedBeforeContact(cls)     ? "refused"
                                              : "failed";
  } else if (command_ == ConsoleCommand::Backup || (record != nullptr && record->comparison.load() == 1)) {
    outcome = "unchanged";
  }
  e["outcome"] = outcome;
  e["error_class"] = errorClass;
  e["exit_code"] = processExitCode(code);
  e["message"] = json_->lastText();
  e["elapsed_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  e["sectors_erased"] = record != nullptr ? record->sectorsErased.load() : 0;
  e["sectors_written"] = record != nullptr ? record->sectorsWritten.load() : 0;
  e["sectors_verified"] = record != nullptr ? record->sectorsVerified.load() : 0;
  JsonEvent mismatch = nullptr;
  if (record != nullptr) {
    const std::int64_t at = record->firstMismatch.load() >= 0 ? record->firstMismatch.load()
                                                              : record->compareMismatch.load();
    if (at >= 0) mismatch = hexAddress(at, record->mismatchDigits.load());
  }
  e["first_mismatch"] = mismatch;
  e["sectors_read"] = record != nullptr ? record->sectorsRead.load() : 0;
  std::error_code ec;
  const bool backupThere = !backupPath_.empty() && record != nullptr && record->sectorsRead.load() > 0 &&
                           std::filesystem::exists(pathFromUtf8(backupPath_), ec);
  e["backup"] = backupThere ? JsonEvent(backupPath_) : JsonEvent(nullptr);
  json_->emit(e);
  return code;
}

}  // namespace zq
