// NamedLock on Windows: named mutexes that are held while they exist, whoever made them and
// whichever thread lets them go.
#include "link/named_lock.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace zq {
namespace {

std::string uniqueName(const char* what) {
  return std::string("ZQTEST") + what + std::to_string(::GetCurrentProcessId());
}

TEST(NamedLockWin32, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  const std::string name = uniqueName("EXCL");
  NamedLock first(name);
  NamedLock second(name);
  ASSERT_TRUE(first.tryLock());
  EXPECT_TRUE(first.tryLock());  // already held by this object
  EXPECT_FALSE(second.tryLock());
  first.unlock();
  first.unlock();  // harmless
  EXPECT_TRUE(second.tryLock());
  EXPECT_FALSE(first.tryLock());
  EXPECT_EQ(NamedLock::systemName("ZQGLOBALUSBMUTEX"), "ZQGLOBALUSBMUTEX");
}

// The window takes the USB lock on its thread and a session's end may drop it on another: the
// mutex must be gone all the same.
TEST(NamedLockWin32, ALockTakenOnOneThreadIsFreedFromAnother) {
  const std::string name = uniqueName("THREAD");
  NamedLock lock(name);
  std::thread([&] { ASSERT_TRUE(lock.tryLock()); }).join();
  NamedLock other(name);
  EXPECT_FALSE(other.tryLock());
  std::thread([&] { lock.unlock(); }).join();
  EXPECT_TRUE(other.tryLock());
}

// Another program that made the mutex (owned or not) holds the lock; lock() waits until its
// handle goes.
TEST(NamedLockWin32, AMutexOfAnotherProgramHoldsTheLock) {
  const std::string name = uniqueName("FOREIGN");
  const std::wstring wide(name.begin(), name.end());
  HANDLE foreign = ::CreateMutexW(nullptr, FALSE, wide.c_str());
  ASSERT_NE(foreign, nullptr);
  NamedLock lock(name);
  EXPECT_FALSE(lock.tryLock());

  std::atomic<bool> taken{false};
  std::thread waiter([&] { taken = lock.lock(); });
  ::Sleep(50);
  EXPECT_FALSE(taken.load());
  ::CloseHandle(foreign);
  waiter.join();
  EXPECT_TRUE(taken.load());
  EXPECT_TRUE(lock.held());
  // And ours keeps the other program off in turn.
  HANDLE again = ::CreateMutexW(nullptr, TRUE, wide.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  ::CloseHandle(again);
}

}  // namespace
}  // namespace zq
