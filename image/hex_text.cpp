#include "image/hex_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zq::hex {

std::optional<std::string> loadFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) text.resize(text.size() + 65536);  // the file grew meanwhile
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

std::string fileExtension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::size_t countLines(std::string_view text) {
  if (text.empty()) return 0;
  const char* p = text.data();
  const char* end = p + text.size();
  std::size_t lf = 0;
  for (const char* q = p; (q = static_cast<const char*>(
                               std::memchr(q, '\n', static_cast<std::size_t>(end - q)))) != nullptr;
       ++q)
    ++lf;
  std::size_t cr = 0;
  std::size_t crlf = 0;
  for (const char* q = p; (q = static_cast<const char*>(
                               std::memchr(q, '\r', static_cast<std::size_t>(end - q)))) != nullptr;
       ++q) {
    ++cr;
    if (q + 1 < end && q[1] == '\n') ++crlf;
  }
  std::size_t n = lf + cr - crlf;
  const char last = text.back();
  if (last != '\n' && last != '\r') ++n;
  return n;
}

std::string_view firstLine(std::string_view text) {
  LineCursor cursor(text);
  std::string_view line;
  return cursor.next(line) ? line : std::string_view();
}

}  // namespace zq::hex
