#include "app/entry.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/command_arguments.h"
#include "app/command_line.h"
#include "app/console.h"
#include "app/console_output.h"
#include "app/console_run.h"
#include "app/usb_lock.h"

namespace zq {

int runEntry(int argc, char** argv) {
  std::vector<std::string> args = commandArguments(argc, argv);
  std::vector<char*> utf8Argv;
  for (std::string& a : args) utf8Argv.push_back(a.data());
  utf8Argv.push_back(nullptr);
  argc = static_cast<int>(args.size());
  argv = utf8Argv.data();
  if (argc >= 2 && std::strcmp(argv[1], "identify") == 0) return runIdentify(argc, argv);
  if (argc - 1 < 2) {
    // No argument or one file to open: the window, which this build does not have.
    std::fputs(
        "zqbootloader: the window is not available in this build; run a console update, "
        "for example: zqbootloader -f fw.mhx -c com3 -d kardo1-12\n",
        stderr);
    return -1;
  }
  console_output::attachToParent();
  const ParseResult parsed = parseCommandLine(args);
  if (!parsed.ok) {
    consolePrint(parsed.message);
    return parsed.exitCode;
  }
  NamedGlobalLock usbLock;
  return runConsole(parsed.options, &usbLock);
}

}  // namespace zq
