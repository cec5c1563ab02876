#include "app/json_events.h"

#include <array>
#include <utility>

#include "app/console_output.h"

namespace zq {
namespace {

struct ClassRule {
  std::string_view fragment;
  std::string_view errorClass;
};

// Tested in this order; the first fragment found in the text names the class. A transfer error
// whose reason is a device that does not answer counts as a silent device.
constexpr std::array<ClassRule, 49> kRules{{
    {"Update cancelled", error_class::kCancelled},
    {"отличаются от исходных", error_class::kVerifyMismatch},
    {"Device with specified serial number is not found", error_class::kNotFound},
    {"Соединение USB уже занято", error_class::kBusy},
    {"занято другой программой", error_class::kBusy},
    {"данного COM-порта не существует", error_class::kPortMissing},
    {"COM-порт занят", error_class::kPortBusy},
    {"Неудачная попытка авторизации", error_class::kLogin},
    {"Команда не принята", error_class::kDeviceRefused},
    {"Ошибка передачи", error_class::kTransfer},
    {"Устройство не отвечает", error_class::kDeviceSilent},
    {"Превышено время ожидания", error_class::kDeviceSilent},
    {"истекло время ожидания", error_class::kDeviceSilent},
    {"Не удалось установить соединение", error_class::kDeviceSilent},
    {"Не удалось перевести устройство", error_class::kDeviceRefused},
    {"шибка записи в память", error_class::kDeviceRefused},
    {"Команда установки соединения не принята", error_class::kDeviceRefused},
    {"Не совпадает ID", error_class::kDeviceRefused},
    {"не поддерж", error_class::kDeviceRefused},
    {"Не задан Key", error_class::kDeviceRefused},
    {"не совпадает hash", error_class::kDeviceRefused},
    {"Не удалось записать серийный номер", error_class::kDeviceRefused},
    {"Ошибка при тестировании Flash", error_class::kDeviceRefused},
    {"файл не существует", error_class::kFile},
    {"неправильный формат файла", error_class::kFile},
    {"некорректная строка", error_class::kFile},
    {"смещение превышает допустимое", error_class::kFile},
    {"данные в boot flash", error_class::kFile},
    {"данные в защищенной области", error_class::kFile},
    {"превышен размер", error_class::kFile},
    {"файл поврежден", error_class::kFile},
    {"это папка, а не файл", error_class::kFile},
    {"это не обычный файл", error_class::kFile},
    {"не удалось прочитать файл", error_class::kFile},
    {"неверная контрольная сумма", error_class::kFile},
    {"недопустимый символ", error_class::kFile},
    {"попытка записи в защищенный сектор памяти", error_class::kFile},
    {"Файл не содержит данных прошивки", error_class::kFile},
    {"Refused by --strict", error_class::kFile},
    {"Backup not possible", error_class::kFile},
    {"Cannot write the backup file", error_class::kFile},
    {"не реализовано", error_class::kDeviceRefused},
    {"Некорректный IP адрес", error_class::kUsage},
    {"Неизвестный тип подключения", error_class::kUsage},
    {"Соединение прервано", error_class::kTransfer},
    {"Соединение разорвано", error_class::kTransfer},
    {"error: fail to", error_class::kTransfer},
    {"Backup failed", error_class::kTransfer},
    {"Read-back of sector", error_class::kTransfer},
}};

}  // namespace

std::string_view errorClassOf(std::string_view text) {
  for (const ClassRule& rule : kRules)
    if (text.find(rule.fragment) != std::string_view::npos) return rule.errorClass;
  return error_class::kTransfer;
}

bool refusedBeforeContact(std::string_view errorClass) {
  return errorClass == error_class::kUsage || errorClass == error_class::kFile;
}

JsonEvent JsonLines::event(std::string_view name) {
  JsonEvent e;
  e["v"] = 1;
  e["event"] = name;
  return e;
}

void JsonLines::emit(const JsonEvent& event) {
  std::lock_guard lock(mutex_);
  writeLocked(event);
}

void JsonLines::writeLocked(const JsonEvent& event) {
  // A text that is not valid UTF-8 (a path on a system with another code page) is written
  // with its bad bytes replaced, never as broken JSON.
  std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  console_output::write(line);
}

void JsonLines::message(std::string_view text, std::string_view level) {
  {
    std::lock_guard lock(mutex_);
    lastText_ = text;
    if (level == "error") lastError_ = text;
  }
  JsonEvent e = event("message");
  e["level"] = level;
  e["text"] = text;
  emit(e);
}

void JsonLines::warning(std::string_view code, std::string_view text) {
  JsonEvent e = event("warning");
  e["code"] = code;
  e["text"] = text;
  emit(e);
}

void JsonLines::step(std::string_view name, bool begin, bool ok) {
  JsonEvent e = event("step");
  e["phase"] = begin ? "begin" : "end";
  e["step"] = name;
  if (!begin) e["ok"] = ok;
  std::lock_guard lock(mutex_);
  if (begin) {
    step_ = name;
    stepStart_ = std::chrono::steady_clock::now();
    done_ = total_ = 0;
    ++generation_;
  }
  running_ = begin;
  writeLocked(e);
}

std::uint64_t JsonLines::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void JsonLines::progress(std::uint64_t seen, std::uint32_t done, std::uint32_t total) {
  JsonEvent e = event("progress");
  {
    std::lock_guard lock(mutex_);
    // Counts read before a step began, or after it ended, are no progress of a running step.
    if (!running_ || seen != generation_) return;
    if (total == 0 || (done == done_ && total == total_)) return;
    done_ = done;
    total_ = total;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stepStart_).count();
    // An erase counts what the device reports (sectors or blocks), not bytes on the wire.
    const bool sectors = step_ != "erase";
    const std::uint64_t bytes = sectors ? static_cast<std::uint64_t>(done) * 1024 : 0;
    e["step"] = step_;
    e["done"] = done;
    e["total"] = total;
    e["bytes"] = bytes;
    e["rate_bps"] = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
    e["remaining_s"] = done > 0 ? seconds / done * static_cast<double>(total - std::min(done, total)) : 0.0;
    writeLocked(e);
  }
}

std::string JsonLines::lastText() const {
  std::lock_guard lock(mutex_);
  return lastError_.empty() ? lastText_ : lastError_;
}

std::string JsonLines::lastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

}  // namespace zq
