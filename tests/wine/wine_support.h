// Running the Windows build of zqbootloader under Wine against this build's simulator. Each
// test gets a private Wine prefix of its own (a few files; the C: drive is shared with the
// base prefix), in which COM<n> is mapped to a simulator's pseudo-terminal with a dosdevices
// link. The Windows program runs with a Russian system locale, so that its console code page
// is 866 as on a Russian Windows; its output is turned back into UTF-8 for the checks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace zq::wine {

namespace fs = std::filesystem;

// Why the Windows program cannot be tested in this run (no program named, no Wine, a Wine
// that does not start), or empty when it can.
std::string unavailableReason();

class Prefix {
 public:
  explicit Prefix(const e2e::TestDir& dir);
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
  // Runs a Windows program of Wine itself (reg.exe); its exit code.
  int runTool(const std::vector<std::string>& args);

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
