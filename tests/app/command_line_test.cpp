#include "app/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zq {
namespace {

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out{"zqbootloader"};
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

struct ErrorCase {
  const char* line;
  int code;
  const char* message;
};

class CommandLineErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CommandLineErrors, StopWithTheirOwnCodeAndText) {
  const ErrorCase& c = GetParam();
  const ParseResult r = parseCommandLine(words(c.line));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.exitCode, c.code);
  EXPECT_EQ(r.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    All, CommandLineErrors,
    ::testing::Values(
        ErrorCase{"-f x.hex", 3, "Cannot parse command line"},
        ErrorCase{"-F x.hex -c com3 -d kardo1-12", 1, "Unknown parameter -F"},
        ErrorCase{"-f x.hex -c com3 -d kardo1-12 -x 1", 1, "Unknown parameter -x"},
        ErrorCase{"-f x.hex -c com3 -d kardo1-12 -a -5", 2, "Bad address"},
        ErrorCase{"-f x.hex -c com3 -d kardo1-12 -a 256", 2, "Bad address"},
        ErrorCase{"-f x.hex -c com3 -d kardo1-12 -a 1x", 2, "Bad address"},
        ErrorCase{"-f x.hex -c com3 -d kardo1-12 -s 12x", 2, "Bad serial number"},
        ErrorCase{"-f x.hex -c com3 -d kardo1-12 -s -1", 2, "Bad serial number"},
        ErrorCase{"-f x.hex -c com3 -d kardo1-12 -s 4294967296", 2, "Bad serial number"},
        // The loop stops at the first bad option, before the count check.
        ErrorCase{"-a x -q 1", 2, "Bad address"},
        ErrorCase{"-f x.hex -f y.hex -c com3 -d kardo1-12", 3, "Cannot parse command line"},
        ErrorCase{"-f x.hex -c com3", 3, "Cannot parse command line"},
        ErrorCase{"-f x.hex -c usb -d nothing", 4, "Uncnown device"},
        ErrorCase{"-f x.hex -c eth -d kardo1-12", 6, "IP not found"},
        ErrorCase{"-f x.hex -c eth -d kardo1-12 -i 1.2.3.4 -i 1.2.3.5 -p x", 6, "IP not found"},
        ErrorCase{"-f x.hex -c eth -d kardo1-12 -i 1.2.3.4", 7, "Password not found"},
        ErrorCase{"-f x.hex -c eth -d kardo1-3 -i 1.2.3.4 -p x", 8, "Uncnown device"},
        ErrorCase{"-f x.hex -c com3 -d tibor3q24", 9, "Uncnown device"},
        ErrorCase{"-f x.hex -c com -d kardo1-12", 10, "Uncnown connection"},
        ErrorCase{"-f x.hex -c comx -d kardo1-12", 10, "Uncnown connection"},
        ErrorCase{"-f x.hex -c com3a -d kardo1-12", 10, "Uncnown connection"},
        ErrorCase{"-f x.hex -c com0 -d kardo1-12", 10, "Uncnown connection"},
        ErrorCase{"-f x.hex -c com256 -d kardo1-12", 10, "Uncnown connection"},
        ErrorCase{"-f x.hex -c serial -d kardo1-12", 10, "Uncnown connection"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(CommandLine, AcceptsAConsoleUpdateAndResolvesTheDevice) {
  const ParseResult r = parseCommandLine(words("-f fw.mhx -c Com3 -d tibor3Q24"));
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_TRUE(r.options.consoleMode);
  EXPECT_EQ(r.options.firmwarePath, "fw.mhx");
  EXPECT_EQ(r.options.connection, "COM3");
  EXPECT_EQ(r.options.portNumber, 3);
  EXPECT_EQ(r.options.deviceIndex, 17);
  EXPECT_EQ(r.options.baudText, "19200");
  EXPECT_EQ(r.options.address, 0);
  EXPECT_EQ(r.options.serialNumber, -1);
  EXPECT_EQ(r.options.programPath, "zqbootloader");
}

TEST(CommandLine, ConnectionWordIgnoresCaseAndNamesTheLink) {
  ParseResult r = parseCommandLine(words("-f a -c USB -d kardo1-3"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.options.connection, "USB");
  EXPECT_EQ(r.options.deviceIndex, 8);  // the USB kind of KARDO-3
  r = parseCommandLine(words("-f a -c Eth -d kardo1-16-3 -i 10.0.0.1 -p secret"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.options.connection, "TCP/IP");
  EXPECT_EQ(r.options.deviceIndex, 1);
  EXPECT_EQ(r.options.ipAddress, "10.0.0.1");
  EXPECT_EQ(r.options.password, "secret");
}

TEST(CommandLine, PairsLastValueWinsAndOddTrailingWordIgnored) {
  const ParseResult r =
      parseCommandLine(words("-b 9600 -f a -c com12 -d kardo1-3 -b 57600 -a 255 -s 42 -i x -p y -zz"));
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.options.baudText, "57600");
  EXPECT_EQ(r.options.address, 255);
  EXPECT_EQ(r.options.serialNumber, 42);
  EXPECT_EQ(r.options.portNumber, 12);
  EXPECT_EQ(r.options.deviceIndex, 7);
  EXPECT_EQ(r.options.ipAddress, "x");  // accepted and ignored on a COM connection
}

TEST(CommandLine, AValueIsTakenLiterallyEvenWhenItLooksLikeAnOption) {
  const ParseResult r = parseCommandLine(words("-f -c -c com1 -d kardo1-12"));
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.options.firmwarePath, "-c");
  EXPECT_EQ(r.options.connection, "COM1");
}

}  // namespace
}  // namespace zq
