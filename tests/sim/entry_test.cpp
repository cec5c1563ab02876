// The application firmware restarts into its bootloader only on its own entry frame: the right
// protocol, address, register, value, unlock value, signature and model code.
#include <gtest/gtest.h>

#include <thread>

#include "catalogue/device_settings.h"
#include "tests/sim/entry_builders.h"
#include "tests/sim/harness.h"

namespace simtest {
namespace {

using namespace std::chrono_literals;

struct EntryCase {
  const char* name;
  int index;
  std::vector<std::string> args;                           // beside model and link
  std::function<std::vector<Bytes>(const zq::DeviceSettings&)> wrong;  // frames that must not enter
  std::function<Bytes(const zq::DeviceSettings&)> right;
  bool echo = false;
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

const std::vector<EntryCase>& cases() {
  static const std::vector<EntryCase> v = {
      {"KardoFt3AtItsAddress", 0, {"--address", "5"},
       [](auto&) { return std::vector<Bytes>{ft3Entry(0), ft3Entry(6)}; },
       [](auto&) { return ft3Entry(5); }},
      {"KardoModbus", 0, {},
       [](const zq::DeviceSettings& s) {
         return std::vector<Bytes>{modbusEntry(0, s.registerKardo, 0x5A52),
                                   modbusEntry(0, s.registerDarv, 0x5A51),
                                   modbusEntry(1, s.registerKardo, 0x5A51)};
       },
       [](const zq::DeviceSettings& s) { return modbusEntry(0, s.registerKardo, 0x5A51); }, true},
      {"KardoFt3OnlyTakesNoModbus", 3, {"--protocol", "ft3"},
       [](const zq::DeviceSettings& s) {
         return std::vector<Bytes>{modbusEntry(0, s.registerKardo, 0x5A51)};
       },
       [](auto&) { return ft3Entry(0); }},
      {"Kardo103UnlockValue", 7, {},
       [](const zq::DeviceSettings& s) {
         return std::vector<Bytes>{modbusEntry(0, s.registerKardo, 0x5A51),
                                   modbusEntry(0, 0x0042, 0x5A51)};
       },
       [](const zq::DeviceSettings& s) { return modbusEntry(0, 0x0042, s.unlockKardo103); }, true},
      {"ModelCodeOfItsOwn", 1, {"--address", "3"},
       [](const zq::DeviceSettings& s) {
         return std::vector<Bytes>{modelCodeEntry(s, 0x405D1606, 3), modelCodeEntry(s, 0x405D1603, 0)};
       },
       [](const zq::DeviceSettings& s) { return modelCodeEntry(s, 0x405D1603, 3); }},
      {"ModelCodeSignature", 28, {},
       [](const zq::DeviceSettings& s) {
         Bytes f = modelCodeEntry(s, 0x32F2EBC0, 0);
         f[3] ^= 0x20;
         return std::vector<Bytes>{f};
       },
       [](const zq::DeviceSettings& s) { return modelCodeEntry(s, 0x32F2EBC0, 0); }},
      {"Iec101AddressZeroIsLinkAddress255", 11, {},
       [](auto&) {
         Bytes bad = iecEntry(0, false);
         bad[12] ^= 1;  // checksum
         return std::vector<Bytes>{bad, iecEntry(7, false)};
       },
       [](auto&) { return iecEntry(0, false); }},
      {"Iec101LongForm", 11, {"--address", "7"},
       [](auto&) { return std::vector<Bytes>{iecEntry(0, true), iecEntry(8, true)}; },
       [](auto&) { return iecEntry(7, true); }},
      {"QorAtAddressOne", 14, {},
       [](auto&) { return std::vector<Bytes>{ft3Entry(0)}; },
       [](auto&) { return ft3Entry(1); }},
      {"CpuBoardFt3", 25, {},
       [](const zq::DeviceSettings& s) {
         return std::vector<Bytes>{ft3Entry(0), cpuFt3Entry(0, static_cast<std::uint16_t>(s.unlockCpuBoard ^ 1))};
       },
       [](const zq::DeviceSettings& s) { return cpuFt3Entry(0, s.unlockCpuBoard); }},
      {"CpuBoardModbus", 30, {},
       [](const zq::DeviceSettings& s) {
         return std::vector<Bytes>{modbusEntry(0, s.registerCpuBoard, 0x5A51)};
       },
       [](const zq::DeviceSettings& s) { return modbusEntry(0, s.registerCpuBoard, s.unlockCpuBoard); },
       true},
      {"DarvModbusWhateverTheProtocol", 29, {"--protocol", "ft3"},
       [](auto&) { return std::vector<Bytes>{ft3Entry(0)}; },
       [](const zq::DeviceSettings& s) { return modbusEntry(0, s.registerDarv, 0x5A51); }, true},
  };
  return v;
}

class EntryFrames : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryFrames, OnlyItsOwnFrameRestartsTheApplication) {
  const EntryCase& c = GetParam();
  const zq::DeviceSettings& s = zq::deviceSettings();
  TempDir dir;
  std::vector<std::string> args{"serial", "--index", std::to_string(c.index), "--link",
                                (dir / "tty").string(), "--trace", (dir / "trace").string()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  SimProcess sim;
  ASSERT_TRUE(sim.start(args, dir / "err")) << sim.error();
  Line line(dir / "tty");
  ASSERT_TRUE(line.ok());
  line.setSpeed(19200);
  TraceFile trace(dir / "trace");
  for (const Bytes& f : c.wrong(s)) {
    line.write(f);
    ASSERT_GE(trace.waitFor("app bytes " + hex(f)), 0) << hex(f);
  }
  EXPECT_EQ(trace.count("-- entry frame"), 0);
  EXPECT_TRUE(line.quiet());
  const Bytes right = c.right(s);
  line.write(right);
  ASSERT_GE(trace.waitFor("app entry " + hex(right)), 0);
  ASSERT_GE(trace.waitFor("-- entry frame"), 0);
  if (c.echo) {
    EXPECT_EQ(hex(line.read(right.size(), 2s)), hex(right));
  }
  EXPECT_TRUE(line.quiet());
  // Now the bootloader answers the burst at its speed.
  const std::uint32_t boot = (c.index == 25 || c.index == 30) ? 38400 : 115200;
  line.setSpeed(boot);
  Bootloader b(line, s.identityKey(zq::ConnectionType::Serial, c.index));
  auto r = b.exchange(burst());
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), 0x0B);
}

INSTANTIATE_TEST_SUITE_P(Models, EntryFrames, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<EntryCase>& info) {
                           return std::string(info.param.name);
                         });

// After the run command the application is back: bootloader frames are no longer taken at the
// bootloader's speed, and the entry frame brings the bootloader back.
TEST(EntryFrames, RunGoesBackToTheApplication) {
  const zq::DeviceSettings& s = zq::deviceSettings();
  TempDir dir;
  SimProcess sim;
  ASSERT_TRUE(sim.start({"serial", "--model", "kardo1-12", "--link", (dir / "tty").string(),
                         "--in-bootloader", "--trace", (dir / "trace").string()},
                        dir / "err"))
      << sim.error();
  Line line(dir / "tty");
  line.setSpeed(115200);
  Bootloader b(line, s.identityKey(zq::ConnectionType::Serial, 0));
  ASSERT_TRUE(b.exchange(burst()));
  auto r = b.exchange(toolFrame(0x08));
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), 0x08);
  TraceFile trace(dir / "trace");
  line.write(burst());
  ASSERT_GE(trace.waitFor("app ignored ADEAEE"), 0);
  EXPECT_TRUE(line.quiet());
  line.setSpeed(19200);
  line.write(ft3Entry(0));
  ASSERT_GE(trace.waitFor("-- entry frame"), 0);
  line.setSpeed(115200);
  r = b.exchange(burst());
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), 0x0B);
}

// The bootloader answers one burst once. The tool writes it as 425 groups of nine bytes; a
// pause of the writer while the groups written before are still on the line does not make two
// bursts of it (two answers would put a surplus identity challenge on the line, and the tool
// would answer every later challenge one behind). A short burst on its own is answered too.
struct BurstCase {
  const char* name;
  int groups;   // written first
  int pauseMs;  // then a pause
  int more;     // then these groups
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class Bursts : public ::testing::TestWithParam<BurstCase> {};

TEST_P(Bursts, AreAnsweredOnce) {
  const BurstCase& c = GetParam();
  TempDir dir;
  SimProcess sim;
  ASSERT_TRUE(sim.start({"serial", "--model", "tibor", "--link", (dir / "tty").string(),
                         "--no-challenge"},
                        dir / "err"))
      << sim.error();
  Line line(dir / "tty");
  ASSERT_TRUE(line.ok());
  line.setSpeed(115200);
  const Bytes all = burst();
  line.write(Bytes(all.begin(), all.begin() + 9 * c.groups));
  if (c.more > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
    line.write(Bytes(all.begin(), all.begin() + 9 * c.more));
  }
  const auto answer = line.frame();
  ASSERT_TRUE(answer) << "no answer";
  EXPECT_EQ(commandOf(*answer), 0x0B);
  EXPECT_TRUE(line.quiet()) << "a second answer";
}

INSTANTIATE_TEST_SUITE_P(
    Writes, Bursts,
    ::testing::Values(BurstCase{"WholeAtOnce", 425, 0, 0},
                      // 424 groups take 331 ms on the line: it is still busy after the pause.
                      BurstCase{"WriterPausesWhileTheLineIsBusy", 424, 60, 1},
                      BurstCase{"ShortBurst", 20, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace simtest
