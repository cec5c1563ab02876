// Which way the program starts: two or more arguments are a console run that never loads the
// window library (nor needs a display); "--help", "-h" and "--version" answer on the console;
// one file or none opens the window, and without a display says so instead of aborting.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct ProgramRun {
  int exitCode = -1;
  std::string output;  // stdout and stderr, with the dynamic loader's list of libraries
};

// Runs zqbootloader without a display, with the loader reporting every library it loads.
ProgramRun runWithoutDisplay(const std::vector<std::string>& args) {
  std::string command =
      "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM LD_DEBUG=libs "
      "XDG_CONFIG_HOME=/nonexistent-zq-config " ZQBOOTLOADER_EXE;
  for (const std::string& a : args) command += " '" + a + "'";
  command += " 2>&1; echo \"exit=$?\"";
  ProgramRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.output.append(buffer.data(), n);
  ::pclose(pipe);
  const std::size_t at = run.output.rfind("exit=");
  if (at != std::string::npos) run.exitCode = std::stoi(run.output.substr(at + 5));
  return run;
}

bool loadsWindow(const ProgramRun& run) {
  return run.output.find("libzq_window") != std::string::npos ||
         run.output.find("libQt6Widgets") != std::string::npos;
}

struct ConsoleCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  const char* printed;
};

class ConsoleStart : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleStart, AnswersOnTheConsoleWithoutTheWindow) {
  const ConsoleCase& c = GetParam();
  const ProgramRun run = runWithoutDisplay(c.args);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.output.substr(run.output.size() > 3000 ? run.output.size() - 3000 : 0);
  EXPECT_NE(run.output.find(c.printed), std::string::npos) << c.printed;
  EXPECT_FALSE(loadsWindow(run));
  EXPECT_EQ(run.output.find("no display"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Entry, ConsoleStart,
    ::testing::Values(
        ConsoleCase{"TwoArguments", {"-f", "x.hex"}, 3, "Cannot parse command line"},
        ConsoleCase{"UnknownOption", {"-F", "x.hex", "-c", "com3"}, 1, "Unknown parameter -F"},
        ConsoleCase{"HelpAmongOptions", {"--help", "x"}, 1, "Unknown parameter --help"},
        ConsoleCase{"MissingFile",
                    {"-f", "/nonexistent/fw.mhx", "-c", "com3", "-d", "kardo1-12"}, 255, "\r\n"},
        ConsoleCase{"Help", {"--help"}, 0, "Exit codes:"},
        ConsoleCase{"ShortHelp", {"-h"}, 0, "kardo1-12"},
        ConsoleCase{"Version", {"--version"}, 0, "ZQ BootLoader "}),
    [](const ::testing::TestParamInfo<ConsoleCase>& info) { return std::string(info.param.name); });

TEST(Entry, HelpListsOptionsKeysPerLinkAndExitCodes) {
  const ProgramRun run = runWithoutDisplay({"--help"});
  for (const char* text : {"-f FILE", "-c LINK", "-d KEY", "-i IP", "-p PASS", "-b BAUD",
                           "-a ADDR", "-s SN", "Device keys, serial", "Device keys, Ethernet",
                           "Device keys, USB", "  10  unknown connection"})
    EXPECT_NE(run.output.find(text), std::string::npos) << text;
}

TEST(Entry, TheWindowWithoutADisplaySaysSoAndFails) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"fw.mhx"}}) {
    const ProgramRun run = runWithoutDisplay(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(loadsWindow(run));  // the window's library, loaded only now
    EXPECT_NE(run.output.find("no display to open the window on"), std::string::npos)
        << run.output.substr(run.output.size() > 2000 ? run.output.size() - 2000 : 0);
  }
}

}  // namespace
