// What a Windows user gets (scripts/package windows), each in a fresh Wine prefix: the folder of
// the zip opens the window without an argument and with a ".mhx" file, and updates a simulated
// device from the console without loading Qt; the installer installs silently for the current
// user or for all users (Start-menu entry, ".mhx" association), the installed program updates
// the device, and the uninstaller removes every file it installed and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "fwbuilder/firmware_builder.h"
#include "tests/wine/wine_support.h"

namespace zq::wine {
namespace {

namespace fb = zq::fwbuilder;
using namespace std::chrono_literals;

constexpr int kCom = 7;

// dist/zqbootloader-<version>-windows-x64 (set by the Windows build's test list).
std::string packageBase() {
  const char* v = std::getenv("ZQ_WINDOWS_PACKAGE");
  return v != nullptr ? v : "";
}

std::set<std::string> filesUnder(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).generic_string());
  return out;
}

class WinePackage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = unavailableReason(); !why.empty())
      GTEST_SKIP() << "Windows package not tested: " << why;
    zip_ = packageBase() + ".zip";
    setup_ = packageBase() + "-setup.exe";
    if (packageBase().empty() || !fs::exists(zip_) || !fs::exists(setup_))
      GTEST_SKIP() << "Windows package not tested: " << zip_ << " or " << setup_
                   << " is not built (scripts/package windows)";
    prefix_ = std::make_unique<Prefix>(dir_, Prefix::Drive::Fresh);
    // The folder's files, as the zip holds them.
    const fs::path unpacked = dir_ / "zip";
    e2e::Child unzip({"/usr/bin/python3", "-m", "zipfile", "-e", zip_.string(), unpacked.string()}, {},
                     dir_ / "unzip.out");
    ASSERT_EQ(unzip.wait(), 0) << unzip.output();
    const std::set<std::string> top = [&] {
      std::set<std::string> s;
      for (const auto& e : fs::directory_iterator(unpacked)) s.insert(e.path().filename().string());
      return s;
    }();
    ASSERT_EQ(top.size(), 1u) << "the zip holds one folder";
    folder_ = unpacked / *top.begin();
    packaged_ = filesUnder(folder_);
    ASSERT_TRUE(packaged_.count("zqbootloader.exe") && packaged_.count("zq_window.dll") &&
                packaged_.count("platforms/qwindows.dll") && packaged_.count("devices.toml") &&
                packaged_.count("README.txt") && packaged_.count("libstdc++-6.dll"));
  }

  fs::path writeFirmware() {
    spec_.connection = ConnectionType::Serial;
    spec_.device = 0;
    spec_.version = "1.2.3";
    const fs::path file = dir_ / "fw.mhx";
    fb::buildFirmwareFile(spec_, file);
    return file;
  }

  // A console update of a simulated KARDO-1-12/6 on COM7 by the program at `exe` (a unix
  // path in the prefix), with the list of the DLLs it loaded.
  void expectConsoleUpdate(const fs::path& exe) {
    const fs::path firmware = writeFirmware();
    e2e::SimDevice sim(dir_, "kardo1-12", e2e::consoleDefaultApplication(0));
    ASSERT_TRUE(sim.ready()) << sim.output();
    prefix_->mapCom(kCom, sim.link());
    const e2e::RunResult r = prefix_->runProgram(
        exe.string(),
        {"-f", Prefix::windowsPath(firmware), "-c", "com" + std::to_string(kCom), "-d", "kardo1-12"},
        {{"WINEDEBUG", "+loaddll"}});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("Firmware updated"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("zqbootloader.exe"), std::string::npos) << "no DLL trace: " << r.output;
    // The console never loads the window or the widget toolkit.
    for (const char* dll : {"zq_window.dll", "Qt6Core.dll", "Qt6Gui.dll", "Qt6Widgets.dll"})
      EXPECT_EQ(r.output.find(dll), std::string::npos) << dll << " loaded:\n" << r.output;
    ASSERT_EQ(sim.stop(), 0);
    const std::vector<std::uint8_t> flash = sim.flash();
    const fb::ExpectedImage image = fb::buildFirmwareImageBytes(spec_);
    for (std::uint32_t s : fb::programmedSectors(spec_, image)) {
      const std::size_t at = std::size_t{s} * 1024;
      ASSERT_LE(at + 1024, flash.size());
      EXPECT_TRUE(std::equal(image.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             image.bytes.begin() + static_cast<std::ptrdiff_t>(at + 1024),
                             flash.begin() + static_cast<std::ptrdiff_t>(at)))
          << "sector " << s;
    }
  }

  // The window of the program at `exe` on a virtual X display: it loads the window library and
  // the Windows platform plugin of its folder, shows the window, and closes on the close
  // message as a user closes it (which writes its settings).
  void openAndCloseWindow(const fs::path& exe, const std::vector<std::string>& args) {
    ASSERT_NO_FATAL_FAILURE(setNoCloseQuestion());
    // Wine's desktop takes the display of the first program of a server: the window's.
    prefix_->endServer();
    std::vector<std::string> argv{"/usr/bin/xvfb-run", "-a", "-n", "110", "-s", "-screen 0 1024x768x24",
                                  "/usr/lib/wine/wine64", exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Only what the folder holds: no DLL or plugin path of the build, the platform of the
    // machine (Windows' own, on the virtual display).
    std::map<std::string, std::string> env{{"WINEPREFIX", (dir_ / "wine").string()},
                                           {"WINEDEBUG", "+loaddll"},
                                           {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                                           {"WINEPATH", ""},
                                           {"WINEQT_PLUGIN_PATH", ""},
                                           {"WINEQT_QPA_PLATFORM", ""}};
    e2e::Child window(argv, env, dir_ / ("window-" + std::to_string(windows_++) + ".out"));
    // The close message (taskkill without /f) as soon as the window is there, again until the
    // program has ended.
    for (int i = 0; i < 120 && window.running(); ++i) {
      if (window.output().find("qwindows.dll") != std::string::npos)
        prefix_->runTool({"taskkill.exe", "/im", "zqbootloader.exe"});
      std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(window.wait(), 0) << window.output();
    const std::string out = window.output();
    // Wine's trace writes each backslash of a path twice.
    const std::string folder = "\\\\" + exe.parent_path().filename().string() + "\\\\";
    for (const char* dll : {"zq_window.dll", "Qt6Widgets.dll", "platforms\\\\qwindows.dll",
                            "styles\\\\qwindowsvistastyle.dll"})
      EXPECT_NE(out.find(folder + dll), std::string::npos) << dll << " not loaded:\n" << out;
  }

  void setNoCloseQuestion() {
    ASSERT_EQ(prefix_->runTool({"reg.exe", "add", "HKCU\\Software\\TVR\\BootLoader", "/v",
                                "NoReqClose", "/t", "REG_DWORD", "/d", "1", "/f"}),
              0);
  }

  e2e::TestDir dir_;
  std::unique_ptr<Prefix> prefix_;
  fs::path zip_, setup_, folder_;
  std::set<std::string> packaged_;
  fb::FirmwareSpec spec_;
  int windows_ = 0;
};

TEST_F(WinePackage, TheUnpackedFolderOpensTheWindowAndRunsTheConsole) {
  // Unpacked where a user would put it.
  const fs::path target = prefix_->unixPath("C:\\ZQ BootLoader");
  fs::copy(folder_, target, fs::copy_options::recursive);
  const fs::path exe = target / "zqbootloader.exe";
  expectConsoleUpdate(exe);

  openAndCloseWindow(exe, {});
  // One argument: the window opens with that file, which heads the recent files it keeps.
  const fs::path mhx = dir_ / "double-clicked.mhx";
  fs::copy_file(dir_ / "fw.mhx", mhx);
  openAndCloseWindow(exe, {Prefix::windowsPath(mhx)});
  EXPECT_EQ(prefix_->registryValue("HKCU\\Software\\TVR\\BootLoader", "LastFile0"),
            Prefix::windowsPath(mhx));
}

struct InstallCase {
  const char* id;
  std::vector<std::string> options;
  const char* root;  // where the uninstall entry and the association are
};

class WineInstaller : public WinePackage, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(WineInstaller, InstallsSilentlyAndTheUninstallerRemovesItsFiles) {
  const InstallCase& c = GetParam();
  const std::string uninstallKey =
      std::string(c.root) + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZQBootLoader";
  const std::string classes = std::string(c.root) + "\\Software\\Classes";
  std::vector<std::string> args{"/S"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const e2e::RunResult install = prefix_->runProgram(setup_.string(), args);
  ASSERT_EQ(install.exitCode, 0) << install.output;
  prefix_->waitForAllPrograms();

  const std::optional<std::string> location = prefix_->registryValue(uninstallKey, "InstallLocation");
  ASSERT_TRUE(location) << "no uninstall entry under " << uninstallKey;
  const fs::path installed = prefix_->unixPath(*location);
  std::set<std::string> expected = packaged_;
  expected.insert("uninstall.exe");
  EXPECT_EQ(filesUnder(installed), expected);
  const std::string program = *location + "\\zqbootloader.exe";
  EXPECT_EQ(prefix_->registryValue(classes + "\\.mhx", ""), "MHXFile");
  EXPECT_EQ(prefix_->registryValue(classes + "\\MHXFile\\shell\\open\\command", ""),
            "\"" + program + "\" \"%1\"");
  EXPECT_EQ(prefix_->registryValue(classes + "\\MHXFile\\DefaultIcon", ""), program + ",0");
  const fs::path drive = prefix_->unixPath("C:\\");
  auto shortcuts = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(drive, fs::directory_options::skip_permission_denied))
      if (e.path().filename() == "ZQ BootLoader.lnk") found.push_back(e.path());
    return found;
  };
  EXPECT_EQ(shortcuts().size(), 1u);

  expectConsoleUpdate(installed / "zqbootloader.exe");

  // A file of the user's in the folder stays, and the folder with it.
  std::ofstream(installed / "notes.txt") << "mine\n";
  const e2e::RunResult uninstall =
      prefix_->runProgram((installed / "uninstall.exe").string(), {"/S"});
  EXPECT_EQ(uninstall.exitCode, 0) << uninstall.output;
  prefix_->waitForAllPrograms();  // the uninstaller finishes from a copy of itself
  EXPECT_EQ(filesUnder(installed), std::set<std::string>{"notes.txt"});
  EXPECT_TRUE(shortcuts().empty());
  EXPECT_FALSE(prefix_->registryValue(classes + "\\MHXFile\\shell\\open\\command", ""));
  EXPECT_FALSE(prefix_->registryValue(classes + "\\.mhx", ""));
  EXPECT_FALSE(prefix_->registryValue(uninstallKey, "InstallLocation"));
  // Nor anywhere else on the drive (the uninstaller's own copy in the temporary folder included).
  const std::set<std::string> ours{"zqbootloader.exe", "zq_window.dll", "uninstall.exe", "Au_.exe"};
  for (const auto& e : fs::recursive_directory_iterator(drive, fs::directory_options::skip_permission_denied))
    EXPECT_FALSE(ours.count(e.path().filename().string())) << "left behind: " << e.path();
}

INSTANTIATE_TEST_SUITE_P(
    Scope, WineInstaller,
    ::testing::Values(InstallCase{"CurrentUser", {}, "HKCU"},
                      InstallCase{"AllUsers", {"/AllUsers"}, "HKLM"}),
    [](const auto& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace zq::wine
