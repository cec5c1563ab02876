// The Windows form of the association: three default values of the class registry,
//   .mhx                         "MHXFile"
//   MHXFile\DefaultIcon          <program>,0
//   MHXFile\shell\open\command   "<program>" "%1"
// The program writes them for the user who ticks the box, under
// HKEY_CURRENT_USER\Software\Classes, which Windows lays over the machine's classes
// (HKEY_LOCAL_MACHINE\Software\Classes) to make HKEY_CLASSES_ROOT; an ordinary user may not
// write the machine's. The installer writes the same values for all users under the machine's
// key. What is in effect is read the way Windows merges the two: a key of the user's first, the
// machine's where the user has none. The program's path is quoted in the command, so that a
// path with blanks ("C:\Program Files\...") cannot start another program at its first blank.
#include <windows.h>
#include <shlobj.h>

#include <optional>
#include <string>

#include "app/window/file_association.h"
#include "link/utf16_win32.h"

namespace zq::window {
namespace {

constexpr const wchar_t* kUserClasses = L"Software\\Classes\\";

struct Value {
  std::wstring key;
  std::wstring text;
};

// The program's path as Windows writes it (Qt hands it over with forward slashes).
std::wstring nativePath(const std::string& programPath) {
  std::wstring p = win32::widen(programPath);
  for (wchar_t& c : p)
    if (c == L'/') c = L'\\';
  return p;
}

Value expected(int i, const std::wstring& program) {
  switch (i) {
    case 0: return {L".mhx", L"MHXFile"};
    case 1: return {L"MHXFile\\DefaultIcon", program + L",0"};
    default: return {L"MHXFile\\shell\\open\\command", L"\"" + program + L"\" \"%1\""};
  }
}

std::optional<std::wstring> defaultValue(HKEY root, const std::wstring& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, (kUserClasses + key).c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD type = 0, size = 0;
  std::optional<std::wstring> out;
  if (RegQueryValueExW(h, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (RegQueryValueExW(h, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()),
                         &got) == ERROR_SUCCESS) {
      text.resize(got / sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      out = text;
    }
  }
  RegCloseKey(h);
  return out;
}

// The value in effect: the user's, else the machine's.
std::optional<std::wstring> effectiveValue(const std::wstring& key) {
  if (auto user = defaultValue(HKEY_CURRENT_USER, key)) return user;
  return defaultValue(HKEY_LOCAL_MACHINE, key);
}

bool writeDefault(const Value& v) {
  HKEY h = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, (kUserClasses + v.key).c_str(), 0, nullptr, 0,
                      KEY_WRITE, nullptr, &h, nullptr) != ERROR_SUCCESS)
    return false;
  const LONG rc = RegSetValueExW(h, nullptr, 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(v.text.c_str()),
                                 static_cast<DWORD>((v.text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
  return rc == ERROR_SUCCESS;
}

// The key and everything below it; a key that is not there counts as deleted.
bool deleteTree(HKEY root, const std::wstring& key) {
  const std::wstring path = kUserClasses + key;
  const LONG rc = RegDeleteTreeW(root, path.c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return false;
  const LONG last = RegDeleteKeyW(root, path.c_str());
  return last == ERROR_SUCCESS || last == ERROR_FILE_NOT_FOUND;
}

bool deleteAssociation(HKEY root) {
  const bool extension = deleteTree(root, L".mhx");
  return deleteTree(root, L"MHXFile") && extension;
}

}  // namespace

bool isAssociated(const std::string& programPath) {
  const std::wstring program = nativePath(programPath);
  for (int i = 0; i < 3; ++i) {
    const Value v = expected(i, program);
    const std::optional<std::wstring> actual = effectiveValue(v.key);
    if (!actual || *actual != v.text) return false;
  }
  return true;
}

std::string setAssociation(bool want, const std::string& programPath) {
  if (want == isAssociated(programPath)) return {};
  const std::wstring program = nativePath(programPath);
  std::string failure;
  if (want) {
    bool ok = true;
    for (int i = 0; i < 3; ++i) ok = writeDefault(expected(i, program)) && ok;
    if (!ok)
      failure = "Не удалось связать файлы .mhx с программой: реестр не принял запись в "
                "HKEY_CURRENT_USER\\Software\\Classes.";
  } else {
    if (!deleteAssociation(HKEY_CURRENT_USER))
      failure = "Не удалось снять связь с файлами .mhx: реестр не дал удалить ключи в "
                "HKEY_CURRENT_USER\\Software\\Classes.";
    // The association the installer made for all users; only an administrator may remove it.
    else if (isAssociated(programPath) && !deleteAssociation(HKEY_LOCAL_MACHINE))
      failure = "Файлы .mhx связаны с программой для всех пользователей этого компьютера; "
                "снять эту связь может администратор (или программа удаления).";
  }
  SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
  return failure;
}

}  // namespace zq::window
