// The system HID layer on Linux: hidapi over hidraw for the list, the open, the attributes, the
// product string and the reports; the report sizes from the hidraw report descriptor in sysfs
// (this hidapi has no call for the descriptor); arrival and removal from a libudev monitor of
// the hidraw subsystem.
//
// hidraw writes block until the device took the report (or the kernel's own limit passes), so
// each open device writes on a thread of its own and write() waits for it at most its limit.
// hidapi reads cannot be interrupted; a read waits in slices of 10 ms and looks for a cancel
// between them, returning the moment a report is there.
#include <fcntl.h>
#include <hidapi.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "link/hid_backend.h"
#include "link/hid_report_descriptor.h"

namespace zq {

namespace {

constexpr auto kReadSlice = std::chrono::milliseconds(10);

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x110000) {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// /dev/hidrawN -> /sys/class/hidraw/hidrawN/device/report_descriptor
std::string descriptorPath(const std::string& devicePath) {
  const auto slash = devicePath.rfind('/');
  const std::string node = slash == std::string::npos ? devicePath : devicePath.substr(slash + 1);
  return "/sys/class/hidraw/" + node + "/device/report_descriptor";
}

HidOpenError openErrorOf(int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return HidOpenError::NotFound;
    case EACCES:
    case EPERM: return HidOpenError::Denied;
    case EBUSY: return HidOpenError::Busy;
    case EIO: return HidOpenError::NotFunctioning;
    default: return HidOpenError::Other;
  }
}

class HidrawHandle final : public HidHandle {
 public:
  HidrawHandle(hid_device* device, std::string path) : device_(device), path_(std::move(path)) {}

  ~HidrawHandle() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      cancelled_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
    hid_close(device_);
  }

  std::optional<HidAttributes> attributes() override {
    const hid_device_info* info = hid_get_device_info(device_);
    if (info == nullptr) return std::nullopt;
    return HidAttributes{info->vendor_id, info->product_id};
  }

  std::optional<HidCaps> caps(HidCapsError& error) override {
    std::ifstream in(descriptorPath(path_), std::ios::binary);
    if (!in) {
      error = {true, errno != 0 ? errno : ENOENT};
      return std::nullopt;
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    auto caps = reportSizesFromDescriptor(bytes);
    if (!caps) error = {false, EINVAL};
    return caps;
  }

  std::optional<std::string> productString() override {
    // 256 bytes of UTF-16 on the device side: at most 127 characters and the terminator.
    wchar_t text[128] = {};
    if (hid_get_product_string(device_, text, std::size(text)) != 0) return std::nullopt;
    std::string out;
    for (const wchar_t* p = text; *p != 0 && p < text + std::size(text); ++p)
      appendUtf8(out, static_cast<char32_t>(*p));
    if (out.empty()) return std::nullopt;
    return out;
  }

  bool write(const HidReport& report, std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    if (!writer_.joinable()) writer_ = std::thread([this] { writeLoop(); });
    // A report whose write is still under way (it ran out of time) goes first.
    if (!changed_.wait_until(lock, deadline, [&] { return cancelled_ || !pending_; })) return false;
    if (cancelled_) return false;
    outgoing_ = report;
    pending_ = true;
    const std::uint64_t mine = ++posted_;
    changed_.notify_all();
    if (!changed_.wait_until(lock, deadline, [&] { return cancelled_ || done_ >= mine; }))
      return false;
    return done_ >= mine && lastWriteOk_;
  }

  HidRead read(HidReport& report, std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (cancelled()) return HidRead::Failed;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return HidRead::TimedOut;
      const int slice = static_cast<int>(std::min(left, kReadSlice).count());
      report.fill(0);
      const int n = hid_read_timeout(device_, report.data(), report.size(), slice);
      if (n < 0) return HidRead::Failed;
      if (n > 0) return HidRead::Report;
    }
  }

  void cancel() override {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
  }

 private:
  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  void writeLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || pending_; });
      if (stop_) return;
      const HidReport report = outgoing_;
      lock.unlock();
      const int n = hid_write(device_, report.data(), report.size());
      lock.lock();
      lastWriteOk_ = n == static_cast<int>(report.size());
      pending_ = false;
      done_ = posted_;
      changed_.notify_all();
    }
  }

  hid_device* device_;
  std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread writer_;
  HidReport outgoing_{};
  bool pending_ = false;
  bool lastWriteOk_ = false;
  bool cancelled_ = false;
  bool stop_ = false;
  std::uint64_t posted_ = 0;
  std::uint64_t done_ = 0;
};

class HidrawBackend final : public HidBackend {
 public:
  HidrawBackend() { hid_init(); }
  ~HidrawBackend() override { unwatch(); }

  bool listInterfaces(std::vector<HidInterfaceInfo>& out, int& code) override {
    out.clear();
    hid_device_info* all = hid_enumerate(0, 0);
    if (all == nullptr) {
      // No list both when there is no device and when udev failed; only the latter says udev.
      const wchar_t* why = hid_error(nullptr);
      if (why != nullptr && std::wcsstr(why, L"udev") != nullptr) {
        code = ENODEV;
        return false;
      }
    }
    for (const hid_device_info* p = all; p != nullptr; p = p->next) {
      if (p->path == nullptr) continue;
      out.push_back({p->path, p->vendor_id, p->product_id});
    }
    hid_free_enumeration(all);
    return true;
  }

  std::unique_ptr<HidHandle> open(const std::string& path, HidOpenResult& result) override {
    result = {};
    hid_device* device = hid_open_path(path.c_str());
    if (device == nullptr) {
      // hidapi keeps no error code; a plain open of the node tells why.
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      const int err = fd < 0 ? errno : EIO;
      if (fd >= 0) ::close(fd);
      result.code = err;
      result.error = openErrorOf(err);
      return nullptr;
    }
    return std::make_unique<HidrawHandle>(device, path);
  }

  bool watch(std::function<void(HidChange)> onChange) override {
    std::lock_guard guard(watchMutex_);
    {
      std::lock_guard lock(callbackMutex_);
      callback_ = std::move(onChange);
    }
    if (monitorThread_.joinable()) return true;
    udev_ = udev_new();
    if (udev_ == nullptr) return false;
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_ == nullptr || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
      releaseMonitor();
      return false;
    }
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) {
      releaseMonitor();
      return false;
    }
    monitorThread_ = std::thread([this] { monitorLoop(); });
    return true;
  }

  void unwatch() override {
    std::lock_guard guard(watchMutex_);
    if (monitorThread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(stopFd_, &one, sizeof one);
      monitorThread_.join();
    }
    releaseMonitor();
    std::lock_guard lock(callbackMutex_);
    callback_ = nullptr;
  }

 private:
  void releaseMonitor() {
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    if (udev_ != nullptr) udev_unref(udev_);
    if (stopFd_ >= 0) ::close(stopFd_);
    monitor_ = nullptr;
    udev_ = nullptr;
    stopFd_ = -1;
  }

  void monitorLoop() {
    pollfd fds[2] = {{udev_monitor_get_fd(monitor_), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      udev_device* device = udev_monitor_receive_device(monitor_);
      if (device == nullptr) continue;
      const char* action = udev_device_get_action(device);
      std::optional<HidChange> change;
      if (action != nullptr && std::strcmp(action, "add") == 0) change = HidChange::Arrival;
      if (action != nullptr && std::strcmp(action, "remove") == 0) change = HidChange::Removal;
      udev_device_unref(device);
      if (!change) continue;
      std::lock_guard lock(callbackMutex_);
      if (callback_) callback_(*change);
    }
  }

  std::mutex watchMutex_;     // watch and unwatch
  std::mutex callbackMutex_;  // the callback, and a callback that runs
  std::function<void(HidChange)> callback_;
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  int stopFd_ = -1;
  std::thread monitorThread_;
};

}  // namespace

std::unique_ptr<HidBackend> makeSystemHidBackend() { return std::make_unique<HidrawBackend>(); }

}  // namespace zq
