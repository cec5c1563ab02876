#include "app/entry.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/console.h"
#include "app/console_run.h"
#include "app/usb_lock.h"

namespace zq {

int runEntry(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "identify") == 0) return runIdentify(argc, argv);
  if (argc - 1 < 2) {
    // No argument or one file to open: the window, which this build does not have.
    std::fputs(
        "zqbootloader: the window is not available in this build; run a console update, "
        "for example: zqbootloader -f fw.mhx -c com3 -d kardo1-12\n",
        stderr);
    return -1;
  }
  const std::vector<std::string> args(argv, argv + argc);
  const ParseResult parsed = parseCommandLine(args);
  if (!parsed.ok) {
    consolePrint(parsed.message);
    return parsed.exitCode;
  }
  NamedGlobalLock usbLock;
  return runConsole(parsed.options, &usbLock);
}

}  // namespace zq
