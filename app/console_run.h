// A console run: applies the options as the window's creation would, presses "Auto" and
// drives the status display until the update ends. Returns the exit code (0 or -1).
#pragma once

#include "app/command_line.h"

namespace zq {

class GlobalLock;

// usbLock: the machine-wide USB lock that the run holds ("Блокировать USB" is ticked).
int runConsole(const CommandLineOptions& options, GlobalLock* usbLock);

}  // namespace zq
