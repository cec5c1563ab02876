#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "app/secret_guard.h"
#include "link/utf16_win32.h"

namespace zq {

// A process of another user cannot read this one's memory on Windows, and no core file is
// written; nothing to change.
void protectProcessSecrets() {}

void eraseProcessArgument(int argc, char** argv, int index, const std::string& utf8) {
  if (index <= 0 || index >= argc || argv[index] == nullptr) return;
  // The command line that other programs read: the text of the argument behind a "-p" word is
  // overwritten with '*' (the quoting around it stays, so the line still parses).
  const std::wstring value = win32::widen(utf8);
  wchar_t* line = ::GetCommandLineW();
  if (!value.empty() && line != nullptr) {
    for (wchar_t* at = std::wcsstr(line, L"-p"); at != nullptr; at = std::wcsstr(at + 2, L"-p")) {
      wchar_t* v = at + 2;
      if (*v != L' ' && *v != L'\t') continue;
      while (*v == L' ' || *v == L'\t') ++v;
      if (*v == L'"') ++v;
      if (std::wcsncmp(v, value.c_str(), value.size()) != 0) continue;
      for (std::size_t i = 0; i < value.size(); ++i) v[i] = L'*';
      break;
    }
  }
  std::memset(argv[index], 0, std::strlen(argv[index]));
}

std::optional<std::string> takeEnvironmentSecret(const char* name) {
  const std::wstring wide = win32::widen(name);
  const DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(wide.c_str(), value.data(), size);
  value.resize(n);
  std::string text = win32::narrow(value.c_str());
  std::fill(value.begin(), value.end(), L'\0');
  ::SetEnvironmentVariableW(wide.c_str(), nullptr);
  return text;
}

}  // namespace zq
