#include "catalogue/system_port_path.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

TEST(SystemPortPath, ComNIsTheSerialTerminalNMinusOne) {
  EXPECT_EQ(systemPortPath(1), "/dev/ttyS0");
  EXPECT_EQ(systemPortPath(12), "/dev/ttyS11");
  EXPECT_EQ(systemPortPath(0), "");
  EXPECT_EQ(systemPortPath(-3), "");
}

}  // namespace
}  // namespace zq
