// The system HID layer on Linux as far as a machine without the maker's devices allows: a node
// that the user may not open is told apart from a busy one, and the udev rule that grants
// access is shipped for the maker's vendor id and installed by its script.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "catalogue/device_settings.h"
#include "link/hid_backend.h"
#include "link/usb_device.h"
#include "tests/support/temp_dir.h"

namespace zq {
namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A node only root may open, opened by an ordinary user (the test drops to "nobody" first when
// it runs as root): the open is denied, not busy, and the text names the node and the fix.
TEST(SystemHidBackend, ANodeTheUserMayNotOpenIsDeniedWithTheTextThatSaysHowToGrantIt) {
  zq::testsupport::TempDir dir;
  const std::string node = (dir.path() / "hidraw7").string();
  std::ofstream(node) << "";
  ASSERT_EQ(::chmod(node.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() == 0 && nobody == nullptr) GTEST_SKIP() << "no user to drop to";
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(node.c_str(), 0000), 0);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)) ::_exit(10);
    auto backend = makeSystemHidBackend();
    HidOpenResult result;
    if (backend->open(node, result) != nullptr) ::_exit(11);
    if (result.error != HidOpenError::Denied) ::_exit(12);
    if (usbOpenErrorText(result, node) != usbDeniedText(node)) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "11: opened, 12: not denied, 13: another text";
  EXPECT_EQ(usbDeniedText(node), "Нет доступа к устройству " + node +
                                     ": установите правило udev для устройств USB (sudo "
                                     "scripts/install-udev-rule) и переподключите устройство");
}

TEST(UdevRule, GrantsTheMakersVendorIdOnHidrawAndIsInstalledByItsScript) {
  const std::string rule = readText(std::string(ZQ_SOURCE_DIR) + "/config/70-zqbootloader.rules");
  char vendor[8];
  std::snprintf(vendor, sizeof vendor, "%04x", deviceSettings().usbVendorId);
  EXPECT_NE(rule.find("SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"" + std::string(vendor) +
                      "\", TAG+=\"uaccess\""),
            std::string::npos)
      << rule;
  zq::testsupport::TempDir dir;
  const std::string target = (dir.path() / "rules.d").string();
  const std::string command = "ZQ_UDEV_RULES_DIR='" + target + "' '" + ZQ_SOURCE_DIR +
                              "/scripts/install-udev-rule' > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(readText(target + "/70-zqbootloader.rules"), rule);
}

}  // namespace
}  // namespace zq
