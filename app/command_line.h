// The console command's options and their parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zq {

struct CommandLineOptions {
  bool consoleMode = false;
  std::string firmwarePath;  // "-f"
  std::string connection;    // "USB", "TCP/IP" or "COM<n>" after validation
  int portNumber = 0;        // n of "COM<n>"
  int deviceIndex = 0;       // serial or Ethernet list index, or UsbKind
  std::string ipAddress;     // "-i"
  std::string password;      // "-p"
  std::string baudText = "19200";  // "-b"
  std::int32_t address = 0;        // "-a"
  std::int64_t serialNumber = -1;  // "-s"; -1 = not given
  std::string openFile;            // the single argument of a window start
  std::string programPath;         // argument 0
};

struct ParseResult {
  bool ok = false;
  int exitCode = 0;     // the parse error's code when not ok
  std::string message;  // printed as it is, without a line end
  CommandLineOptions options;
};

// Parses the options of a console run (two or more arguments after the program path).
// `environmentPassword` (ZQ_PASSWORD) stands for a "-p" that is not given.
ParseResult parseCommandLine(const std::vector<std::string>& args,
                             const std::optional<std::string>& environmentPassword = std::nullopt);

// "-p -": the password is read as one line from standard input.
inline constexpr const char* kPasswordFromInput = "-";
// The environment variable that gives the password without the command line.
inline constexpr const char* kPasswordVariable = "ZQ_PASSWORD";

}  // namespace zq
