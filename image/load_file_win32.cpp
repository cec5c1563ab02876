// Reading a whole firmware file on Windows: a disk file only, in one pass. Other programs may
// keep the file open, also for writing, as editors do.
#include <windows.h>

#include "image/hex_text.h"

namespace zq::hex {

std::optional<std::string> loadFile(const std::filesystem::path& path) {
  const HANDLE file =
      ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closer{file};
  LARGE_INTEGER size{};
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileSizeEx(file, &size) || size.QuadPart < 0)
    return std::nullopt;
  std::string text;
  text.resize(static_cast<std::size_t>(size.QuadPart));
  std::size_t got = 0;
  for (;;) {
    // Once the size the file had is in, a small read tells its end from a file that grew
    // meanwhile; the text is not grown (and copied) for the end alone.
    char more[4096];
    const bool full = got == text.size();
    const std::size_t want = full ? sizeof more : std::min<std::size_t>(text.size() - got, 1u << 30);
    DWORD n = 0;
    if (!::ReadFile(file, full ? more : text.data() + got, static_cast<DWORD>(want), &n, nullptr))
      return std::nullopt;
    if (n == 0) break;
    if (full) text.append(more, n);
    got += n;
  }
  text.resize(got);
  return text;
}

}  // namespace zq::hex
