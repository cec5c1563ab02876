// Named locks on Windows: named mutexes of the user's session. The lock is held while its mutex
// exists: it is created already owned when free, and a program that finds it existing keeps
// off. The system closes a dead holder's handles, and the mutex goes with the last one.
#include <windows.h>

#include <chrono>
#include <thread>

#include "link/named_lock.h"
#include "link/utf16_win32.h"

namespace zq {

namespace {

enum class Attempt { Taken, Busy, Failed };

Attempt attempt(const std::wstring& name, system_lock::Handle& out) {
  const HANDLE h = ::CreateMutexW(nullptr, TRUE, name.c_str());
  if (h == nullptr) {
    // A mutex of another user's making, which we may not open, is held all the same.
    return ::GetLastError() == ERROR_ACCESS_DENIED ? Attempt::Busy : Attempt::Failed;
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(h);
    return Attempt::Busy;
  }
  out = reinterpret_cast<system_lock::Handle>(h);
  return Attempt::Taken;
}

}  // namespace

std::string NamedLock::systemName(std::string_view name) { return std::string(name); }

namespace system_lock {

Handle tryTake(const std::string& systemName) {
  Handle h = kNone;
  return attempt(win32::widen(systemName), h) == Attempt::Taken ? h : kNone;
}

Handle take(const std::string& systemName) {
  const std::wstring name = win32::widen(systemName);
  for (;;) {
    Handle h = kNone;
    switch (attempt(name, h)) {
      case Attempt::Taken: return h;
      case Attempt::Failed: return kNone;
      case Attempt::Busy: break;
    }
    // No event tells when another program's handle goes; look again every 10 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void release(Handle handle) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle);
  ::ReleaseMutex(h);  // fails harmlessly on a thread other than the creator's
  ::CloseHandle(h);
}

}  // namespace system_lock

}  // namespace zq
