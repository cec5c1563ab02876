// The system HID layer on Windows: the HID interfaces listed by SetupAPI, opened as overlapped
// files; attributes, report sizes and product string from the HID library "hid.dll", which is
// loaded at run time and whose six entry points are looked up by name; arrival and removal
// through device-interface notifications to a message-only window on a thread of its own.
//
// A read or write waits for its completion, for cancel() or for its limit; one that does not
// complete is cancelled and its end awaited, so that no transfer is left pending on a buffer
// that goes away.
#include <windows.h>
#include <dbt.h>
#include <setupapi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "link/hid_backend.h"
#include "link/hid_library_win32.h"
#include "link/utf16_win32.h"

namespace zq {

namespace {

// The HID library's types, as the HID class documents them.
struct HiddAttributes {
  ULONG Size;
  USHORT VendorID;
  USHORT ProductID;
  USHORT VersionNumber;
};

struct HidpCaps {
  USHORT Usage;
  USHORT UsagePage;
  USHORT InputReportByteLength;
  USHORT OutputReportByteLength;
  USHORT FeatureReportByteLength;
  USHORT Reserved[17];
  USHORT NumberLinkCollectionNodes;
  USHORT NumberInputButtonCaps;
  USHORT NumberInputValueCaps;
  USHORT NumberInputDataIndices;
  USHORT NumberOutputButtonCaps;
  USHORT NumberOutputValueCaps;
  USHORT NumberOutputDataIndices;
  USHORT NumberFeatureButtonCaps;
  USHORT NumberFeatureValueCaps;
  USHORT NumberFeatureDataIndices;
};

using PreparsedData = void*;
using GetHidGuidFn = void(__stdcall*)(GUID*);
using GetProductStringFn = BOOLEAN(__stdcall*)(HANDLE, void*, ULONG);
using FreePreparsedDataFn = BOOLEAN(__stdcall*)(PreparsedData);
using GetAttributesFn = BOOLEAN(__stdcall*)(HANDLE, HiddAttributes*);
using GetPreparsedDataFn = BOOLEAN(__stdcall*)(HANDLE, PreparsedData*);
using GetCapsFn = LONG(__stdcall*)(PreparsedData, HidpCaps*);

// The library, loaded once for the process.
class HidLibrary {
 public:
  static const HidLibrary& get() {
    static const HidLibrary library;
    return library;
  }

  GetHidGuidFn getHidGuid = nullptr;
  GetProductStringFn getProductString = nullptr;
  FreePreparsedDataFn freePreparsedData = nullptr;
  GetAttributesFn getAttributes = nullptr;
  GetPreparsedDataFn getPreparsedData = nullptr;
  GetCapsFn getCaps = nullptr;
  GUID hidGuid{};
  std::vector<std::string> errors;

 private:
  HidLibrary() {
    // From the system folder only: a hid.dll beside the program is never taken.
    module_ = ::LoadLibraryExW(L"hid.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const DWORD loadError = module_ == nullptr ? ::GetLastError() : 0;
    // In this order, each missing one with its own text.
    look(getHidGuid, "HidD_GetHidGuid", loadError);
    look(getProductString, "HidD_GetProductString", loadError);
    look(freePreparsedData, "HidD_FreePreparsedData", loadError);
    look(getAttributes, "HidD_GetAttributes", loadError);
    look(getPreparsedData, "HidD_GetPreparsedData", loadError);
    look(getCaps, "HidP_GetCaps", loadError);
    if (getHidGuid != nullptr) getHidGuid(&hidGuid);
  }

  template <typename Fn>
  void look(Fn& fn, const char* name, DWORD loadError) {
    DWORD code = loadError;
    if (module_ != nullptr) {
      fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module_, name)));
      if (fn != nullptr) return;
      code = ::GetLastError();
    }
    errors.push_back("Ошибка загрузки " + std::string(name) + " (#" + std::to_string(code) + ")");
  }

  HMODULE module_ = nullptr;
};

// "vid_XXXX" / "pid_XXXX" in a device path (exact case), four hexadecimal digits.
std::optional<std::uint16_t> numberAfter(const std::string& path, const char* tag) {
  const std::size_t at = path.find(tag);
  if (at == std::string::npos || at + 8 > path.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at + 4; i < at + 8; ++i) {
    const char c = path[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return static_cast<std::uint16_t>(value);
}

HidOpenError openErrorOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED: return HidOpenError::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return HidOpenError::Busy;
    case ERROR_GEN_FAILURE: return HidOpenError::NotFunctioning;
    default: return HidOpenError::Other;
  }
}

class Win32HidHandle final : public HidHandle {
 public:
  explicit Win32HidHandle(HANDLE file)
      : file_(file),
        readEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        writeEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        cancelEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ~Win32HidHandle() override {
    cancel();
    {
      // Transfers under way end before the handle and their events go.
      std::lock_guard read(readMutex_);
      std::lock_guard write(writeMutex_);
      ::CloseHandle(file_);
    }
    for (HANDLE h : {readEvent_, writeEvent_, cancelEvent_})
      if (h != nullptr) ::CloseHandle(h);
  }

  std::optional<HidAttributes> attributes() override {
    const HidLibrary& hid = HidLibrary::get();
    if (hid.getAttributes == nullptr) return std::nullopt;
    HiddAttributes a{};
    a.Size = sizeof a;
    if (!hid.getAttributes(file_, &a)) return std::nullopt;
    return HidAttributes{a.VendorID, a.ProductID};
  }

  std::optional<HidCaps> caps(HidCapsError& error) override {
    const HidLibrary& hid = HidLibrary::get();
    PreparsedData data = nullptr;
    if (hid.getPreparsedData == nullptr || !hid.getPreparsedData(file_, &data)) {
      error = {true, static_cast<int>(::GetLastError())};
      return std::nullopt;
    }
    HidpCaps caps{};
    const LONG status = hid.getCaps != nullptr ? hid.getCaps(data, &caps) : 0;
    if (hid.freePreparsedData != nullptr) hid.freePreparsedData(data);
    // HIDP_STATUS_SUCCESS is 0x00110000: success has 0 in the low byte.
    if (hid.getCaps == nullptr || (status & 0xFF) != 0) {
      error = {false, static_cast<int>(status)};
      return std::nullopt;
    }
    return HidCaps{caps.InputReportByteLength, caps.OutputReportByteLength};
  }

  std::optional<std::string> productString() override {
    const HidLibrary& hid = HidLibrary::get();
    wchar_t text[128] = {};  // 256 bytes
    if (hid.getProductString == nullptr || !hid.getProductString(file_, text, sizeof text))
      return std::nullopt;
    text[127] = L'\0';
    const std::string out = win32::narrow(text);
    if (out.empty()) return std::nullopt;
    return out;
  }

  bool write(const HidReport& report, std::chrono::milliseconds limit) override {
    std::lock_guard lock(writeMutex_);
    HidReport buffer = report;
    DWORD n = 0;
    return transfer(false, buffer.data(), writeEvent_, limit, n) == Outcome::Done &&
           n == buffer.size();
  }

  HidRead read(HidReport& report, std::chrono::milliseconds limit) override {
    std::lock_guard lock(readMutex_);
    report.fill(0);
    DWORD n = 0;
    switch (transfer(true, report.data(), readEvent_, limit, n)) {
      case Outcome::Done: return n > 0 ? HidRead::Report : HidRead::Failed;
      case Outcome::TimedOut: return HidRead::TimedOut;
      default: return HidRead::Failed;
    }
  }

  void cancel() override {
    cancelled_.store(true);
    if (cancelEvent_ != nullptr) ::SetEvent(cancelEvent_);
  }

 private:
  enum class Outcome { Done, TimedOut, Failed };

  Outcome transfer(bool reading, std::uint8_t* bytes, HANDLE event, std::chrono::milliseconds limit,
                   DWORD& n) {
    if (cancelled_.load() || event == nullptr) return Outcome::Failed;
    OVERLAPPED ov{};
    ov.hEvent = event;
    ::ResetEvent(event);
    const BOOL started = reading ? ::ReadFile(file_, bytes, kHidReportSize, nullptr, &ov)
                                 : ::WriteFile(file_, bytes, kHidReportSize, nullptr, &ov);
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return Outcome::Failed;
    const HANDLE waits[2] = {event, cancelEvent_};
    const DWORD ms = static_cast<DWORD>(std::max<long long>(limit.count(), 0));
    const DWORD r = ::WaitForMultipleObjects(2, waits, FALSE, ms);
    if (r != WAIT_OBJECT_0) {
      ::CancelIoEx(file_, &ov);
      ::GetOverlappedResult(file_, &ov, &n, TRUE);  // the transfer has ended when this returns
      return r == WAIT_TIMEOUT ? Outcome::TimedOut : Outcome::Failed;
    }
    if (!::GetOverlappedResult(file_, &ov, &n, FALSE)) return Outcome::Failed;
    return Outcome::Done;
  }

  HANDLE file_;
  HANDLE readEvent_;
  HANDLE writeEvent_;
  HANDLE cancelEvent_;
  std::mutex readMutex_;
  std::mutex writeMutex_;
  std::atomic<bool> cancelled_{false};
};

// Arrival and removal of HID interfaces: a message-only window registered for device-interface
// notifications of the HID class, on a thread that runs its messages.
class DeviceWatch {
 public:
  explicit DeviceWatch(std::function<void(HidChange)>& callback, std::mutex& callbackMutex)
      : callback_(callback), callbackMutex_(callbackMutex) {}
  ~DeviceWatch() { stop(); }

  bool start() {
    std::unique_lock lock(mutex_);
    thread_ = std::thread([this] { run(); });
    started_.wait(lock, [&] { return state_ != State::Starting; });
    return state_ == State::Running;
  }

  void stop() {
    DWORD id = 0;
    {
      std::lock_guard lock(mutex_);
      id = threadId_;
    }
    if (id != 0) ::PostThreadMessageW(id, WM_QUIT, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

 private:
  enum class State { Starting, Running, Failed };
  static constexpr int kRegisterAttempts = 60;

  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE &&
        (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE)) {
      auto* self = reinterpret_cast<DeviceWatch*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
      if (self != nullptr) {
        std::lock_guard lock(self->callbackMutex_);
        if (self->callback_)
          self->callback_(wParam == DBT_DEVICEARRIVAL ? HidChange::Arrival : HidChange::Removal);
      }
      return TRUE;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
  }

  void run() {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.lpszClassName = L"ZQHidWatch";
    ::RegisterClassExW(&wc);  // fails harmlessly when the class is there already
    HWND window = nullptr;
    HDEVNOTIFY notify = nullptr;
    // Right after the session starts the system's plug-and-play service may not take the
    // registration yet: up to 3 s of tries, 50 ms apart, before notifications are given up.
    for (int attempt = 0; attempt < kRegisterAttempts && notify == nullptr; ++attempt) {
      if (attempt != 0) ::Sleep(50);
      if (window == nullptr) {
        window = ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   instance, nullptr);
        if (window == nullptr) continue;
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      }
      DEV_BROADCAST_DEVICEINTERFACE_W filter{};
      filter.dbcc_size = sizeof filter;
      filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
      filter.dbcc_classguid = HidLibrary::get().hidGuid;
      notify = ::RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    MSG msg;
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the thread's queue
    {
      std::lock_guard lock(mutex_);
      state_ = notify != nullptr ? State::Running : State::Failed;
      if (state_ == State::Running) threadId_ = ::GetCurrentThreadId();
    }
    started_.notify_all();
    if (notify != nullptr) {
      while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
      ::UnregisterDeviceNotification(notify);
    }
    if (window != nullptr) ::DestroyWindow(window);
  }

  std::function<void(HidChange)>& callback_;
  std::mutex& callbackMutex_;
  std::mutex mutex_;
  std::condition_variable started_;
  State state_ = State::Starting;
  DWORD threadId_ = 0;
  std::thread thread_;
};

// The failure text of the last listing, per thread (the window's and a session's listings may
// run at once).
thread_local std::string listingFailure_;

class Win32HidBackend final : public HidBackend {
 public:
  ~Win32HidBackend() override { unwatch(); }

  std::string listingFailure() override { return listingFailure_; }
  std::vector<std::string> loadErrors() override { return HidLibrary::get().errors; }

  bool listInterfaces(std::vector<HidInterfaceInfo>& out, int& code) override {
    out.clear();
    listingFailure_.clear();
    GUID guid = HidLibrary::get().hidGuid;
    const HDEVINFO set =
        ::SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
      code = static_cast<int>(::GetLastError());
      return false;
    }
    bool ok = true;
    for (DWORD index = 0;; ++index) {
      SP_DEVICE_INTERFACE_DATA item{};
      item.cbSize = sizeof item;
      if (!::SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &item)) {
        // The end of the list; another failure ends the walk with what was found, and is shown.
        const DWORD error = ::GetLastError();
        if (error != ERROR_NO_MORE_ITEMS)
          listingFailure_ = "Ошибка USB SetupDiEnumDeviceInterfaces (#" + std::to_string(error) + ")";
        break;
      }
      DWORD size = 0;
      ::SetupDiGetDeviceInterfaceDetailW(set, &item, nullptr, 0, &size, nullptr);
      std::vector<std::uint8_t> buffer(std::max<DWORD>(size, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) + sizeof(wchar_t));
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      if (!::SetupDiGetDeviceInterfaceDetailW(set, &item, detail, size, nullptr, nullptr)) {
        code = static_cast<int>(::GetLastError());
        listingFailure_ = "Ошибка USB SetupDiGetDeviceInterfaceDetail (#" + std::to_string(code) + ")";
        out.clear();
        ok = false;
        break;
      }
      HidInterfaceInfo info;
      info.path = win32::narrow(detail->DevicePath);
      info.vendorId = numberAfter(info.path, "vid_");
      info.productId = numberAfter(info.path, "pid_");
      out.push_back(std::move(info));
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return ok;
  }

  std::unique_ptr<HidHandle> open(const std::string& path, HidOpenResult& result) override {
    result = {};
    const HANDLE file = ::CreateFileW(win32::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      result.code = static_cast<int>(error);
      result.error = openErrorOf(error);
      return nullptr;
    }
    return std::make_unique<Win32HidHandle>(file);
  }

  bool watch(std::function<void(HidChange)> onChange) override {
    std::lock_guard guard(watchMutex_);
    {
      std::lock_guard lock(callbackMutex_);
      callback_ = std::move(onChange);
    }
    if (watch_) return true;
    auto w = std::make_unique<DeviceWatch>(callback_, callbackMutex_);
    if (!w->start()) return false;
    watch_ = std::move(w);
    return true;
  }

  void unwatch() override {
    std::lock_guard guard(watchMutex_);
    watch_.reset();
    std::lock_guard lock(callbackMutex_);
    callback_ = nullptr;
  }

 private:
  std::mutex watchMutex_;
  std::mutex callbackMutex_;
  std::function<void(HidChange)> callback_;
  std::unique_ptr<DeviceWatch> watch_;
};

}  // namespace

std::vector<std::string> hidLibraryLoadErrors() { return HidLibrary::get().errors; }

std::unique_ptr<HidBackend> makeSystemHidBackend() { return std::make_unique<Win32HidBackend>(); }

}  // namespace zq
