#include "link/com_port.h"

namespace zq {

std::string comPortErrorText(int code) {
  switch (code) {
    case 2:
      return "данного COM-порта не существует";
    case 5:
      return "COM-порт занят другим приложением";
    case 31:
      return "COM-порт не работает";
    default:
      return "какая-то ошибка (№" + std::to_string(code) + ")";
  }
}

ComPort::ComPort(const DeviceSettings& settings, std::unique_ptr<SerialBackend> backend)
    : settings_(settings), backend_(std::move(backend)) {}

std::string ComPort::devicePath() const { return settings_.portPath(portNumber.load()); }

int ComPort::open(std::uint32_t speed, std::uint32_t readTimeoutMs, Report& report) {
  // The time the bootloader-entry burst (3825 bytes at 10 bits) takes on the wire.
  resetWaitMs.store(speed == 0 ? 0 : 38250000U / speed);
  int parity = parityChoice.load();
  if (parity < 0 || parity > 2) parity = 0;
  int code = backend_->open(devicePath(), speed, parity, readTimeoutMs);
  if (code != 0) {
    report.setLastError(comPortErrorText(code));
    return code;
  }
  parityChoice.store(0);
  baud.store(speed);
  return 0;
}

void ComPort::close() { backend_->close(); }

bool ComPort::isOpen() const { return backend_->isOpen(); }

void ComPort::write(const std::uint8_t* bytes, std::size_t count) { backend_->write(bytes, count); }

int ComPort::read(std::uint8_t* buffer, std::size_t count) { return backend_->read(buffer, count); }

void ComPort::clearErrors() { backend_->clearErrors(); }

void ComPort::drain() { backend_->drain(); }

std::size_t ComPort::pending() { return backend_->pending(); }

}  // namespace zq
