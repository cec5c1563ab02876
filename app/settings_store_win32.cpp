// The settings store on the Windows registry, key Software\TVR\BootLoader. The user's own key
// (HKEY_CURRENT_USER) is read and written: an ordinary user may not write the machine-wide
// key, so settings kept there would be lost at every close. Where the user has no key yet,
// the machine-wide one (HKEY_LOCAL_MACHINE) is read, so that settings an administrator left
// there still apply. Texts are REG_SZ; "EthBroadcast" and "NoReqClose" are REG_DWORD, and are
// also understood as the texts "true"/"false" or decimal digits that other writers leave.
#include <windows.h>

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "app/settings_store.h"
#include "link/utf16_win32.h"

namespace zq {
namespace {

constexpr const wchar_t* kKey = L"Software\\TVR\\BootLoader";

class Key {
 public:
  Key() = default;
  explicit Key(HKEY h) : h_(h) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_ != nullptr) ::RegCloseKey(h_);
  }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

HKEY openForReading() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    HKEY h = nullptr;
    if (::RegOpenKeyExW(root, kKey, 0, KEY_READ, &h) == ERROR_SUCCESS) return h;
  }
  return nullptr;
}

// The value's type and bytes; false when it is missing.
bool query(HKEY key, const char* name, DWORD& type, std::vector<BYTE>& data) {
  const std::wstring wname = win32::widen(name);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(data.size());
    const LONG rc = ::RegQueryValueExW(key, wname.c_str(), nullptr, &type,
                                       data.empty() ? nullptr : data.data(), &size);
    if (rc == ERROR_SUCCESS && !data.empty()) {
      data.resize(size);
      return true;
    }
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) return false;
    data.resize(size + sizeof(wchar_t));  // the value may grow between the two calls
  }
  return false;
}

std::string text(HKEY key, const char* name) {
  DWORD type = 0;
  std::vector<BYTE> data;
  if (key == nullptr || !query(key, name, type, data)) return {};
  if (type == REG_DWORD && data.size() >= sizeof(DWORD)) {
    DWORD v = 0;
    std::memcpy(&v, data.data(), sizeof v);
    return std::to_string(v);
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
  std::wstring w(data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(w.data(), data.data(), w.size() * sizeof(wchar_t));
  while (!w.empty() && w.back() == L'\0') w.pop_back();
  return win32::narrow(w);
}

// An integer value: a DWORD, or a text of digits ("true" and "false" for booleans).
int number(HKEY key, const char* name) {
  const std::string t = text(key, name);
  if (t == "true") return 1;
  if (t.empty() || t == "false") return 0;
  try {
    return std::stoi(t);
  } catch (const std::exception&) {
    return 0;
  }
}

bool putText(HKEY key, const char* name, const std::string& value) {
  const std::wstring w = win32::widen(value);
  return ::RegSetValueExW(key, win32::widen(name).c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(w.c_str()),
                          static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

bool putNumber(HKEY key, const char* name, DWORD value) {
  return ::RegSetValueExW(key, win32::widen(name).c_str(), 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&value), sizeof value) == ERROR_SUCCESS;
}

}  // namespace

PersistedSettings loadSettings() {
  const Key key(openForReading());
  const HKEY k = key.get();
  PersistedSettings p;
  p.connection = text(k, "Connection");
  p.speed = text(k, "Speed");
  p.parity = text(k, "Parity");
  p.protocol = text(k, "Protocol");
  p.address = text(k, "Address");
  p.connectSerial = text(k, "ConnectSerial");
  p.ethBroadcast = number(k, "EthBroadcast") != 0;
  p.device = text(k, "Device");
  p.lastDevice = text(k, "LastDevice");
  p.noReqClose = number(k, "NoReqClose");
  p.ip = text(k, "IP");
  for (std::size_t i = 0; i < p.lastFiles.size(); ++i)
    p.lastFiles[i] = text(k, ("LastFile" + std::to_string(i)).c_str());
  return p;
}

std::string saveSettings(const PersistedSettings& p) {
  HKEY h = nullptr;
  const LONG rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    KEY_WRITE, nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS)
    return "Настройки не сохранены: нет права записи в HKEY_CURRENT_USER\\Software\\TVR\\"
           "BootLoader (№" + std::to_string(rc) + ")";
  const Key key(h);
  bool written = true;
  auto text = [&](const char* name, const std::string& value) { written &= putText(h, name, value); };
  auto number = [&](const char* name, DWORD value) { written &= putNumber(h, name, value); };
  text("Connection", p.connection);
  if (!p.speed.empty()) text("Speed", p.speed);
  if (!p.parity.empty()) text("Parity", p.parity);
  if (!p.protocol.empty()) text("Protocol", p.protocol);
  text("Address", p.address);
  text("ConnectSerial", p.connectSerial);
  number("EthBroadcast", p.ethBroadcast ? 1 : 0);
  text("Device", p.device);
  text("LastDevice", p.lastDevice);
  number("NoReqClose", static_cast<DWORD>(p.noReqClose));
  text("IP", p.ip);
  for (std::size_t i = 0; i < p.lastFiles.size(); ++i)
    text(("LastFile" + std::to_string(i)).c_str(), p.lastFiles[i]);
  if (!written)
    return "Настройки не сохранены: ошибка записи в HKEY_CURRENT_USER\\Software\\TVR\\BootLoader";
  return {};
}

}  // namespace zq
