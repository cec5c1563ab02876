#include "app/settings_store.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>


namespace zq {
namespace {

namespace fs = std::filesystem;

// Points the user's settings store at a fresh temporary directory.
class SettingsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zq-settings-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(dir_.string()));
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / "TVR" / "BootLoader.conf"; }

  fs::path dir_;
};

TEST_F(SettingsDir, MissingStoreLeavesEveryValueEmpty) {
  const PersistedSettings p = loadSettings();
  EXPECT_EQ(p.parity, "");
  EXPECT_EQ(p.protocol, "");
  EXPECT_FALSE(p.ethBroadcast);
  EXPECT_EQ(p.noReqClose, 0);
  EXPECT_EQ(listIndexOf(kParityTexts, p.parity), 0);
}

TEST_F(SettingsDir, SavedValuesComeBackIncludingCyrillicAndRecentFiles) {
  PersistedSettings p;
  p.connection = "COM7";
  p.speed = "9600";
  p.parity = "Odd";
  p.protocol = "modbus";
  p.address = "12";
  p.device = "LOMAR-3М";
  p.ethBroadcast = true;
  p.noReqClose = 1;
  p.ip = "10.0.0.1";
  p.lastFiles[0] = "/tmp/а б.mhx";
  p.lastFiles[9] = "/tmp/z.hex";
  EXPECT_EQ(saveSettings(p), "");
  ASSERT_TRUE(fs::exists(file()));
  const PersistedSettings q = loadSettings();
  EXPECT_EQ(q.connection, "COM7");
  EXPECT_EQ(q.speed, "9600");
  EXPECT_EQ(q.parity, "Odd");
  EXPECT_EQ(q.protocol, "modbus");
  EXPECT_EQ(q.address, "12");
  EXPECT_EQ(q.device, "LOMAR-3М");
  EXPECT_TRUE(q.ethBroadcast);
  EXPECT_EQ(q.noReqClose, 1);
  EXPECT_EQ(q.lastFiles[0], "/tmp/а б.mhx");
  EXPECT_EQ(q.lastFiles[1], "");
  EXPECT_EQ(q.lastFiles[9], "/tmp/z.hex");
}

// A store that cannot be written (its folder is a file here; as root a read-only folder would
// still be written) gets nothing, and the answer says so in one message.
TEST_F(SettingsDir, AStoreThatCannotBeWrittenSavesNothingAndSaysSo) {
  std::ofstream(dir_ / "TVR") << "not a folder";
  PersistedSettings p;
  p.connection = "COM7";
  p.lastFiles[0] = "/tmp/a.mhx";
  const std::string said = saveSettings(p);
  EXPECT_NE(said.find("Настройки не сохранены"), std::string::npos) << said;
  EXPECT_NE(said.find("BootLoader.conf"), std::string::npos) << said;
  EXPECT_TRUE(fs::is_regular_file(dir_ / "TVR"));
  EXPECT_EQ(loadSettings().connection, "");
}

TEST_F(SettingsDir, AHandWrittenIniFileIsRead) {
  fs::create_directories(file().parent_path());
  std::ofstream(file()) << "[General]\nParity=Even\nProtocol=modbus\nSpeed=12345\n";
  const PersistedSettings p = loadSettings();
  EXPECT_EQ(listIndexOf(kParityTexts, p.parity), 1);
  EXPECT_EQ(listIndexOf(kProtocolTexts, p.protocol), 1);
  EXPECT_EQ(listIndexOf(kSpeedTexts, p.speed), 0);  // unknown speed: the first entry
}

}  // namespace
}  // namespace zq
