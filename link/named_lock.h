// Locks shared between programs by name ("ZQGLOBALUSBMUTEX", the per-device USB locks). The
// operating system releases a lock when its holder dies. Two NamedLock objects of one name
// exclude each other as well, inside one process too.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace zq {

class NamedLock {
 public:
  explicit NamedLock(std::string name);
  ~NamedLock();  // releases the lock if held
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Takes the lock if nobody holds it; true when this object holds it now (also when it
  // already did). False when another holder has it or the lock cannot be made.
  bool tryLock();
  // Waits until the lock is free and takes it; false only when the lock cannot be made.
  bool lock();
  // Releases the lock; harmless when not held.
  void unlock();
  bool held() const;

  const std::string& name() const { return name_; }
  // Where the lock of this name lives: a file in $XDG_RUNTIME_DIR, else in /tmp.
  static std::string lockFilePath(std::string_view name);

 private:
  int openLockFile() const;

  std::string name_;
  std::string path_;
  mutable std::mutex mutex_;
  int fd_ = -1;
};

}  // namespace zq
