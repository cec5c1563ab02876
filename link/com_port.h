// The serial link record: one port object with its line settings. The frame buffers are the
// session's (link/frame_buffers.h).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "catalogue/device_settings.h"
#include "image/report.h"

namespace zq {

// A serial device behind the port object. The system backend sits on libserialport; tests
// put a scripted one in its place.
class SerialBackend {
 public:
  virtual ~SerialBackend() = default;
  // Opens and configures the device: 8 data bits, 1 stop bit, parity 0 none / 1 even / 2 odd,
  // reads end when the count has arrived, 100 ms pass between bytes, or readTimeoutMs pass.
  // Returns 0, or 2 (no such port), 5 (busy or not permitted), 31 (not working), other codes.
  virtual int open(const std::string& path, std::uint32_t baud, int parity,
                   std::uint32_t readTimeoutMs) = 0;
  virtual void close() = 0;  // purges and closes; harmless when closed; any thread
  virtual bool isOpen() const = 0;
  virtual void write(const std::uint8_t* bytes, std::size_t count) = 0;
  virtual int read(std::uint8_t* buffer, std::size_t count) = 0;  // bytes read, 0 on time-out
  virtual void clearErrors() = 0;
  // Waits until the bytes written so far have left the line, as long as they take on the wire
  // at the speed of the open; ends at once when the port is closed from another thread.
  virtual void drain() {}
  // Bytes received and not yet read, without waiting; 0 when closed or unknown.
  virtual std::size_t pending() { return 0; }
};

// The system serial port: libserialport where it knows the device, plain termios for the
// terminals it does not describe (pseudo-terminals). The port is held exclusively: a second
// open of the same device, from any process, gives 5.
std::unique_ptr<SerialBackend> makeSystemSerialBackend();

// Text of an open error code: 2, 5, 31 and any other.
std::string comPortErrorText(int code);

class ComPort {
 public:
  ComPort(const DeviceSettings& settings, std::unique_ptr<SerialBackend> backend);

  // Opens COM<portNumber> at the given speed: 0 on success, else the error code with the
  // matching text in report.lastError(). Sets resetWaitMs on every attempt; a successful open
  // uses the parity choice and resets it to 0. Callers close first; a port still open is
  // closed before the new open, so that no handle is left behind.
  int open(std::uint32_t baud, std::uint32_t readTimeoutMs, Report& report);
  void close();  // callable from another thread; a blocking read then ends with 0 bytes
  bool isOpen() const;
  void write(const std::uint8_t* bytes, std::size_t count);
  int read(std::uint8_t* buffer, std::size_t count);
  void clearErrors();
  std::size_t pending();
  void drain();  // before a close that changes the line settings

  std::string devicePath() const;  // path of COM<portNumber>

  // Port fields.
  std::atomic<int> portNumber{0};
  std::atomic<int> parityChoice{0};  // applies to the next successful open only
  std::atomic<std::uint32_t> resetWaitMs{0};
  std::atomic<std::uint32_t> baud{0};  // speed of the current open

  SerialBackend& backend() { return *backend_; }

 private:
  const DeviceSettings& settings_;
  std::unique_ptr<SerialBackend> backend_;
};

}  // namespace zq
