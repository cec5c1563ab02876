// The Windows HID layer where no device is attached: the library's six entry points are found,
// the listing succeeds, a missing path does not open, and notifications start and stop.
#include "link/hid_backend.h"

#include <gtest/gtest.h>

#include "link/hid_library_win32.h"

namespace zq {
namespace {

TEST(HidWin32, TheLibraryHasItsSixEntryPoints) {
  EXPECT_TRUE(hidLibraryLoadErrors().empty()) << hidLibraryLoadErrors().front();
}

TEST(HidWin32, ListingOpeningAndWatching) {
  auto backend = makeSystemHidBackend();
  std::vector<HidInterfaceInfo> list;
  int code = -1;
  EXPECT_TRUE(backend->listInterfaces(list, code)) << code;
  EXPECT_EQ(backend->listingFailure(), "");
  EXPECT_TRUE(backend->loadErrors().empty());
  for (const HidInterfaceInfo& i : list) EXPECT_FALSE(i.path.empty());

  HidOpenResult result;
  EXPECT_EQ(backend->open("\\\\?\\hid#vid_f1a7&pid_e202#0&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                          result),
            nullptr);
  EXPECT_EQ(result.error, HidOpenError::NotFound) << result.code;

  // Wine's plug-and-play service takes a registration only once it runs. In a full test run
  // under load it has come up later than one watch's own tries last (3 s), so the test gives
  // the watch three starts.
  bool watching = false;
  for (int start = 0; start < 3 && !watching; ++start) watching = backend->watch([](HidChange) {});
  ASSERT_TRUE(watching);
  EXPECT_TRUE(backend->watch([](HidChange) {}));  // a new callback, the same watch
  backend->unwatch();
  backend->unwatch();
}

}  // namespace
}  // namespace zq
