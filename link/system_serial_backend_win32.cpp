// The serial port of the machine on Windows: a COM device opened with CreateFile, its line
// settings in the device control block, its read limits in COMMTIMEOUTS. The port is held
// exclusively: besides the driver's own exclusion (which not every system has: Wine lets two
// programs open one port), a named mutex per port keeps a second open of ours off with 5. A read returns when the
// count has arrived, 100 ms pass between two bytes, or the read time-out has passed since the
// call. close() from another thread cancels a read or write in progress, which then ends with
// what it had; one mutex keeps the handle from being closed under a read or write.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "link/com_port.h"
#include "link/utf16_win32.h"

namespace zq {

namespace {

using Clock = std::chrono::steady_clock;
constexpr DWORD kDriverBuffer = 10000;  // bytes each way
constexpr DWORD kIntervalTimeoutMs = 100;
constexpr DWORD kWritePerByteMs = 200;
constexpr DWORD kWriteConstantMs = 100;

// The system's error code of a failed open, as the port layer reports it: 2 no such port,
// 5 held by another program, 31 not working, any other as it is. A port held by another
// program reports a sharing violation on some systems (Wine among them) where Windows itself
// reports access denied; both mean the same to the user.
int openErrorCode(DWORD error) {
  if (error == ERROR_SHARING_VIOLATION) return ERROR_ACCESS_DENIED;
  if (error == ERROR_SUCCESS) return ERROR_GEN_FAILURE;
  return static_cast<int>(error);
}

// The name of the mutex that marks a port as held: the device path without backslashes and
// question marks, in upper case ("\\\\.\\COM3" gives "ZQSERIAL.COM3").
std::wstring portLockName(const std::string& path) {
  std::wstring name = L"ZQSERIAL";
  for (wchar_t c : win32::widen(path)) {
    if (c == L'\\' || c == L'?') continue;
    name += (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
  }
  return name;
}

BYTE parityCode(int parity) {
  switch (parity) {
    case 1: return EVENPARITY;
    case 2: return ODDPARITY;
    default: return NOPARITY;
  }
}

class SystemSerialBackend final : public SerialBackend {
 public:
  SystemSerialBackend() : wake_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~SystemSerialBackend() override {
    close();
    if (wake_ != nullptr) ::CloseHandle(wake_);
  }

  int open(const std::string& path, std::uint32_t baud, int parity,
           std::uint32_t readTimeoutMs) override {
    std::lock_guard lock(io_);
    closeLocked();
    const HANDLE portLock = ::CreateMutexW(nullptr, TRUE, portLockName(path).c_str());
    if (portLock == nullptr) return ERROR_ACCESS_DENIED;  // another user's program holds it
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
      ::CloseHandle(portLock);
      return ERROR_ACCESS_DENIED;
    }
    // Read and write, no sharing, the existing device only.
    const HANDLE h = ::CreateFileW(win32::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      ::CloseHandle(portLock);
      return openErrorCode(error);
    }

    // The configuration calls' results are not examined, as on every serial layer: a driver
    // that refuses one of them still gives a usable port.
    ::SetCommMask(h, EV_RXFLAG);
    ::SetupComm(h, kDriverBuffer, kDriverBuffer);
    ::PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    COMMTIMEOUTS timeouts{};
    ::GetCommTimeouts(h, &timeouts);
    timeouts.ReadIntervalTimeout = kIntervalTimeoutMs;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = readTimeoutMs;
    timeouts.WriteTotalTimeoutMultiplier = kWritePerByteMs;
    timeouts.WriteTotalTimeoutConstant = kWriteConstantMs;
    ::SetCommTimeouts(h, &timeouts);
    ::SetCommMask(h, EV_RXCHAR | EV_RXFLAG);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ::GetCommState(h, &dcb);
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.StopBits = ONESTOPBIT;
    dcb.Parity = parityCode(parity);
    ::SetCommState(h, &dcb);

    {
      std::lock_guard handleLock(handleMutex_);
      handle_ = h;
    }
    portLock_ = portLock;
    charTime_ = baud == 0 ? Clock::duration::zero()
                          : std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
                                (parity == 0 ? 10LL : 11LL) * 1000000000LL / baud));
    lineFreeAt_ = Clock::now();
    open_.store(true);
    return 0;
  }

  void close() override {
    cancel_.store(true);
    ::SetEvent(wake_);
    {
      // A read or write of another thread ends at once instead of at its time-out.
      std::lock_guard handleLock(handleMutex_);
      if (handle_ != INVALID_HANDLE_VALUE) ::CancelIoEx(handle_, nullptr);
    }
    std::lock_guard lock(io_);
    closeLocked();
    ::ResetEvent(wake_);
    cancel_.store(false);
  }

  bool isOpen() const override { return open_.load(); }

  void write(const std::uint8_t* bytes, std::size_t count) override {
    std::lock_guard lock(io_);
    if (handle_ == INVALID_HANDLE_VALUE || count == 0) return;
    lineFreeAt_ = std::max(lineFreeAt_, Clock::now()) + charTime_ * static_cast<long>(count);
    std::size_t done = 0;
    while (done < count && !cancel_.load()) {
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(count - done, 1u << 20));
      if (!::WriteFile(handle_, bytes + done, want, &n, nullptr) || n == 0) return;
      done += n;
    }
  }

  int read(std::uint8_t* buffer, std::size_t count) override {
    std::lock_guard lock(io_);
    if (handle_ == INVALID_HANDLE_VALUE || count == 0 || cancel_.load()) return 0;
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 20));
    if (!::ReadFile(handle_, buffer, want, &n, nullptr)) {
      // Cancelled by close(), or the device went away: what arrived counts.
      return cancel_.load() ? 0 : static_cast<int>(n);
    }
    return static_cast<int>(n);
  }

  void drain() override {
    std::lock_guard lock(io_);
    if (handle_ == INVALID_HANDLE_VALUE) return;
    // The driver's transmit queue empties first; the wire time of what was written has to
    // pass before the line settings change, also where the queue reports empty at once.
    const auto limit = std::max(lineFreeAt_, Clock::now()) + std::chrono::seconds(1);
    for (;;) {
      if (cancel_.load()) return;
      const auto now = Clock::now();
      DWORD errors = 0;
      COMSTAT status{};
      const bool empty = !::ClearCommError(handle_, &errors, &status) || status.cbOutQue == 0;
      if ((empty && now >= lineFreeAt_) || now >= limit) return;
      const auto until = empty ? lineFreeAt_ : std::min(limit, now + std::chrono::milliseconds(10));
      const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      if (::WaitForSingleObject(wake_, static_cast<DWORD>(std::max<long long>(waitMs, 1))) ==
          WAIT_OBJECT_0)
        return;
    }
  }

  void clearErrors() override {
    std::lock_guard lock(io_);
    if (handle_ == INVALID_HANDLE_VALUE) return;
    DWORD errors = 0;
    COMSTAT status{};
    ::ClearCommError(handle_, &errors, &status);
  }

 private:
  void closeLocked() {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    open_.store(false);
    ::PurgeComm(handle_, PURGE_TXCLEAR);
    ::PurgeComm(handle_, PURGE_RXCLEAR);
    ::PurgeComm(handle_, PURGE_TXABORT);
    ::PurgeComm(handle_, PURGE_RXABORT);
    std::lock_guard handleLock(handleMutex_);
    ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    ::CloseHandle(portLock_);
    portLock_ = nullptr;
  }

  std::mutex io_;
  std::mutex handleMutex_;  // guards handle_ for close() of another thread; never held long
  std::atomic<bool> cancel_{false};
  std::atomic<bool> open_{false};
  const HANDLE wake_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  HANDLE portLock_ = nullptr;  // the held port's mutex
  Clock::duration charTime_{};
  Clock::time_point lineFreeAt_{};  // when the bytes written so far have left the line
};

}  // namespace

std::unique_ptr<SerialBackend> makeSystemSerialBackend() {
  return std::make_unique<SystemSerialBackend>();
}

}  // namespace zq
