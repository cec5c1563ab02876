// The connection panel's rules: the lists a model fixes, from stored settings.
#include "app/serial_panel.h"

#include <gtest/gtest.h>

#include <string>

namespace zq {
namespace {

struct PanelCase {
  int device;
  int parity, protocol;  // after the rules, from stored Odd (2) and modbus (1)
  bool protocolEnabled, speedEnabled, addressEnabled;
};

class SerialPanelRules : public ::testing::TestWithParam<PanelCase> {};

TEST_P(SerialPanelRules, ForceTheListsTheModelDoesNotLeaveToTheUser) {
  const PanelCase& c = GetParam();
  const SerialPanel p = applySerialPanelRules(c.device, 3, 2, 1);
  EXPECT_EQ(p.parity, c.parity);
  EXPECT_EQ(p.protocol, c.protocol);
  EXPECT_EQ(p.protocolEnabled, c.protocolEnabled);
  EXPECT_EQ(p.speedEnabled, c.speedEnabled);
  EXPECT_EQ(p.addressEnabled, c.addressEnabled);
  EXPECT_FALSE(p.parityEnabled);
}

INSTANTIATE_TEST_SUITE_P(All, SerialPanelRules,
                         ::testing::Values(PanelCase{0, 0, 1, true, true, true},
                                           PanelCase{7, 0, 1, false, true, true},
                                           PanelCase{29, -1, 1, false, true, true},
                                           PanelCase{11, 1, -1, false, true, true},
                                           PanelCase{15, -1, -1, false, false, false},
                                           PanelCase{20, -1, -1, false, true, false},
                                           PanelCase{25, 0, 1, true, true, true},
                                           PanelCase{1, -1, -1, false, true, true}),
                         [](const auto& info) { return "Com" + std::to_string(info.param.device); });

}  // namespace
}  // namespace zq
