// NamedLock: exclusion between holders, and release when a holding process dies.
#include "link/named_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

namespace zq {
namespace {

std::string uniqueName(const char* what) {
  return std::string("ZQTEST") + what + std::to_string(::getpid());
}

TEST(NamedLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  const std::string name = uniqueName("EXCL");
  NamedLock first(name);
  NamedLock second(name);
  ASSERT_TRUE(first.tryLock());
  EXPECT_TRUE(first.tryLock());  // already held by this object
  EXPECT_TRUE(first.held());
  EXPECT_FALSE(second.tryLock());
  EXPECT_FALSE(second.held());
  first.unlock();
  first.unlock();  // harmless
  EXPECT_TRUE(second.tryLock());
  EXPECT_FALSE(first.tryLock());
  {
    NamedLock scoped(uniqueName("SCOPE"));
    ASSERT_TRUE(scoped.lock());
  }
  NamedLock after(uniqueName("SCOPE"));
  EXPECT_TRUE(after.tryLock());  // the destructor released it
}

TEST(NamedLock, NamesMapToDistinctFiles) {
  // Device paths with characters a file name cannot hold stay apart from each other.
  const std::string names[] = {"ZQGLOBALUSBMUTEX",
                               "\\\\?\\hid#vid_f1a7&pid_0001#6&1",
                               "//?/hid#vid_f1a7&pid_0001#6&1",
                               "__?_hid_vid_f1a7_pid_0001_6_1",
                               std::string(300, 'A'),
                               std::string(300, 'A') + "B",
                               "..",
                               ""};
  std::set<std::string> files;
  for (const auto& n : names) {
    const std::string path = NamedLock::systemName(n);
    EXPECT_EQ(path.find('/', path.rfind('/') + 1), std::string::npos);
    EXPECT_LT(path.size() - path.rfind('/'), 200u);
    files.insert(path);
  }
  EXPECT_EQ(files.size(), std::size(names));
  EXPECT_NE(NamedLock::systemName("ZQGLOBALUSBMUTEX").find("ZQGLOBALUSBMUTEX"),
            std::string::npos);
}

TEST(NamedLock, ReleasedWhenTheHoldingProcessDies) {
  const std::string name = uniqueName("DEATH");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    NamedLock held(name);
    char ok = held.tryLock() ? '1' : '0';
    [[maybe_unused]] auto n = ::write(ready[1], &ok, 1);
    for (;;) ::pause();  // killed by the parent, never unlocks itself
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, '1');

  NamedLock mine(name);
  EXPECT_FALSE(mine.tryLock());
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(mine.tryLock());
}

}  // namespace
}  // namespace zq
