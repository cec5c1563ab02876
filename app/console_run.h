// A console run: applies the options as the window's creation would, presses "Auto" and
// drives the status display until the update ends. Returns the exit code (0 or -1).
#pragma once

#include "app/command_line.h"
#include "app/console_report.h"
#include "app/run_options.h"

namespace zq {

class GlobalLock;

// usbLock: the machine-wide USB lock that the run holds ("Блокировать USB" is ticked).
// `run` adds the options beside the paired ones (--json, --if-changed, --compare, --strict,
// --backup); `command` Backup reads the device's image into options.firmwarePath instead.
int runConsole(const CommandLineOptions& options, GlobalLock* usbLock, const RunOptions& run = {},
               ConsoleCommand command = ConsoleCommand::Update);

}  // namespace zq
