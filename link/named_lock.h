// Locks shared between programs by name ("ZQGLOBALUSBMUTEX", the per-device USB locks). The
// operating system releases a lock when its holder dies. Two NamedLock objects of one name
// exclude each other as well, inside one process too.
#pragma once

#include <cstdint>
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
  // What the system knows the lock of this name by. Linux: a file in $XDG_RUNTIME_DIR, else in
  // /tmp. Windows: a named mutex of the user's session, the name itself (it must not hold a
  // backslash); the lock is held while the mutex exists, so that programs which create it
  // owned and programs which only look for it agree.
  static std::string systemName(std::string_view name);

 private:
  std::string name_;
  std::string systemName_;
  mutable std::mutex mutex_;
  std::intptr_t handle_;
};

// The system's side of a named lock, one implementation per platform.
namespace system_lock {

using Handle = std::intptr_t;  // a file descriptor on Linux, a mutex handle on Windows
inline constexpr Handle kNone = -1;

// The lock if it was free, else kNone (held elsewhere, or it cannot be made).
Handle tryTake(const std::string& systemName);
// Waits until the lock is free and takes it; kNone only when it cannot be made.
Handle take(const std::string& systemName);
void release(Handle handle);

}  // namespace system_lock

}  // namespace zq
