// The console commands beside the update: `list` (serial ports and the family's HID devices),
// `plan` (what an update would do, with no device contact) and `backup` (the device's image
// into a file that -f accepts). Each takes the whole argument list (argument 0 the program,
// argument 1 the command) and returns the exit code.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zq {

int runList(std::vector<std::string> args);
// `environmentPassword` (ZQ_PASSWORD) stands for a "-p" that is not given, as for the update;
// `readPassword` takes the password of "-p -" from standard input (false when there is none).
int runPlan(std::vector<std::string> args, const std::optional<std::string>& environmentPassword);
int runBackup(std::vector<std::string> args, const std::optional<std::string>& environmentPassword,
              bool (*readPassword)(std::string&));

// A command line that cannot be run: its text and code on the console, or with --json a
// message and a result of the class "usage".
int usageFailure(bool json, int code, const std::string& text);

}  // namespace zq
