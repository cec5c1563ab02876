#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "app/console_output.h"
#include "link/utf16_win32.h"

namespace zq::console_output {
namespace {

bool validHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

void writeAll(HANDLE out, const char* bytes, std::size_t size) {
  while (size > 0) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
    if (!::WriteFile(out, bytes, want, &n, nullptr) || n == 0) return;
    bytes += n;
    size -= n;
  }
}

}  // namespace

void attachToParent() {
  if (::GetConsoleWindow() != nullptr) return;  // started with a console
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;  // no parent console: output is lost
  // Standard output that was not redirected now goes to the attached console.
  if (!validHandle(::GetStdHandle(STD_OUTPUT_HANDLE))) {
    const HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     0, nullptr);
    if (validHandle(out)) ::SetStdHandle(STD_OUTPUT_HANDLE, out);
  }
}

void write(std::string_view utf8) {
  std::fflush(stdout);  // anything the C runtime still holds goes first
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (!validHandle(out) || utf8.empty()) return;
  DWORD mode = 0;
  if (::GetConsoleMode(out, &mode)) {
    const std::wstring text = win32::widen(utf8);
    const wchar_t* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(left, 8192));
      if (!::WriteConsoleW(out, p, want, &n, nullptr) || n == 0) return;
      p += n;
      left -= n;
    }
    return;
  }
  UINT codePage = ::GetConsoleOutputCP();
  if (codePage == 0) codePage = ::GetOEMCP();  // no console at all
  if (codePage == CP_UTF8) {
    writeAll(out, utf8.data(), utf8.size());
    return;
  }
  const std::wstring text = win32::widen(utf8);
  const int n = ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  if (n <= 0) return;
  std::string bytes(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n,
                        nullptr, nullptr);
  writeAll(out, bytes.data(), bytes.size());
}

}  // namespace zq::console_output
