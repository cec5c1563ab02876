#include "engine/button_layout.h"

#include <gtest/gtest.h>

#include "protocol/session.h"

namespace zq {
namespace {

// One row per state: the captions, then the expected state of the controls the table names.
struct LayoutCase {
  std::uint16_t state;
  std::array<std::string_view, 5> captions;
  Enable autoB, connect, erase, program, verify, files, setSerial, serialField, ip, usbRefresh,
      settings;
};

constexpr Enable on = Enable::On, off = Enable::Off, keep = Enable::Unchanged;

class ButtonLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ButtonLayouts, MatchTheTable) {
  const LayoutCase& c = GetParam();
  // The serial-number controls in state 2 follow the allowed flags; these are set to on/off.
  LayoutInputs in;
  in.serialButtonAllowed = true;
  in.serialEditAllowed = false;
  const auto l = buttonLayout(c.state, in);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->captions, c.captions);
  EXPECT_EQ(l->of(Control::Auto), c.autoB);
  EXPECT_EQ(l->of(Control::Connect), c.connect);
  EXPECT_EQ(l->of(Control::Erase), c.erase);
  EXPECT_EQ(l->of(Control::ResetCfg), c.erase);
  EXPECT_EQ(l->of(Control::Program), c.program);
  EXPECT_EQ(l->of(Control::Verify), c.verify);
  EXPECT_EQ(l->of(Control::OpenFile), c.files);
  EXPECT_EQ(l->of(Control::FileList), c.files);
  EXPECT_EQ(l->of(Control::SetSerial), c.setSerial);
  EXPECT_EQ(l->of(Control::SerialField), c.serialField);
  EXPECT_EQ(l->of(Control::IpField), c.ip);
  EXPECT_EQ(l->of(Control::ConnectBySerialBox), c.ip);
  EXPECT_EQ(l->of(Control::UsbRefresh), c.usbRefresh);
  EXPECT_EQ(l->of(Control::ConnectionSettings), c.settings);
  EXPECT_EQ(l->of(Control::ServicePanel), keep);  // the state message handler's business
}

INSTANTIATE_TEST_SUITE_P(
    All, ButtonLayouts,
    ::testing::Values(
        LayoutCase{ui::kIdle, {"Auto", "Connect", "Erase", "Program", "Verify"},
                   on, on, off, off, off, on, keep, keep, on, on, on},
        LayoutCase{ui::kConnecting, {"Auto", "Cancel", "Erase", "Program", "Verify"},
                   off, on, off, off, off, keep, off, off, off, off, keep},
        LayoutCase{ui::kReady, {"Auto", "Reset", "Erase", "Program", "Verify"},
                   off, on, on, on, on, on, on, off, off, off, keep},
        LayoutCase{ui::kAuto, {"Cancel", "Reset", "Erase", "Program", "Verify"},
                   on, off, off, off, off, off, off, off, off, off, keep},
        LayoutCase{ui::kErasing, {"Auto", "Reset", "Erase", "Program", "Verify"},
                   off, off, off, off, off, keep, off, off, off, off, keep},
        LayoutCase{ui::kProgramming, {"Auto", "Reset", "Erase", "Cancel", "Verify"},
                   off, off, off, on, off, off, off, off, off, off, keep},
        LayoutCase{ui::kVerifying, {"Auto", "Reset", "Erase", "Program", "Cancel"},
                   off, off, off, off, on, off, off, off, off, off, keep}),
    [](const auto& info) { return "UiState" + std::to_string(info.param.state); });

TEST(ButtonLayout, ServiceAndUnknownCodesChangeNothing) {
  EXPECT_FALSE(buttonLayout(ui::kService, {}).has_value());
  EXPECT_FALSE(buttonLayout(7, {}).has_value());
  EXPECT_FALSE(buttonLayout(0xFFFF, {}).has_value());
}

TEST(ButtonLayout, IdleWithAnEmptyUsbListDisablesAutoConnectAndTheDeviceList) {
  LayoutInputs in;
  in.usbSelectedAndEmpty = true;
  const auto l = buttonLayout(ui::kIdle, in);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->of(Control::Auto), Enable::Off);
  EXPECT_EQ(l->of(Control::Connect), Enable::Off);
  EXPECT_EQ(l->of(Control::DeviceList), Enable::Off);
  EXPECT_TRUE(l->applySerialPanelRules);
  EXPECT_EQ(buttonLayout(ui::kIdle, {})->of(Control::DeviceList), Enable::On);
}

TEST(ButtonLayout, ConnectHints) {
  EXPECT_EQ(buttonLayout(ui::kIdle, {})->connectHint,
            "Соединиться с устройством для обновления микрокода в ручном режиме");
  EXPECT_EQ(buttonLayout(ui::kReady, {})->connectHint, "Перезагрузить устройство");
  EXPECT_TRUE(buttonLayout(ui::kAuto, {})->connectHint.empty());
}

}  // namespace
}  // namespace zq
