#include "catalogue/system_port_path.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

TEST(SystemPortPath, ComNIsItsDeviceNamespaceName) {
  EXPECT_EQ(systemPortPath(1), "\\\\.\\COM1");
  EXPECT_EQ(systemPortPath(3), "\\\\.\\COM3");
  EXPECT_EQ(systemPortPath(12), "\\\\.\\COM12");  // above 9 only the device namespace works
  EXPECT_EQ(systemPortPath(255), "\\\\.\\COM255");
  EXPECT_EQ(systemPortPath(0), "");
  EXPECT_EQ(systemPortPath(-3), "");
}

}  // namespace
}  // namespace zq
