// Running the Windows build of zqbootloader under Wine against this build's simulator. Each
// test gets a private Wine prefix of its own (a few files; the C: drive is shared with the
// base prefix), in which COM<n> is mapped to a simulator's pseudo-terminal with a dosdevices
// link. The Windows program runs with a Russian system locale, so that its console code page
// is 866 as on a Russian Windows; its output is turned back into UTF-8 for the checks.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace zq::wine {

namespace fs = std::filesystem;

// Why the Windows program cannot be tested in this run (no program named, no Wine, a Wine
// that does not start), or empty when it can.
std::string unavailableReason();
// The same for the window: also empty when the window's driver program of the build is there.
std::string windowUnavailableReason();
// The window's driver (tests/wine/window_driver_win32.cpp) of the Windows build.
std::string windowDriverExe();

class Prefix {
 public:
  // Shared: the registry files are the prefix's own, the C: drive (Wine's system files) is the
  // base prefix's. Fresh: a whole prefix of its own (wineboot, some seconds), for what installs
  // into C: or must find it as a new machine has it.
  enum class Drive { Shared, Fresh };
  explicit Prefix(const e2e::TestDir& dir, Drive drive = Drive::Shared);
  ~Prefix();  // ends the prefix's Wine server
  Prefix(const Prefix&) = delete;
  Prefix& operator=(const Prefix&) = delete;

  // COM<n> of the Windows program is the unix device (or link) `device`.
  void mapCom(int n, const fs::path& device);
  // The name of a unix file as the Windows program sees it (drive Z:).
  static std::string windowsPath(const fs::path& path);

  // Runs zqbootloader.exe to its end; its output in UTF-8. `environment` adds to or replaces
  // the prefix's variables.
  e2e::RunResult runBootloader(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& environment = {});
  // Starts zqbootloader.exe; the output file holds the program's own bytes (code page 866).
  std::unique_ptr<e2e::Child> startBootloader(const std::vector<std::string>& args,
                                              const fs::path& output,
                                              const std::map<std::string, std::string>& environment = {});
  // Runs another Windows program of the build (the window's driver) to its end; its output
  // as it wrote it.
  e2e::RunResult runProgram(const std::string& exe, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& environment = {});
  // Runs a Windows program of Wine itself (reg.exe); its exit code.
  int runTool(const std::vector<std::string>& args);

  // A file of the prefix's drives ("C:\\dir\\file") as a unix path.
  fs::path unixPath(const std::string& windowsPath) const;
  // A value of the prefix's registry (an empty name: the key's default value); nullopt when
  // the key or the value is missing.
  std::optional<std::string> registryValue(const std::string& key, const std::string& name);
  // Waits until every Windows process of the prefix has ended.
  void waitForAllPrograms();
  // Ends the prefix's Wine server and everything it runs. The next program starts a new one,
  // whose desktop takes that program's display (or none).
  void endServer();

  // Sets a text value of the program's settings key in this prefix's registry.
  void setSetting(const std::string& name, const std::string& value);
  // Reads it back; empty when missing.
  std::string setting(const std::string& name);

 private:
  std::map<std::string, std::string> environment() const;

  const e2e::TestDir& dir_;
  fs::path path_;
  int runs_ = 0;
};

// The text in code page 866 as UTF-8.
std::string fromCodePage866(const std::string& bytes);

}  // namespace zq::wine
