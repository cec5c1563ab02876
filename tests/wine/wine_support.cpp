/*
 * Builds the Wine prefix of each test and runs Windows programs in it as child processes, whose
 * output goes to files in the test's directory. Environment variables name the programs and the
 * base prefix. The reason functions turn a missing one into the text of a skipped test, and they
 * come first, because they also make the base prefix that a Shared prefix copies from. A Prefix
 * then starts its programs, and reads and writes its registry through reg.exe, with one
 * WINEPREFIX, so that they share a Wine server, which the destructor ends.
 */
#include "tests/wine/wine_support.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace zq::wine {
namespace {

// A variable that is set but empty counts as unset, so the default applies to it too.
std::string environmentValue(const char* name, const char* otherwise = "") {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : otherwise;
}

// Set by the Windows build's test list (cmake/windows_e2e.cmake).
std::string bootloaderExe() { return environmentValue("ZQ_WINDOWS_BOOTLOADER"); }
std::string wineProgram() { return environmentValue("ZQ_WINE", "/usr/lib/wine/wine64"); }
fs::path basePrefix() { return environmentValue("ZQ_WINE_PREFIX"); }

// Looked for beside the Wine program, so that server and loader come from the same installation:
// /usr/lib/wine/wine64 leads to /usr/lib/wine/wineserver64 first.
fs::path wineServer() {
  const fs::path wine = wineProgram();
  for (const char* name : {"wineserver64", "wineserver"}) {
    const fs::path p = wine.parent_path() / name;
    if (fs::exists(p)) return p;
  }
  return "wineserver";
}

// What every Wine process of a test gets: its prefix, quiet, no installer windows, no display,
// a Russian system locale (code pages 1251 and 866).
std::map<std::string, std::string> wineEnvironment(const fs::path& prefix) {
  // An empty load order turns mscoree and mshtml off, which keeps Wine from offering to install
  // Mono and Gecko. LC_ALL overrides LANG, so a run in another locale has to replace both.
  return {{"WINEPREFIX", prefix.string()},
          {"WINEDEBUG", "-all"},
          {"WINEDLLOVERRIDES", "mscoree,mshtml="},
          {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""},
          {"LANG", "ru_RU.UTF-8"},
          {"LC_ALL", "ru_RU.UTF-8"}};
}

// The base prefix, made once (wineboot) when it is not there yet; false when Wine cannot start.
bool baseReady(std::string& why) {
  // The outcome holds for the whole process: after a failure each later test gets the same reason
  // without another attempt.
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    const fs::path base = basePrefix();
    if (base.empty()) {
      failure = "ZQ_WINE_PREFIX is not set";
      return;
    }
    if (fs::exists(base / "system.reg")) return;
    // scripts/wine makes the prefix, once also when several tests start together.
    e2e::TestDir dir;
    e2e::Child boot({ZQ_SOURCE_DIR "/scripts/wine", "cmd.exe", "/c", "exit"},
                    {{"WINEPREFIX", base.string()}, {"ZQ_WINE", wineProgram()}},
                    dir / "wineboot.out");
    // The status only goes into the message; whether system.reg is there afterwards decides.
    const int status = boot.wait();
    if (!fs::exists(base / "system.reg"))
      failure = "making the prefix failed (status " + std::to_string(status) + "): " + boot.output();
  });
  why = failure;
  return failure.empty();
}

}  // namespace

// The cheap checks come first, and making the base prefix, which can take long, is tried only once
// both programs are known to exist.
std::string unavailableReason() {
  if (bootloaderExe().empty()) return "ZQ_WINDOWS_BOOTLOADER does not name the Windows program";
  if (!fs::exists(bootloaderExe())) return bootloaderExe() + " is not built";
  if (!fs::exists(wineProgram())) return wineProgram() + " is not installed";
  std::string why;
  if (!baseReady(why)) return "Wine cannot start: " + why;
  return {};
}

std::string windowDriverExe() { return environmentValue("ZQ_WINDOWS_WINDOW_DRIVER"); }

std::string windowUnavailableReason() {
  if (std::string why = unavailableReason(); !why.empty()) return why;
  if (windowDriverExe().empty()) return "the Windows build has no window (ZQ_WINDOWS_WINDOW_DRIVER)";
  if (!fs::exists(windowDriverExe())) return windowDriverExe() + " is not built";
  return {};
}

// Keeps a reference to `dir`, so the test directory has to outlive the prefix.
Prefix::Prefix(const e2e::TestDir& dir, Drive drive) : dir_(dir), path_(dir / "wine") {
  if (drive == Drive::Fresh) {
    e2e::Child boot({ZQ_SOURCE_DIR "/scripts/wine", "cmd.exe", "/c", "exit"},
                    {{"WINEPREFIX", path_.string()}, {"ZQ_WINE", wineProgram()}},
                    dir / "wineboot.out");
    boot.wait();
    // A constructor cannot use ASSERT, which returns a value from the function; the failure is
    // recorded and the test goes on.
    EXPECT_TRUE(fs::exists(path_ / "system.reg")) << "no fresh prefix: " << boot.output();
    return;
  }
  // The registry files are the prefix's own; the C: drive (Wine's system files) is shared.
  const fs::path base = basePrefix();
  fs::create_directories(path_ / "dosdevices");
  // Wine compares .update-timestamp with its own installation; without the copy the first program
  // would start by updating the prefix, and so write to the shared C: drive.
  for (const char* file : {"system.reg", "user.reg", "userdef.reg", ".update-timestamp"}) {
    if (fs::exists(base / file)) fs::copy_file(base / file, path_ / file);
  }
  // The target is made absolute because a relative one would be resolved from dosdevices, not from
  // the working directory.
  fs::create_directory_symlink(fs::absolute(base / "drive_c"), path_ / "dosdevices" / "c:");
  fs::create_directory_symlink("/", path_ / "dosdevices" / "z:");
}

Prefix::~Prefix() { endServer(); }

void Prefix::endServer() {
  // The exit status is ignored, so a call with no server running is not a failure.
  e2e::Child kill({wineServer().string(), "-k"}, wineEnvironment(path_), dir_ / "server-kill.out");
  kill.wait();
}

void Prefix::mapCom(int n, const fs::path& device) {
  const fs::path link = path_ / "dosdevices" / ("com" + std::to_string(n));
  std::error_code ec;
  // A second call for the same number replaces the link; create_symlink throws when the name is
  // taken.
  fs::remove(link, ec);
  fs::create_symlink(device, link);
}

// Drive z: is linked to the root, so the prefix letter is enough: /tmp/t/fw.mhx becomes
// Z:/tmp/t/fw.mhx, with its forward slashes kept.
std::string Prefix::windowsPath(const fs::path& path) { return "Z:" + fs::absolute(path).string(); }

// A devices.toml that a test writes into its directory before the run reaches the program this
// way; reg.exe and the other tools run without it.
std::map<std::string, std::string> Prefix::environment() const {
  auto env = wineEnvironment(path_);
  // The built-in device settings; an empty override file keeps them.
  env["ZQBOOTLOADER_DEVICES"] = windowsPath(dir_ / "devices.toml");
  return env;
}

std::unique_ptr<e2e::Child> Prefix::startBootloader(
    const std::vector<std::string>& args, const fs::path& output,
    const std::map<std::string, std::string>& extra) {
  std::vector<std::string> argv{wineProgram(), bootloaderExe()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = environment();
  for (const auto& [k, v] : extra) env[k] = v;
  return std::make_unique<e2e::Child>(argv, env, output);
}

e2e::RunResult Prefix::runBootloader(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& extra) {
  // runs_ is shared by all numbered output files, so a later run does not overwrite the output of
  // an earlier one.
  const fs::path out = dir_ / ("bootloader-" + std::to_string(runs_++) + ".out");
  auto child = startBootloader(args, out, extra);
  e2e::RunResult r;
  r.exitCode = child->wait();
  r.output = fromCodePage866(child->output());
  return r;
}

e2e::RunResult Prefix::runProgram(const std::string& exe, const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& extra) {
  std::vector<std::string> argv{wineProgram(), exe};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = environment();
  for (const auto& [k, v] : extra) env[k] = v;
  e2e::Child child(argv, env, dir_ / ("program-" + std::to_string(runs_++) + ".out"));
  e2e::RunResult r;
  r.exitCode = child.wait();
  r.output = child.output();
  return r;
}

// "C:\\ZQ BootLoader" becomes dosdevices/c:/ZQ BootLoader in the prefix. The drive letter is
// lowered because the links have lower-case names; the rest keeps its case. A name without a drive
// and a separator gives an empty path.
fs::path Prefix::unixPath(const std::string& windowsPath) const {
  if (windowsPath.size() < 3 || windowsPath[1] != ':') return {};
  std::string rest = windowsPath.substr(3);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  const std::string drive{static_cast<char>(std::tolower(static_cast<unsigned char>(windowsPath[0]))), ':'};
  return path_ / "dosdevices" / drive / rest;
}

std::optional<std::string> Prefix::registryValue(const std::string& key, const std::string& name) {
  const fs::path out = dir_ / ("reg-" + std::to_string(runs_++) + ".out");
  std::vector<std::string> argv{wineProgram(), "reg.exe", "query", key};
  if (name.empty()) argv.push_back("/ve");
  else argv.insert(argv.end(), {"/v", name});
  e2e::Child child(argv, wineEnvironment(path_), out);
  if (child.wait() != 0) return std::nullopt;
  // "    (Default)    REG_SZ    text" or "    Name    REG_DWORD    0x1"
  std::istringstream in(child.output());
  for (std::string line; std::getline(in, line);) {
    for (const char* type : {"REG_SZ", "REG_EXPAND_SZ", "REG_DWORD"}) {
      // The type is searched with its four spaces on either side, hence the 8 below. In "
      // LastFile0    REG_SZ    Z:/a.mhx" the match is at 13 and the value starts at 13 + 8 + 6 =
      // 27. A REG_DWORD comes back as its text, such as "0x1".
      const std::size_t at = line.find(std::string("    ") + type + "    ");
      if (at == std::string::npos) continue;
      std::string value = line.substr(at + 8 + std::strlen(type));
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      return value;
    }
  }
  return std::nullopt;
}

void Prefix::waitForAllPrograms() {
  e2e::Child wait({wineServer().string(), "-w"}, wineEnvironment(path_), dir_ / "server-wait.out");
  wait.wait();
}

int Prefix::runTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{wineProgram()};
  argv.insert(argv.end(), args.begin(), args.end());
  e2e::Child child(argv, wineEnvironment(path_), dir_ / ("tool-" + std::to_string(runs_++) + ".out"));
  return child.wait();
}

void Prefix::setSetting(const std::string& name, const std::string& value) {
  // Without /f reg.exe would ask before it overwrites an existing value. A failed ASSERT leaves
  // only this function, so the calling test continues.
  ASSERT_EQ(runTool({"reg.exe", "add", "HKCU\\Software\\TVR\\BootLoader", "/v", name, "/t", "REG_SZ",
                     "/d", value, "/f"}),
            0);
}

// Unlike registryValue, this cannot tell a missing value from an empty one, and it reads only
// REG_SZ.
std::string Prefix::setting(const std::string& name) {
  const fs::path out = dir_ / ("reg-" + std::to_string(runs_++) + ".out");
  e2e::Child child({wineProgram(), "reg.exe", "query", "HKCU\\Software\\TVR\\BootLoader", "/v", name},
                   wineEnvironment(path_), out);
  if (child.wait() != 0) return {};
  // "    Parity    REG_SZ    Even"
  std::istringstream in(child.output());
  for (std::string line; std::getline(in, line);) {
    const std::size_t type = line.find("REG_SZ");
    if (type == std::string::npos) continue;
    // For "    Parity    REG_SZ    Even" the type is at 14, so the text from 20 on is "    Even",
    // and the leading blanks go next.
    std::string value = line.substr(type + 6);
    const std::size_t first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? "" : value.substr(first);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    return value;
  }
  return {};
}

std::string fromCodePage866(const std::string& bytes) {
  iconv_t cd = ::iconv_open("UTF-8", "CP866");
  if (cd == reinterpret_cast<iconv_t>(-1)) return bytes;
  // A character of code page 866 takes at most three bytes in UTF-8 (the box-drawing ones;
  // Cyrillic letters take two), so the buffer cannot run out.
  std::string out(bytes.size() * 3 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char* to = out.data();
  std::size_t outLeft = out.size();
  ::iconv(cd, &in, &inLeft, &to, &outLeft);
  ::iconv_close(cd);
  // Cuts the buffer to what was written: ten Cyrillic letters get 46 bytes, leave 26 and so keep
  // 20.
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace zq::wine
