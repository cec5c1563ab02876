// Named locks on Linux: flock on a file per name. The kernel drops the lock with the last
// descriptor of its holder, also when the holder dies.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "link/named_lock.h"

namespace zq {

namespace {

constexpr std::size_t kMaxPlainName = 120;

std::string lockDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    struct stat st {};
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) return runtime;
  }
  return "/tmp";
}

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

bool plainChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// flock, taken again when a signal interrupted it.
bool flockRetrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

int openLockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0 && errno == EACCES) {
    // The file belongs to another user; a read-only descriptor takes the lock just as well.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  return fd;
}

system_lock::Handle flockFile(const std::string& path, int operation) {
  const int fd = openLockFile(path);
  if (fd < 0) return system_lock::kNone;
  if (!flockRetrying(fd, operation)) {
    ::close(fd);
    return system_lock::kNone;
  }
  return fd;
}

}  // namespace

std::string NamedLock::systemName(std::string_view name) {
  // Names such as device paths carry characters a file name cannot; those become '_' and a
  // hash of the whole name keeps different names apart.
  std::string file;
  bool changed = name.empty() || name.size() > kMaxPlainName || name.front() == '.';
  for (char c : name.substr(0, kMaxPlainName)) {
    if (plainChar(c)) {
      file += c;
    } else {
      file += '_';
      changed = true;
    }
  }
  if (changed) {
    char hash[24];
    std::snprintf(hash, sizeof hash, "-%016llx", static_cast<unsigned long long>(fnv1a(name)));
    file += hash;
  }
  return lockDirectory() + "/zq-" + file + ".lock";
}

namespace system_lock {

Handle tryTake(const std::string& systemName) { return flockFile(systemName, LOCK_EX | LOCK_NB); }

Handle take(const std::string& systemName) { return flockFile(systemName, LOCK_EX); }

void release(Handle handle) {
  const int fd = static_cast<int>(handle);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace system_lock

}  // namespace zq
