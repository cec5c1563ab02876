#include <windows.h>

#include <cstdio>
#include <string>

#include "app/main/window_loader.h"

namespace zq {

int runWindow(int argc, char** argv) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  const std::size_t slash = path.find_last_of(L"\\/");
  path = (slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash)) +
         L"\\zq_window.dll";
  HMODULE library = LoadLibraryW(path.c_str());
  if (library == nullptr) {
    std::fprintf(stderr, "zqbootloader: cannot load the window (error %lu)\n", GetLastError());
    return -1;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(library, "zq_run_window")));
  if (entry == nullptr) {
    std::fprintf(stderr, "zqbootloader: the window library has no window entry\n");
    return -1;
  }
  return entry(argc, argv);
}

}  // namespace zq
