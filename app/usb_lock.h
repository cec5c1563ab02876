// The machine-wide USB lock "ZQGLOBALUSBMUTEX" as the session engine takes it.
#pragma once

#include "engine/session.h"
#include "link/named_lock.h"

namespace zq {

inline constexpr const char* kGlobalUsbLockName = "ZQGLOBALUSBMUTEX";

class NamedGlobalLock final : public GlobalLock {
 public:
  NamedGlobalLock() : lock_(kGlobalUsbLockName) {}
  bool take() override { return lock_.tryLock(); }
  void release() override { lock_.unlock(); }
  bool held() const override { return lock_.held(); }

 private:
  NamedLock lock_;
};

}  // namespace zq
