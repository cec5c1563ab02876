#include "link/named_lock.h"

namespace zq {

NamedLock::NamedLock(std::string name)
    : name_(std::move(name)), systemName_(systemName(name_)), handle_(system_lock::kNone) {}

NamedLock::~NamedLock() { unlock(); }

bool NamedLock::tryLock() {
  std::lock_guard guard(mutex_);
  if (handle_ != system_lock::kNone) return true;
  handle_ = system_lock::tryTake(systemName_);
  return handle_ != system_lock::kNone;
}

bool NamedLock::lock() {
  {
    std::lock_guard guard(mutex_);
    if (handle_ != system_lock::kNone) return true;
  }
  const system_lock::Handle taken = system_lock::take(systemName_);
  if (taken == system_lock::kNone) return false;
  std::lock_guard guard(mutex_);
  if (handle_ != system_lock::kNone) {
    system_lock::release(taken);  // another thread of ours took it meanwhile
  } else {
    handle_ = taken;
  }
  return true;
}

void NamedLock::unlock() {
  std::lock_guard guard(mutex_);
  if (handle_ == system_lock::kNone) return;
  system_lock::release(handle_);
  handle_ = system_lock::kNone;
}

bool NamedLock::held() const {
  std::lock_guard guard(mutex_);
  return handle_ != system_lock::kNone;
}

}  // namespace zq
