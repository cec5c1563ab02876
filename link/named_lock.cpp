#include "link/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

}  // namespace

std::string NamedLock::lockFilePath(std::string_view name) {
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

NamedLock::NamedLock(std::string name) : name_(std::move(name)), path_(lockFilePath(name_)) {}

NamedLock::~NamedLock() { unlock(); }

int NamedLock::openLockFile() const {
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0 && errno == EACCES) {
    // The file belongs to another user; a read-only descriptor takes the lock just as well.
    fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  return fd;
}

bool NamedLock::tryLock() {
  std::lock_guard guard(mutex_);
  if (fd_ >= 0) return true;
  int fd = openLockFile();
  if (fd < 0) return false;
  if (!flockRetrying(fd, LOCK_EX | LOCK_NB)) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool NamedLock::lock() {
  {
    std::lock_guard guard(mutex_);
    if (fd_ >= 0) return true;
  }
  int fd = openLockFile();
  if (fd < 0) return false;
  if (!flockRetrying(fd, LOCK_EX)) {
    ::close(fd);
    return false;
  }
  std::lock_guard guard(mutex_);
  if (fd_ >= 0) {
    ::close(fd);  // another thread of ours took it meanwhile
  } else {
    fd_ = fd;
  }
  return true;
}

void NamedLock::unlock() {
  std::lock_guard guard(mutex_);
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

bool NamedLock::held() const {
  std::lock_guard guard(mutex_);
  return fd_ >= 0;
}

}  // namespace zq
