// Reading a whole firmware file on Linux: a regular file only, in one pass.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "image/hex_text.h"

namespace zq::hex {

std::optional<std::string> loadFile(const std::filesystem::path& path) {
  // O_NONBLOCK: should a pipe stand at the path, the open must not wait for a writer (the
  // kind test below then refuses it). Reads of a regular file are not affected.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
    // Once the size the file had is in, a small read tells its end from a file that grew
    // meanwhile; the text is not grown (and copied) for the end alone.
    char more[4096];
    const bool full = got == text.size();
    const ssize_t n = full ? ::read(fd, more, sizeof more) : ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    if (full) text.append(more, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

}  // namespace zq::hex
