// Every serial model through its pseudo-terminal, as the tool meets it: no entry at wrong line
// settings, entry at the right ones, connect, program over old data, erase, program, verify,
// run; then the flash that the simulator saved must be exactly what was programmed.
//
// The rows are written from the update procedures (sector ranges, erase form and count,
// addressing, bootloader speed), independently of the simulator's own model table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "catalogue/device_settings.h"
#include "protocol/frames.h"
#include "tests/sim/entry_builders.h"
#include "tests/sim/harness.h"

namespace simtest {
namespace {

using namespace std::chrono_literals;

enum class Entry { None, Kardo, Kardo103, ModelCode, Iec, Qor, Cpu, Darv };
enum class Erase { Auto, Plain, Block, Sector, Page, Halda };
enum class Addr { FromFirst, Absolute, Upper };

struct Case {
  int index;
  Entry entry;
  std::uint32_t modelCode;
  std::uint32_t bootBaud;
  std::uint32_t flashKiB;   // image size of the procedure
  Erase erase;
  int eraseCount;           // replies the tool waits for at most (n), or the first erase unit
  int eraseLast;            // last sector or page of the sector and page erases
  Addr addr;
  std::uint32_t first;      // first programmable sector
  std::uint32_t end;        // end of the programmed range
  bool threeByteWords = false;
  std::size_t dataAt = 8;   // frame offset of the data in a verify reply
  std::vector<std::uint32_t> sectors{};   // sectors programmed; default: first, first+1, end-1
  std::vector<std::uint32_t> refused{};   // sectors a program frame may not reach
  bool dateStamp = false;  // verify reads bytes 2..6 (the QOR date stamp) as 0
};

const Case kCases[] = {
    {0, Entry::Kardo, 0, 115200, 256, Erase::Auto, 244, 0, Addr::FromFirst, 8, 252},
    {1, Entry::ModelCode, 0x405D1603, 115200, 512, Erase::Block, 0, 0, Addr::Absolute, 64, 512},
    {2, Entry::ModelCode, 0x405D1606, 115200, 512, Erase::Block, 0, 0, Addr::Absolute, 64, 512},
    {3, Entry::Kardo, 0, 115200, 128, Erase::Auto, 116, 0, Addr::FromFirst, 8, 124},
    {4, Entry::Kardo, 0, 115200, 256, Erase::Auto, 244, 0, Addr::FromFirst, 8, 252},
    {5, Entry::ModelCode, 0x405D2400, 115200, 512, Erase::Block, 0, 0, Addr::Absolute, 64, 512},
    {6, Entry::ModelCode, 0x405D0022, 115200, 512, Erase::Block, 0, 0, Addr::Absolute, 64, 512},
    {7, Entry::Kardo103, 0, 115200, 64, Erase::Plain, 59, 0, Addr::FromFirst, 4, 64},
    {8, Entry::ModelCode, 0xF205E101, 115200, 512, Erase::Block, 0, 0, Addr::Absolute, 64, 512},
    {9, Entry::ModelCode, 0xE4D56202, 115200, 256, Erase::Block, 0, 0, Addr::Absolute, 64, 256},
    {10, Entry::ModelCode, 0x32F4E2BC, 115200, 512, Erase::Block, 0, 0, Addr::Absolute, 128, 512},
    {11, Entry::Iec, 0, 115200, 128, Erase::Plain, 3, 0, Addr::Upper, 0, 128},
    {12, Entry::ModelCode, 0x32F4EC3F, 115200, 512, Erase::Block, 0, 0, Addr::Absolute, 64, 512},
    {13, Entry::ModelCode, 0x32F4E32B, 115200, 384, Erase::Block, 0, 0, Addr::Absolute, 64, 384},
    {14, Entry::Qor, 0, 115200, 128, Erase::Plain, 3, 0, Addr::Upper, 0, 128, false, 8, {}, {},
     true},
    {15, Entry::None, 0, 115200, 32, Erase::Plain, 28, 0, Addr::FromFirst, 4, 32},
    {16, Entry::None, 0, 115200, 32, Erase::Sector, 7, 28, Addr::FromFirst, 7, 28},
    {17, Entry::None, 0, 115200, 256, Erase::Page, 2, 127, Addr::FromFirst, 4, 256},
    {18, Entry::None, 0, 115200, 256, Erase::Page, 2, 127, Addr::FromFirst, 4, 256},
    {19, Entry::None, 0, 115200, 512, Erase::Block, 0, 0, Addr::Absolute, 16, 512},
    {20, Entry::ModelCode, 0x36171234, 115200, 128, Erase::Plain, 74, 0, Addr::FromFirst, 6, 80},
    {21, Entry::ModelCode, 0xE2411234, 115200, 128, Erase::Plain, 74, 0, Addr::FromFirst, 6, 80},
    {22, Entry::None, 0, 115200, 512, Erase::Halda, 0, 0, Addr::Absolute, 0, 512, false, 9,
     {}, {512}},
    {23, Entry::None, 0, 115200, 256, Erase::Plain, 244, 0, Addr::FromFirst, 8, 254},
    {24, Entry::None, 0, 115200, 512, Erase::Block, 0, 0, Addr::Absolute, 8, 512},
    {25, Entry::Cpu, 0, 38400, 342, Erase::Plain, 342, 0, Addr::Absolute, 0, 342, true, 8,
     {0, 10, 341}, {1, 9}},
    {26, Entry::ModelCode, 0x32F2E202, 115200, 512, Erase::Block, 0, 0, Addr::Absolute, 64, 512},
    {27, Entry::ModelCode, 0x32F2E22E, 115200, 2048, Erase::Block, 0, 0, Addr::Absolute, 64, 2048,
     false, 8, {64, 1023, 1088, 2047}, {63, 1024, 1087}},
    {28, Entry::ModelCode, 0x32F2EBC0, 115200, 512, Erase::Block, 0, 0, Addr::Absolute, 64, 512},
    {29, Entry::Darv, 0, 115200, 64, Erase::Sector, 6, 59, Addr::FromFirst, 6, 60},
    {30, Entry::Cpu, 0, 38400, 342, Erase::Plain, 342, 0, Addr::Absolute, 0, 342, true, 8,
     {0, 10, 341}, {1, 9}},
    {31, Entry::None, 0, 115200, 512, Erase::Block, 0, 0, Addr::Absolute, 8, 512},
    {32, Entry::None, 0, 115200, 512, Erase::Block, 0, 0, Addr::Absolute, 64, 512},
};

void PrintTo(const Case& c, std::ostream* os) { *os << "serial model " << c.index; }

constexpr std::uint32_t kAppBaud = 19200;

std::vector<std::uint32_t> programmedSectors(const Case& c) {
  if (!c.sectors.empty()) return c.sectors;
  return {c.first, c.first + 1, c.end - 1};
}

std::uint32_t programOffset(const Case& c, std::uint32_t sector) {
  switch (c.addr) {
    case Addr::FromFirst: return (sector - c.first) * 1024;
    case Addr::Absolute: return sector * 1024;
    case Addr::Upper: return 0xFE0000 + sector * 1024;
  }
  return 0;
}

std::uint32_t verifyOffset(const Case& c, std::uint32_t sector) {
  return c.addr == Addr::FromFirst ? (sector - c.first) * 1024 : sector * 1024;
}

Bytes pattern(std::uint32_t sector, int seed) {
  Bytes b(1024);
  for (std::size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<std::uint8_t>(sector * 31u + i * (seed == 0 ? 13u : 7u) + (seed == 0 ? 0x5Au : 0xA5u) +
                                     (i >> 8) * 17u);
  return b;
}

Bytes u24(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16)};
}

Bytes programFrame(std::uint32_t offset, const Bytes& data) {
  Bytes p;
  p.reserve(3 + data.size());
  for (auto b : u24(offset)) p.push_back(b);
  for (auto b : data) p.push_back(b);
  return toolFrame(zq::cmd::kProgram, p);
}

Bytes entryFrame(const Case& c, const zq::DeviceSettings& s) {
  switch (c.entry) {
    case Entry::None: return {};
    case Entry::Kardo:
    case Entry::Kardo103: return ft3Entry(0);
    case Entry::ModelCode: return modelCodeEntry(s, c.modelCode, 0);
    case Entry::Iec: return iecEntry(0, false);
    case Entry::Qor: return ft3Entry(1);
    case Entry::Cpu: return cpuFt3Entry(0, s.unlockCpuBoard);
    case Entry::Darv: return modbusEntry(0, s.registerDarv, 0x5A51);
  }
  return {};
}

class SerialModels : public ::testing::TestWithParam<Case> {};

// Erases as the tool's step for the model does; false with a message on a wrong exchange.
::testing::AssertionResult eraseLikeTheTool(const Case& c, Bootloader& boot, Line& line) {
  auto fail = [](std::string text) { return ::testing::AssertionFailure() << text; };
  auto progress = [&](int limit, auto done) -> ::testing::AssertionResult {
    for (int i = 0; i < limit; ++i) {
      auto r = boot.next(3s);
      if (!r) return fail("erase reply " + std::to_string(i + 1) + " missing");
      if (commandOf(*r) != zq::cmd::kErase) return fail("erase reply " + hex(*r));
      if (done(payloadOf(*r))) return ::testing::AssertionSuccess();
    }
    return fail("no last erase reply within " + std::to_string(limit));
  };
  switch (c.erase) {
    case Erase::Auto: {
      const auto sectors = programmedSectors(c);
      const std::uint32_t used = 1 + *std::max_element(sectors.begin(), sectors.end());
      line.write(toolFrame(zq::cmd::kErase, {static_cast<std::uint8_t>(used), static_cast<std::uint8_t>(used >> 8)}));
      return progress(c.eraseCount, [](const Bytes& p) { return p.size() == 2 && p[0] == p[1]; });
    }
    case Erase::Plain:
      line.write(toolFrame(zq::cmd::kErase));
      return progress(c.eraseCount, [](const Bytes& p) { return p.size() == 2 && p[0] == p[1]; });
    case Erase::Halda:
      line.write(toolFrame(zq::cmd::kErase));
      return progress(256, [](const Bytes& p) {
        return p.size() >= 2 && p[0] == (p[1] == 0 ? 64 : p[1]);
      });
    case Erase::Block:
      for (int b = 0; b < 256; ++b) {
        auto r = boot.exchange(toolFrame(zq::cmd::kErase, {static_cast<std::uint8_t>(b)}));
        if (!r || commandOf(*r) != zq::cmd::kErase) return fail("block " + std::to_string(b));
        const Bytes p = payloadOf(*r);
        if (p.size() < 2) return fail("block reply " + hex(*r));
        if (p[0] + 1 >= p[1]) return ::testing::AssertionSuccess();
      }
      return fail("block counter exceeded");
    case Erase::Sector:
    case Erase::Page:
      for (int u = c.eraseCount; u <= c.eraseLast; ++u) {
        Bytes p{static_cast<std::uint8_t>(u)};
        if (c.erase == Erase::Sector) p.push_back(0xCC);  // the byte the tool leaves unset
        auto r = boot.exchange(toolFrame(zq::cmd::kErase, p));
        if (!r || commandOf(*r) != zq::cmd::kErase) return fail("erase unit " + std::to_string(u));
      }
      return ::testing::AssertionSuccess();
  }
  return fail("?");
}

TEST_P(SerialModels, UpdateThroughThePseudoTerminal) {
  const Case& c = GetParam();
  const zq::DeviceSettings& settings = zq::deviceSettings();
  TempDir dir;
  const auto link = dir / "tty";
  const auto state = dir / "state";
  const auto tracePath = dir / "trace";
  SimProcess sim;
  ASSERT_TRUE(sim.start({"serial", "--index", std::to_string(c.index), "--link", link.string(),
                         "--state", state.string(), "--trace", tracePath.string()},
                        dir / "err"))
      << sim.error();
  Line line(link);
  ASSERT_TRUE(line.ok());
  TraceFile trace(tracePath);
  Bootloader boot(line, settings.identityKey(zq::ConnectionType::Serial, c.index));

  if (c.entry != Entry::None) {
    const Bytes entry = entryFrame(c, settings);
    // The entry frame at a speed the application does not run at, then the burst while the
    // application still runs: nothing happens.
    line.setSpeed(9600);
    line.write(entry);
    ASSERT_GE(trace.waitFor("rx 9600-8"), 0);
    ASSERT_GE(trace.waitFor("ignored " + hex(entry)), 0);
    line.setSpeed(c.bootBaud);
    line.write(burst());
    ASSERT_GE(trace.waitFor("app ignored ADEAEEA0A4A7B39347"), 0);
    EXPECT_TRUE(line.quiet());
    EXPECT_EQ(trace.count(" tx "), 0);
    // At the application's speed the application restarts into the bootloader.
    line.setSpeed(kAppBaud);
    line.write(entry);
    if (c.entry == Entry::Cpu) line.write(entry);  // the tool writes it twice
    ASSERT_GE(trace.waitFor("-- entry frame"), 0);
    if (c.entry == Entry::Darv) {
      EXPECT_EQ(hex(line.read(8, 2s)), hex(entry));  // the echo
    }
  }
  // A burst at the application's speed is not taken by the bootloader.
  const int txBefore = trace.count(" tx ");
  line.setSpeed(kAppBaud);
  const auto mark = trace.lines().size();
  line.write(burst());
  ASSERT_GE(trace.waitFor("boot ignored", mark), 0);
  ASSERT_GE(trace.waitFor("ADEAEEA0A4A7B39347ADEAEEA0", mark), 0);
  EXPECT_TRUE(line.quiet());
  EXPECT_EQ(trace.count(" tx "), txBefore);

  // Connect at the bootloader's speed: an identity challenge, then the answer to the burst.
  line.setSpeed(c.bootBaud);
  auto r = boot.exchange(burst(), 3s);
  ASSERT_TRUE(r) << "no answer to the entry burst";
  EXPECT_TRUE(crcOk(*r));
  EXPECT_NE(commandOf(*r), zq::cmd::kRefused);
  EXPECT_EQ(boot.challengesAnswered(), 1);
  EXPECT_TRUE(line.quiet()) << "one answer per burst";

  r = boot.exchange(toolFrame(zq::cmd::kReadSerial));
  ASSERT_TRUE(r);
  ASSERT_EQ(commandOf(*r), zq::cmd::kReadSerial);
  EXPECT_EQ(hex(payloadOf(*r)), "FFFFFFFF");

  const auto sectors = programmedSectors(c);
  // Old contents, so that an erase that misses a sector shows in the flash afterwards.
  for (auto s : sectors) {
    r = boot.exchange(programFrame(programOffset(c, s), pattern(s, 0)));
    ASSERT_TRUE(r);
    EXPECT_EQ(commandOf(*r), zq::cmd::kProgram) << "sector " << s;
  }
  // Outside the programmable range a program frame is refused.
  for (auto s : c.refused) {
    r = boot.exchange(programFrame(programOffset(c, s), pattern(s, 0)));
    ASSERT_TRUE(r);
    EXPECT_EQ(commandOf(*r), zq::cmd::kRefused) << "sector " << s;
  }
  {
    // Past the end of the range; for the upper window, the plain offset of sector 0.
    const std::uint32_t beyond = c.addr == Addr::Upper      ? 0
                                 : c.addr == Addr::FromFirst ? (c.end - c.first) * 1024
                                                             : c.flashKiB * 1024;
    r = boot.exchange(programFrame(beyond, pattern(0, 0)));
    ASSERT_TRUE(r);
    EXPECT_EQ(commandOf(*r), zq::cmd::kRefused) << "offset " << beyond;
  }

  ASSERT_TRUE(eraseLikeTheTool(c, boot, line));
  EXPECT_TRUE(line.quiet()) << "more erase replies than the tool takes";

  for (auto s : sectors) {
    r = boot.exchange(programFrame(programOffset(c, s), pattern(s, 1)));
    ASSERT_TRUE(r);
    EXPECT_EQ(commandOf(*r), zq::cmd::kProgram) << "sector " << s;
  }
  auto expected = [&](std::uint32_t s) {
    Bytes b = pattern(s, 1);
    if (c.threeByteWords)
      for (std::size_t i = 3; i < b.size(); i += 4) b[i] = 0;
    return b;
  };
  auto readBack = [&](std::uint32_t s) {
    Bytes b = expected(s);
    if (c.dateStamp && s == 0) std::fill(b.begin() + 2, b.begin() + 7, 0);
    return b;
  };
  for (auto s : sectors) {
    r = boot.exchange(toolFrame(zq::cmd::kVerify, u24(verifyOffset(c, s))));
    ASSERT_TRUE(r);
    ASSERT_EQ(commandOf(*r), zq::cmd::kVerify);
    ASSERT_GE(r->size(), c.dataAt + 1024 + 2);
    EXPECT_EQ(r->size(), c.dataAt + 1024 + 2);
    EXPECT_EQ(hex(Bytes(r->begin() + static_cast<long>(c.dataAt), r->begin() + static_cast<long>(c.dataAt) + 1024)),
              hex(readBack(s)))
        << "sector " << s;
  }

  r = boot.exchange(toolFrame(zq::cmd::kRun));
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), zq::cmd::kRun);
  ASSERT_GE(trace.waitFor("-- run: the application starts"), 0);

  EXPECT_EQ(sim.stop(), 0);
  const auto flashFile = dir / "flash.bin";
  const auto dump = runZqsim({"dump", "--state", state.string(), "--flash", flashFile.string()});
  ASSERT_EQ(dump.status, 0) << dump.err;
  const Bytes flash = readFile(flashFile);
  ASSERT_EQ(flash.size(), c.flashKiB * 1024);
  Bytes want(flash.size(), 0xFF);
  if (c.threeByteWords)
    for (std::size_t i = 3; i < want.size(); i += 4) want[i] = 0;
  for (auto s : sectors) {
    const Bytes b = expected(s);
    std::copy(b.begin(), b.end(), want.begin() + static_cast<long>(s) * 1024);
  }
  const auto diff = std::mismatch(flash.begin(), flash.end(), want.begin());
  EXPECT_TRUE(diff.first == flash.end())
      << "flash differs at 0x" << std::hex << (diff.first - flash.begin());
}

INSTANTIATE_TEST_SUITE_P(All, SerialModels, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return "COM" + std::to_string(info.param.index);
                         });

}  // namespace
}  // namespace simtest
