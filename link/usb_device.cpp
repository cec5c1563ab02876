#include "link/usb_device.h"

#include <algorithm>
#include <array>
#include <thread>

#include "catalogue/catalogue.h"

namespace zq {

namespace {

// The product numbers a device may have to be listed.
constexpr std::array<std::uint16_t, 15> kProductNumbers = {
    0x0000, 0xE202, 0xE203, 0xE201, 0xE2E2, 0x1201, 0x1001, 0xE305,
    0xE101, 0xE313, 0xD240, 0xD022, 0xD163, 0xD166, 0xEA01};

constexpr auto kProbeSettle = std::chrono::milliseconds(50);

bool listedProduct(std::uint16_t pid) {
  return std::find(kProductNumbers.begin(), kProductNumbers.end(), pid) != kProductNumbers.end();
}

HidReport controlReport(std::uint8_t a, std::uint8_t b = 0, std::uint8_t c = 0) {
  HidReport r{};
  r[0] = 0x01;
  r[1] = 0xFF;
  r[2] = a;
  r[3] = b;
  r[4] = c;
  return r;
}

bool emptyReport(const HidReport& r) { return r[1] == 0 && r[2] == 0; }

std::string withCode(std::string_view head, int code) {
  return std::string(head) + std::to_string(code) + ")";
}

}  // namespace

std::string usbLockName(std::string_view devicePath) {
  std::string name;
  name.reserve(devicePath.size());
  for (char c : devicePath) {
    if (c == '\\' || c == '?') continue;
    name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return name;
}

std::optional<std::uint16_t> hexNumberAfter(std::string_view path, std::string_view tag) {
  const auto at = path.find(tag);
  if (at == std::string_view::npos || at + tag.size() + 4 > path.size()) return std::nullopt;
  std::uint16_t value = 0;
  for (char c : path.substr(at + tag.size(), 4)) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return value;
}

std::string usbDeniedText(std::string_view path) {
  return "Нет доступа к устройству " + std::string(path) +
         ": установите правило udev для устройств USB (sudo scripts/install-udev-rule) "
         "и переподключите устройство";
}

std::string usbOpenErrorText(const HidOpenResult& result, std::string_view path) {
  switch (result.error) {
    case HidOpenError::Denied: return usbDeniedText(path);
    case HidOpenError::NotFound: return std::string(kUsbRemovedText);
    case HidOpenError::Busy: return std::string(kUsbBusyText);
    case HidOpenError::NotFunctioning: return std::string(kUsbNotWorkingText);
    case HidOpenError::None:
    case HidOpenError::Other: break;
  }
  return withCode("какая-то ошибка (№", result.code);
}

Tusb::Tusb(HidBackend& backend, const DeviceSettings& settings)
    : backend_(backend), settings_(settings) {}

Tusb::~Tusb() {
  stopWatching();
  closeDevice();
  unlockDevice();
}

void Tusb::setErrorSink(ErrorSink sink) {
  std::lock_guard guard(mutex_);
  errorSink_ = std::move(sink);
}

void Tusb::reportLoadErrors() {
  for (const std::string& text : backend_.loadErrors()) report(text);
}

void Tusb::report(const std::string& text) {
  ErrorSink sink;
  {
    std::lock_guard guard(mutex_);
    sink = errorSink_;
  }
  if (sink) sink(text);
}

void Tusb::enumerateDevices() {
  std::lock_guard walk(enumerateMutex_);
  std::vector<UsbDeviceEntry> found;
  std::vector<HidInterfaceInfo> interfaces;
  std::vector<UsbDeviceEntry> before;
  std::string ownPath;  // the device whose lock this object holds: a session's
  {
    std::lock_guard guard(mutex_);
    before = entries_;
    if (lock_ && lock_->held()) ownPath = lockedPath_;
  }
  int listCode = 0;
  const bool listed = backend_.listInterfaces(interfaces, listCode);
  if (const std::string failure = backend_.listingFailure(); !failure.empty()) report(failure);
  if (listed) {
    const std::uint16_t vendor = settings_.usbVendorId;
    for (const HidInterfaceInfo& info : interfaces) {
      if (found.size() >= kMaxUsbDevices) break;
      const auto vid = info.vendorId ? info.vendorId : hexNumberAfter(info.path, "vid_");
      const auto pid = info.productId ? info.productId : hexNumberAfter(info.path, "pid_");
      auto listBusy = [&](std::string_view suffix, bool denied) {
        if (!vid || !pid) return;
        if (*vid != vendor && *vid != 0) return;
        UsbDeviceEntry e;
        e.path = info.path;
        e.name = std::string(productNumberToName(*pid)) + std::string(suffix);
        e.busy = true;
        e.denied = denied;
        found.push_back(std::move(e));
      };
      const bool ours = !vid || *vid == vendor || *vid == 0;
      if (ours && info.path == ownPath) {
        // A session works on it: listed as it was, nothing written to it.
        const auto it = std::find_if(before.begin(), before.end(),
                                     [&](const UsbDeviceEntry& e) { return e.path == info.path; });
        if (it != before.end()) found.push_back(*it);
        continue;
      }
      // Another instance works on it when its lock is held: an identify report would reach
      // that session as well (every open handle gets every input report), so nothing is
      // written to it; it is listed as busy with the kind its product string tells.
      bool lockedElsewhere = false;
      if (ours) {
        NamedLock probe(usbLockName(info.path));
        lockedElsewhere = !probe.tryLock();
      }
      HidOpenResult opened;
      std::unique_ptr<HidHandle> h = backend_.open(info.path, opened);
      if (!h) {
        // Another program holds it, or the user may not open it: listed by its product number.
        const bool denied = opened.error == HidOpenError::Denied;
        listBusy(denied ? kUsbDeniedSuffix : kUsbBusySuffix, denied);
        continue;
      }
      if (lockedElsewhere) {
        listBusy(kUsbBusySuffix, false);
        if (found.empty() || found.back().path != info.path) continue;
        UsbDeviceEntry& e = found.back();
        e.locked = true;
        const auto product = h->productString();
        if (product && isSupportedProduct(*product)) e.kind = productToKind(*product).kind;
        const auto it = std::find_if(before.begin(), before.end(),
                                     [&](const UsbDeviceEntry& b) { return b.path == info.path; });
        if (it != before.end() && !it->busy) e.serial = it->serial;
        continue;
      }
      const auto attributes = h->attributes();
      if (!attributes) continue;
      if (attributes->vendorId != vendor && attributes->vendorId != 0) continue;
      if (!listedProduct(attributes->productId)) continue;
      HidCapsError capsError;
      const auto caps = h->caps(capsError);
      if (!caps) {
        found.clear();
        report(withCode(capsError.description ? "Ошибка USB HidD_GetPreparsedData (#"
                                              : "Ошибка USB HidP_GetCaps (#",
                        capsError.code));
        break;
      }
      if (caps->inputReportLength != kUsbReportLength || caps->outputReportLength != kUsbReportLength)
        continue;
      const auto product = h->productString();
      if (!product || !isSupportedProduct(*product)) continue;
      if (!h->write(controlReport(0x01), kUsbWriteLimit)) continue;
      HidReport reply{};
      if (h->read(reply, kUsbIdentifyLimit) != HidRead::Report || emptyReport(reply)) continue;
      const UsbProduct model = productToKind(*product);
      UsbDeviceEntry e;
      e.path = info.path;
      e.serial = static_cast<std::uint32_t>(reply[3]) | (static_cast<std::uint32_t>(reply[4]) << 8) |
                 (static_cast<std::uint32_t>(reply[5]) << 16) |
                 (static_cast<std::uint32_t>(reply[6]) << 24);
      e.kind = model.kind;
      e.name = std::string(model.name) + " S/N " + std::to_string(e.serial);
      found.push_back(std::move(e));
    }
  }
  std::shared_ptr<HidHandle> gone;
  {
    std::lock_guard guard(mutex_);
    entries_ = std::move(found);
    if (handle_ && (entries_.empty() || !selectedListed())) gone = std::move(handle_);
  }
  if (gone) gone->cancel();
}

std::vector<UsbDeviceEntry> Tusb::devices() const {
  std::lock_guard guard(mutex_);
  return entries_;
}

std::size_t Tusb::count() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

bool Tusb::selectDevice(int index) {
  std::lock_guard guard(mutex_);
  selectedPath_.clear();
  selectedIdentity_ = {};
  forgetSwitch();
  if (index >= 0 && static_cast<std::size_t>(index) < entries_.size()) {
    const UsbDeviceEntry& e = entries_[static_cast<std::size_t>(index)];
    selectedPath_ = e.path;
    if (!e.busy) selectedIdentity_ = {e.kind, e.serial};
    return true;
  }
  lastError_ = std::string(kUsbIndexText);
  return false;
}

std::string Tusb::selectedPath() const {
  std::lock_guard guard(mutex_);
  return selectedPath_;
}

bool Tusb::lockDevice() {
  std::lock_guard guard(mutex_);
  if (lock_ && lock_->held()) return false;
  auto lock = std::make_unique<NamedLock>(usbLockName(selectedPath_));
  if (!lock->tryLock()) {
    lastError_ = std::string(kUsbBusyText);
    return true;
  }
  lock_ = std::move(lock);
  lockedPath_ = selectedPath_;
  return false;
}

void Tusb::unlockDevice() {
  std::unique_ptr<NamedLock> lock;
  {
    std::lock_guard guard(mutex_);
    lock = std::move(lock_);
    lockedPath_.clear();
    forgetSwitch();
  }
  if (lock) lock->unlock();
}

bool Tusb::lockHeld() const {
  std::lock_guard guard(mutex_);
  return lock_ && lock_->held();
}

bool Tusb::openDevice() {
  std::string path;
  {
    std::lock_guard guard(mutex_);
    path = selectedPath_;
    if (path.empty()) {
      lastError_ = std::string(kUsbNoDevicesText);
      return false;
    }
  }
  closeDevice();
  HidOpenResult result;
  std::unique_ptr<HidHandle> h = backend_.open(path, result);
  std::lock_guard guard(mutex_);
  if (!h) {
    lastError_ = usbOpenErrorText(result, path);
    return false;
  }
  handle_ = std::shared_ptr<HidHandle>(std::move(h));
  return true;
}

void Tusb::closeDevice() {
  std::shared_ptr<HidHandle> h;
  {
    std::lock_guard guard(mutex_);
    h = std::move(handle_);
  }
  if (h) h->cancel();
}

bool Tusb::isOpen() const {
  std::lock_guard guard(mutex_);
  return handle_ != nullptr;
}

std::shared_ptr<HidHandle> Tusb::handle() const {
  std::lock_guard guard(mutex_);
  return handle_;
}

bool Tusb::writeReport(const HidReport& report) {
  const auto h = handle();
  if (!h) return false;
  return h->write(report, kUsbWriteLimit);
}

bool Tusb::readReport(HidReport& report, std::chrono::milliseconds limit) {
  const auto h = handle();
  if (!h) return false;
  HidRead result;
  {
    std::lock_guard reads(readMutex_);
    result = h->read(report, limit);
  }
  return result == HidRead::Report && !emptyReport(report);
}

bool Tusb::selectedListed() const {
  if (selectedPath_.empty()) return false;
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const UsbDeviceEntry& e) { return e.path == selectedPath_; });
}

void Tusb::forgetSwitch() {
  pathsBeforeSwitch_.reset();
  switchWait_ = SwitchWait::None;
}

void Tusb::adopt(const std::string& path, std::unique_ptr<NamedLock> lock) {
  std::unique_ptr<NamedLock> old;
  {
    std::lock_guard guard(mutex_);
    const std::string was = selectedPath_;
    selectedPath_ = path;
    if (lock) {
      old = std::move(lock_);
      lock_ = std::move(lock);
      lockedPath_ = path;
    }
    // The list shows the device under its new path.
    bool replaced = false;
    for (UsbDeviceEntry& e : entries_)
      if (e.path == was) {
        e.path = path;
        replaced = true;
      }
    if (!replaced) {
      UsbDeviceEntry e;
      e.path = path;
      e.kind = selectedIdentity_.kind;
      e.serial = selectedIdentity_.serial;
      e.name = std::string(usbKindName(e.kind)) + " S/N " + std::to_string(e.serial);
      entries_.push_back(std::move(e));
    }
    switchWait_ = SwitchWait::None;
  }
  if (old) old->unlock();
}

bool Tusb::followSwitchedDevice() {
  std::vector<HidInterfaceInfo> present;
  int code = 0;
  if (!backend_.listInterfaces(present, code)) return false;
  std::string selected;
  std::vector<std::string> before;
  Identity identity;
  bool holdLock = false;
  {
    std::lock_guard guard(mutex_);
    if (!pathsBeforeSwitch_) return false;
    selected = selectedPath_;
    before = *pathsBeforeSwitch_;
    identity = selectedIdentity_;
    holdLock = lock_ && lock_->held();
  }
  if (std::any_of(present.begin(), present.end(), [&](const HidInterfaceInfo& i) { return i.path == selected; }))
    return true;  // back under its old path (or not gone yet)
  if (identity.kind < 0) return false;
  const std::uint16_t vendor = settings_.usbVendorId;
  struct Candidate {
    std::string path;
    std::unique_ptr<NamedLock> lock;
  };
  std::vector<Candidate> candidates;
  bool busy = false;
  for (const HidInterfaceInfo& info : present) {
    if (std::find(before.begin(), before.end(), info.path) != before.end()) continue;
    if (info.vendorId && *info.vendorId != vendor && *info.vendorId != 0) continue;
    // A new path: only what the system tells without a report is looked at.
    HidOpenResult opened;
    std::unique_ptr<HidHandle> h = backend_.open(info.path, opened);
    if (!h) continue;
    const auto attributes = h->attributes();
    const auto product = h->productString();
    h.reset();
    if (!attributes || (attributes->vendorId != vendor && attributes->vendorId != 0)) continue;
    if (!product || !isSupportedProduct(*product) || productToKind(*product).kind != identity.kind) continue;
    auto lock = std::make_unique<NamedLock>(usbLockName(info.path));
    if (!lock->tryLock()) {
      busy = true;  // another program took it: not ours to write to
      continue;
    }
    candidates.push_back({info.path, std::move(lock)});
  }
  if (candidates.size() > 1) {
    // Twins: the switched one answers the mode query as a bootloader.
    std::vector<Candidate> booted;
    for (Candidate& c : candidates) {
      HidOpenResult opened;
      std::unique_ptr<HidHandle> h = backend_.open(c.path, opened);
      if (!h) continue;
      std::this_thread::sleep_for(kProbeSettle);
      HidReport answer{};
      if (h->write(controlReport(0x02), kUsbWriteLimit) &&
          h->read(answer, std::chrono::milliseconds(100)) == HidRead::Report && answer[2] == 0x02 &&
          answer[3] == 0x55)
        booted.push_back(std::move(c));
    }
    candidates = std::move(booted);
    if (candidates.size() > 1) {
      std::lock_guard guard(mutex_);
      switchWait_ = SwitchWait::Ambiguous;
      return false;
    }
  }
  if (candidates.size() == 1) {
    adopt(candidates.front().path, holdLock ? std::move(candidates.front().lock) : nullptr);
    return true;
  }
  std::lock_guard guard(mutex_);
  switchWait_ = busy ? SwitchWait::Busy : SwitchWait::None;
  return false;
}

bool Tusb::probeBootloader() {
  bool listed;
  bool switched;
  {
    std::lock_guard guard(mutex_);
    listed = !entries_.empty() && selectedListed();
    switched = pathsBeforeSwitch_.has_value();
  }
  if (!listed && !switched) return false;
  if (!isOpen() && !openDevice()) {
    // Restarting after the switch: under its old path again, or under a new one.
    if (!switched || !followSwitchedDevice() || !openDevice()) return false;
  }
  std::this_thread::sleep_for(kProbeSettle);
  if (!writeReport(controlReport(0x02))) return false;
  HidReport answer{};
  if (!readReport(answer, std::chrono::milliseconds(100))) return false;
  return answer[2] == 0x02 && answer[3] == 0x55;
}

bool Tusb::sendSwitchToBootloader() {
  bool first;
  {
    std::lock_guard guard(mutex_);
    first = !pathsBeforeSwitch_.has_value();
  }
  if (first) {
    std::vector<HidInterfaceInfo> present;
    int code = 0;
    backend_.listInterfaces(present, code);
    std::vector<std::string> paths;
    for (const HidInterfaceInfo& i : present) paths.push_back(i.path);
    std::lock_guard guard(mutex_);
    pathsBeforeSwitch_ = std::move(paths);
    switchedAt_ = std::chrono::steady_clock::now();
    switchWait_ = SwitchWait::None;
  }
  return writeReport(controlReport(0xFF, 0x5A, 0x51));
}

std::optional<std::chrono::steady_clock::duration> Tusb::sinceSwitch() const {
  std::lock_guard guard(mutex_);
  if (!pathsBeforeSwitch_) return std::nullopt;
  return std::chrono::steady_clock::now() - switchedAt_;
}

std::string Tusb::switchWaitText() const {
  std::lock_guard guard(mutex_);
  switch (switchWait_) {
    case SwitchWait::Busy: return std::string(kUsbBusyText);
    case SwitchWait::Ambiguous: return std::string(kUsbAmbiguousText);
    case SwitchWait::None: break;
  }
  return std::string(kUsbNotBackText);
}

std::string Tusb::lastError() const {
  std::lock_guard guard(mutex_);
  return lastError_;
}

void Tusb::setLastError(std::string text) {
  std::lock_guard guard(mutex_);
  lastError_ = std::move(text);
}

bool Tusb::watchChanges(ChangeListener listener) { return backend_.watch(std::move(listener)); }

void Tusb::stopWatching() { backend_.unwatch(); }

bool Tusb::onDeviceChange() {
  if (isOpen() || lockHeld()) return false;
  enumerateDevices();
  return true;
}

}  // namespace zq
