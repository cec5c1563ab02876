// The Windows form of the association, in the machine-wide class registry:
//   HKEY_CLASSES_ROOT\.mhx                        (default) = "MHXFile"
//   HKEY_CLASSES_ROOT\MHXFile\DefaultIcon         (default) = programPath + ",0"
//   HKEY_CLASSES_ROOT\MHXFile\shell\open\command  (default) = programPath + " \"%1\""
#include "app/window/file_association.h"

#include <windows.h>
#include <shlobj.h>

#include <optional>
#include <string>

namespace zq::window {
namespace {

// The length is passed explicitly, so the result's size counts no terminating null. Empty input
// returns early because the conversion treats a length of 0 as an error.
std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                    nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

struct Value {
  const wchar_t* key;
  std::wstring text;
};

// The one table that both checking and writing go through, so what setAssociation writes is what
// isAssociated looks for. Callers count i from 0 to 2; the default branch is the open command.
Value expected(int i, const std::wstring& program) {
  switch (i) {
    case 0: return {L".mhx", L"MHXFile"};
    case 1: return {L"MHXFile\\DefaultIcon", program + L",0"};
    default: return {L"MHXFile\\shell\\open\\command", program + L" \"%1\""};
  }
}

// No value means that the key is missing, cannot be read or holds something other than a plain
// string. The first query gets the type and the size in bytes, the second the text.
std::optional<std::wstring> defaultValue(const wchar_t* key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0, size = 0;
  std::optional<std::wstring> out;
  if (RegQueryValueExW(h, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      type == REG_SZ) {
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (RegQueryValueExW(h, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()),
                         &size) == ERROR_SUCCESS) {
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      out = text;
    }
  }
  RegCloseKey(h);
  return out;
}

// Creating a key that exists just opens it, so writing over an earlier association works the same
// way. The size is in bytes and includes the terminating null: "MHXFile" is (7 + 1) * 2 = 16.
bool writeDefault(const Value& v) {
  HKEY h = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, v.key, 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const LONG rc = RegSetValueExW(h, nullptr, 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(v.text.c_str()),
                                 static_cast<DWORD>((v.text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
  return rc == ERROR_SUCCESS;
}

// Opened with creation first, so that deleting a key that is not there does not fail.
bool deleteTree(const wchar_t* key) {
  HKEY h = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                      nullptr) != ERROR_SUCCESS)
    return false;
  // The handle was needed just to make sure that the key exists, and is closed before the key is
  // deleted.
  RegCloseKey(h);
  return RegDeleteTreeW(HKEY_CLASSES_ROOT, key) == ERROR_SUCCESS &&
         RegDeleteKeyW(HKEY_CLASSES_ROOT, key) == ERROR_SUCCESS;
}

}  // namespace

bool isAssociated(const std::string& programPath) {
  const std::wstring program = wide(programPath);
  for (int i = 0; i < 3; ++i) {
    const Value v = expected(i, program);
    const std::optional<std::wstring> actual = defaultValue(v.key);
    if (!actual || *actual != v.text) return false;
  }
  return true;
}

std::string setAssociation(bool want, const std::string& programPath) {
  // Past this line a removal is known to concern this program's own association, since the three
  // values were just compared with its path.
  if (want == isAssociated(programPath)) return {};
  const std::wstring program = wide(programPath);
  bool ok = true;
  if (want) {
    // The write stands before "&& ok", so a failure does not keep the remaining values from being
    // tried.
    for (int i = 0; i < 3; ++i) ok = writeDefault(expected(i, program)) && ok;
  } else {
    ok = deleteTree(L".mhx");
    ok = deleteTree(L"MHXFile") && ok;
  }
  // Sent after a failure too, because some of the keys may have changed by then; Explorer then
  // reads its associations and icons again.
  SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
  if (ok) return {};
  return "Не удалось изменить связь с файлами .mhx: нет права записи в реестр "
         "HKEY_CLASSES_ROOT. Запустите программу от имени администратора.";
}

}  // namespace zq::window
