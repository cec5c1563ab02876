// The process entry: the console command with two or more arguments, else the window.
#pragma once

#include <string>

namespace zq {

// True when the arguments open the window: none, or one that is not "--help", "-h",
// "--version" or "identify".
bool opensWindow(int argc, char** argv);

// Everything but the window: the console update, `--help`, `--version` and `identify`.
int runEntry(int argc, char** argv);

// The text of `--help`: the forms of the command, the options, the device keys per link and
// the exit codes.
std::string usageText();

// `zqbootloader identify -f FILE -c com|eth|usb -d KEY`: prints the firmware field's text,
// exits 0 when recognised, 1 when not, 2 on a usage error.
int runIdentify(int argc, char** argv);

}  // namespace zq
