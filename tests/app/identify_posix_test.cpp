// `zqbootloader identify`: the verdict of the firmware field on the console, for builder files
// and damaged ones.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "fwbuilder/firmware_builder.h"
#include "tests/support/temp_dir.h"

namespace {

using zq::ConnectionType;
using zq::fwbuilder::FirmwareSpec;

struct CommandResult {
  int code;
  std::string out;
};

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

CommandResult runIdentify(const std::string& args) {
  const std::string cmd = std::string(ZQBOOTLOADER_EXE) + " identify " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  std::string out;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string args(const std::filesystem::path& file, const char* link, const char* key) {
  return "-f " + quote(file.string()) + " -c " + link + " -d " + quote(key);
}

struct Model {
  ConnectionType connection;
  int device;
  const char* link;
  const char* key;
  const char* suffix;
};

TEST(IdentifyCommand, BuilderFilesAreRecognised) {
  zq::testsupport::TempDir dir;
  const Model models[] = {
      {ConnectionType::Serial, 0, "com", "kardo1-12", "   - KARDO-1-12/6 ver. 1.2.3.4"},
      {ConnectionType::Serial, 1, "COM3", "kardo1-16-3", "  - KARDO1-16/3 ver.1.2.3.4"},
      {ConnectionType::Serial, 22, "com", "halda5", "  - HALDA-5 ver. 1.2.3"},
      {ConnectionType::Serial, 25, "com", "orvel-cpu", "  - ORVEL-2  3-el. 220v ver. 1.2.3.4"},
      {ConnectionType::Ethernet, 3, "eth", "kardo1-18", "   - KARDO-1-18/3 ver. 1.2.3.4"},
      {ConnectionType::Ethernet, 16, "Eth", "ravia", "  - RAVI-A ver.1.02.003"},
      {ConnectionType::Usb, 8, "usb", "kardo1-3", "  - KARDO-3 ver.1.02.003"},
      {ConnectionType::Usb, 4, "USB", "felk120eth", "  - FELK120 Ethernet  ver. 1.2.3"},
  };
  for (const Model& m : models) {
    FirmwareSpec firmwareSpec;
    firmwareSpec.connection = m.connection;
    firmwareSpec.device = m.device;
    firmwareSpec.checksumRecord = true;
    const auto layout = zq::fwbuilder::modelLayout(m.connection, m.device);
    const std::string name = std::string("fw ") + m.key + std::string(layout.extension);
    zq::fwbuilder::buildFirmwareFile(firmwareSpec, dir.path() / name);
    const CommandResult r = runIdentify(args(dir.path() / name, m.link, m.key));
    EXPECT_EQ(r.code, 0) << m.key;
    EXPECT_EQ(r.out, name + m.suffix + "\n") << m.key;
  }
}

TEST(IdentifyCommand, DamagedAndForeignFilesAreRefused) {
  zq::testsupport::TempDir dir;
  FirmwareSpec firmwareSpec;
  firmwareSpec.device = 1;
  firmwareSpec.checksumRecord = true;
  std::string text = zq::fwbuilder::buildFirmwareText(firmwareSpec);
  const auto good = dir.write("k.mhx", text);
  // One data byte changed with its record checksum made to match: the checksum record no
  // longer matches. Without the record checksum mended the record itself is refused.
  const auto bad = dir.write("bad.mhx", zq::fwbuilder::changeFirstDataByte(text, true).text);
  const auto changed = zq::fwbuilder::changeFirstDataByte(text, false);
  const auto badRecord = dir.write("record.mhx", changed.text);
  const auto cut = dir.write("cut.mhx", text.substr(0, text.find("\r\n")));

  struct Case {
    std::string args;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {args(good, "com", "kardo1-16-6"), 1, "k.mhx прошивка от другого устройства\n"},
      {args(bad, "com", "kardo1-16-3"), 1, "bad.mhx - файл поврежден!\n"},
      {args(badRecord, "com", "kardo1-16-3"), 1,
       "record.mhx - неверная контрольная сумма (строка " + std::to_string(changed.line) + ")\n"},
      {args(cut, "com", "kardo1-16-3"), 1, "cut.mhx некорректный файл\n"},
      {args(dir.path() / "none.mhx", "com", "kardo1-16-3"), 1, "none.mhx - файл не существует\n"},
      {args(good, "usb", "kardo1-16-3"), 0, "k.mhx  - KARDO1-16/3 ver.1.2.3.4\n"},
      {args(good, "eth", "kardo1-16-3"), 0, "k.mhx  - KARDO1-16/3 ver.1.2.3.4\n"},
      {args(good, "eth", "kardo1-12"), 1, "k.mhx - не найден индентификатор прошивки\n"},
  };
  for (const Case& c : cases) {
    const CommandResult r = runIdentify(c.args);
    EXPECT_EQ(r.code, c.code) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
}

TEST(IdentifyCommand, UsageErrors) {
  const char* const bad[] = {
      "",
      "-f x.mhx -c com",
      "-f x.mhx -c com -d",
      "-f x.mhx -c com -d kardo1-12 -f y.mhx",
      "-f x.mhx -c tcp -d kardo1-12",
      "-f x.mhx -c com3x -d kardo1-12",
      "-f x.mhx -c com -d nosuchkey",
      "-f x.mhx -c eth -d kardo1-3",   // no such key on Ethernet
      "-f x.mhx -c usb -d kardo1-12",  // nor on USB
      "-f x.mhx -c com -d kardo1-12 -x 1",
  };
  for (const char* a : bad) {
    const CommandResult r = runIdentify(a);
    EXPECT_EQ(r.code, 2) << a;
    EXPECT_EQ(r.out, "") << a;
  }
  const std::string cmd = std::string(ZQBOOTLOADER_EXE) + " identify 2>&1 >/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  ::pclose(p);
  EXPECT_EQ(std::string(line), "Usage: zqbootloader identify -f FILE -c com|eth|usb -d KEY\n");
}

}  // namespace
