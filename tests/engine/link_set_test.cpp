// The program's set of links: serial, UDP and TCP from the start, USB only once asked for and
// only when its backend can be made; a refused backend leaves no half-built USB behind.
#include "engine/link_set.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

TEST(LinkSet, BuildsUsbOnlyWhenAskedAndWhenItsBackendCanBeMade) {
  DeviceSettings settings;
  settings.usbBackend = "no such backend";
  LinkSet set(settings);
  Links links = set.links();
  EXPECT_EQ(links.of(LinkKind::Serial), &set.serial());
  EXPECT_EQ(links.of(LinkKind::Udp), &set.udp());
  EXPECT_EQ(links.of(LinkKind::Tcp), &set.tcp());
  EXPECT_EQ(links.of(LinkKind::Usb), nullptr);

  EXPECT_THROW(set.addUsb(), SettingsError);
  EXPECT_EQ(set.usb(), nullptr);
  EXPECT_EQ(set.links().usb, nullptr);

  // A simulated bus on a loopback port that nobody serves: made without connecting.
  settings.usbBackend = "sim:127.0.0.1:9";
  set.addUsb();
  ASSERT_NE(set.usb(), nullptr);
  ASSERT_NE(set.links().usb, nullptr);
  EXPECT_EQ(set.links().of(LinkKind::Usb), set.links().usb);
  // Closing links that never opened does nothing.
  for (LinkKind kind : {LinkKind::Serial, LinkKind::Udp, LinkKind::Tcp, LinkKind::Usb}) set.links().of(kind)->close();
}

}  // namespace
}  // namespace zq
