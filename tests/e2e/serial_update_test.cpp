// Console and manual updates of the serial procedures against the simulator on a
// pseudo-terminal: one table of procedures, one test body each way.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/serial_panel.h"
#include "catalogue/device_settings.h"
#include "e2e_support.h"
#include "engine/serial_procedures.h"
#include "engine/session.h"
#include "fwbuilder/firmware_builder.h"
#include "link/com_port.h"
#include "sim/model_table.h"
#include "tests/support/scripted_front_end.h"

namespace zq::e2e {
namespace {

namespace fb = zq::fwbuilder;

// One row drives both test bodies: id becomes the test's name, key goes to the simulator and to
// the tool's -d, and device is the serial index behind the firmware, the simulator's options and
// the manual session. key and device must name the same model, or the file and the simulated
// device would not match.
struct Procedure {
  const char* id;
  const char* key;
  int device;
};

void PrintTo(const Procedure& p, std::ostream* os) { *os << p.id << " " << p.key; }

// The number in id is not the device index: S19 is device 20 and S22 is device 23. The first row
// also serves the misbehaviour and stored-protocol tests below, and the latter spells out
// "kardo1-12" itself, so keep that row first.
const Procedure kProcedures[] = {
    {"S1", "kardo1-12", 0},  {"S3", "kardo1-18", 3}, {"S4", "kardo1-24", 4},
    {"S7", "kardo1-3", 7},   {"S15", "tibor", 15},   {"S16", "tibor2", 16},
    {"S17", "tibor3Q24", 17}, {"S19", "halda", 20},  {"S20", "halda120", 21},
    {"S22", "orvel-et", 23},
};

// The device runs its application, set up as the run expects it: the run's entry frames bring
// it into the bootloader.
std::vector<std::string> simOptions(const Procedure& p) { return consoleDefaultApplication(p.device); }

// A model with entry frames went through its application's entry; one without was found in its
// bootloader (the entry burst stands in for its power cycle).
void expectEntryTaken(const Procedure& p, const std::string& trace) {
  // A model without entry frames leaves nothing to look for in the trace, so it passes here
  // unchecked.
  if (sim::serialModel(p.device).entry == sim::EntryKind::None) return;
  EXPECT_NE(trace.find("entry frame"), std::string::npos) << trace.substr(0, 4000);
}

// The same spec writes the firmware file and later tells what the flash must hold; the two agree
// only while both come from here.
fb::FirmwareSpec specFor(const Procedure& p) {
  fb::FirmwareSpec firmwareSpec;
  firmwareSpec.connection = ConnectionType::Serial;
  firmwareSpec.device = p.device;
  firmwareSpec.version = "1.2.3";  // fits every version encoding
  return firmwareSpec;
}


class SerialUpdate : public ::testing::TestWithParam<Procedure> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no simulator is started in such a
    // build.
    if (!simulatorBuilt()) GTEST_SKIP() << "zqsim does not serve serial devices in this build";
  }
};

TEST_P(SerialUpdate, ConsoleAutomaticUpdateLeavesTheImageInFlash) {
  const Procedure& p = GetParam();
  TestDir dir;
  const fb::FirmwareSpec firmwareSpec = specFor(p);
  const fs::path file = writeFirmware(dir, firmwareSpec);
  SimDevice sim(dir, p.key, simOptions(p));
  ASSERT_TRUE(sim.ready()) << sim.output();
  // The port can be mapped only now, because the path of the pseudo-terminal comes from the
  // running simulator.
  dir.mapPort(3, sim.link().string());

  const RunResult r = runBootloader(dir, {"-f", file.string(), "-c", "com3", "-d", p.key});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The sector count is worked out from the spec, not read from the output. With 40 sectors the
  // run must print both "Verify...1/40" and "Verify...40/40", so a verify that stops early fails.
  const std::size_t sectors =
      fb::programmedSectors(firmwareSpec, fb::buildFirmwareImageBytes(firmwareSpec)).size();
  const std::string total = std::to_string(sectors);
  EXPECT_NE(r.output.find("\r\nОжидание сброса устройства"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Verify...1/" + total + "\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Verify..." + total + "/" + total + "\n"), std::string::npos) << r.output;
  // 20 is the length of the expected ending: 16 characters of text and two line ends of 2 each. A
  // changed closing text needs a new count.
  EXPECT_EQ(r.output.substr(r.output.size() - 20), "Firmware updated\r\n\r\n") << r.output;
  EXPECT_EQ(r.output.find("Ошибка"), std::string::npos) << r.output;

  ASSERT_EQ(sim.stop(), 0) << sim.output();
  expectEntryTaken(p, sim.trace());
  expectFlashHoldsImage(sim.flash(), firmwareSpec);
}

// Polls every 2 ms for at most 120 s and returns false when the time runs out, so a session that
// hangs fails its test instead of blocking it. The steady clock keeps the limit free of system
// time changes.
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST_P(SerialUpdate, ManualSequenceThroughTheButtonsLeavesTheImageInFlash) {
  const Procedure& p = GetParam();
  TestDir dir;
  const fb::FirmwareSpec firmwareSpec = specFor(p);
  const fs::path file = writeFirmware(dir, firmwareSpec);
  SimDevice sim(dir, p.key, simOptions(p));
  ASSERT_TRUE(sim.ready()) << sim.output();

  DeviceSettings settings = parseDeviceSettings(kDefaultDevicesToml, nullptr);
  // This test builds the session in its own process, so the port is mapped in these settings and
  // not through the test directory. The index must equal the portNumber set below.
  settings.ports[3] = sim.link().string();
  SessionInputs in;
  in.connection = ConnectionType::Serial;
  in.device = p.device;
  in.link.portNumber = 3;
  in.link.userBaud = 19200;
  // Parity and protocol come from the panel's rules for this device, so the session starts with a
  // combination the panel allows.
  const SerialPanel panel = applySerialPanelRules(p.device, 3, 0, 0);
  in.link.parityIndex = panel.parity;
  in.link.protocolIndex = panel.protocol;
  in.link.firmwarePath = file;
  {
    // The session is built from the objects above it, so it is declared last and destroyed first.
    // The block ends before the simulator is stopped, so none of them outlives the device.
    zq::testing::ScriptedFrontEnd window(in);
    ComPort port(settings, makeSystemSerialBackend());
    SerialLink serialLink(port);
    SectorMap sectors;
    Session session(window, Links{.serial = &serialLink}, sectors, settings);
    // The window and the session need each other: the session takes the window when built, and the
    // window learns of the session only here, before the first button.
    window.attach(session);
    SessionState& st = session.state();
    auto idle = [&] { return st.commandMask == 0 && !session.passRunning(); };

    session.pressConnect();
    // The wait also ends when the session has become inactive, so a refused connection is reported
    // at once and not after 120 s. The next check tells the two endings apart.
    ASSERT_TRUE(eventually([&] { return (st.connected && idle()) || !st.sessionActive; }));
    ASSERT_TRUE(st.connected) << "no connection: "
                              << (window.errors().empty() ? st.statusText() : window.errors().front());
    // The order matters: sectors are erased before they are programmed, and verify reads what
    // program wrote. Each press waits until the one before it is idle.
    for (auto press : {&Session::pressErase, &Session::pressProgram, &Session::pressVerify}) {
      (session.*press)();
      ASSERT_TRUE(eventually(idle));
      // A session that has ended can look idle too, so the wait alone does not show that the step
      // succeeded.
      ASSERT_TRUE(st.sessionActive);
    }
    session.pressConnect();  // "Reset"
    ASSERT_TRUE(eventually([&] { return !st.sessionActive && !session.passRunning(); }));
    session.retireWorker();
    // The streamed message is evaluated only when the check fails, that is when the list has an
    // entry, so front() is never called on an empty list.
    EXPECT_TRUE(window.errors().empty()) << window.errors().front();
    // The whole sequence is compared, so a missing, extra or reordered post fails as well.
    EXPECT_EQ(window.posted(), (std::vector<std::uint16_t>{1, 2, 4, 2, 5, 2, 6, 2, 0}));
    EXPECT_FALSE(st.autoDone);
  }
  ASSERT_EQ(sim.stop(), 0) << sim.output();
  expectEntryTaken(p, sim.trace());
  expectFlashHoldsImage(sim.flash(), firmwareSpec);
}

// The ids become test names: they must stay unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(TenProcedures, SerialUpdate, ::testing::ValuesIn(kProcedures),
                         [](const auto& info) { return std::string(info.param.id); });

// A device that misbehaves: the run ends with the step's text and exit code -1.
struct Misbehaviour {
  const char* name;
  std::vector<std::string> faults;
  const char* text;      // part of the error line
  bool deviceStarted;    // the run frame still reached the device
};

void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.name; }

class MisbehavingDevice : public ::testing::TestWithParam<Misbehaviour> {
 protected:
  void SetUp() override {
    if (!simulatorBuilt()) GTEST_SKIP() << "zqsim does not serve serial devices in this build";
  }
};

TEST_P(MisbehavingDevice, EndsWithTheTextAndExitCodeMinusOne) {
  const Misbehaviour& m = GetParam();
  TestDir dir;
  const Procedure& p = kProcedures[0];
  const fs::path file = writeFirmware(dir, specFor(p));
  std::vector<std::string> extra = simOptions(p);
  // Each fault gets its own option: {"refuse/03"} becomes "--fault refuse/03".
  for (const std::string& f : m.faults) {
    extra.push_back("--fault");
    extra.push_back(f);
  }
  SimDevice sim(dir, p.key, extra);
  ASSERT_TRUE(sim.ready()) << sim.output();
  dir.mapPort(3, sim.link().string());
  const RunResult r = runBootloader(dir, {"-f", file.string(), "-c", "com3", "-d", p.key});
  // A process status keeps only the low 8 bits, so -1 arrives as 255.
  EXPECT_EQ(r.exitCode, 255) << r.output;
  EXPECT_NE(r.output.find(m.text), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Firmware updated"), std::string::npos) << r.output;
  ASSERT_EQ(sim.stop(), 0);
  // Checked both ways: a run that fails while programming must not start the device, while one
  // that fails only in verify still does.
  const bool started = sim.trace().find("boot frame 486A010008") != std::string::npos;
  EXPECT_EQ(started, m.deviceStarted) << sim.trace();
}

// Texts that stop at "(" or "0x" leave the rest of the line open, so the reason or address printed
// there is not compared. Only the verify row expects the device to be started.
INSTANTIATE_TEST_SUITE_P(
    All, MisbehavingDevice,
    ::testing::Values(
        Misbehaviour{"RefusesProgram", {"refuse/03"}, "Ошибка передачи (Команда не принята)\r\n", false},
        Misbehaviour{"DropsReplies", {"drop-reply@2/03"}, "Ошибка передачи (Устройство не отвечает)\r\n", false},
        Misbehaviour{"CorruptsReplies", {"corrupt-crc/03"}, "Ошибка передачи (", false},
        Misbehaviour{"VanishesDuringProgram", {"vanish@2/03"}, "Ошибка передачи (Устройство не отвечает)\r\n", false},
        Misbehaviour{"WrongProgramReply", {"program-code@1"}, "Ошибка записи в память.\r\nКод функции: 2.\r\nАдрес: 0x", false},
        Misbehaviour{"VerifyDifference", {"verify-flip@1"}, " отличаются от исходных\r\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zq::e2e

namespace zq::e2e {
namespace {

// The console run takes the protocol of the stored settings: a device whose application only
// takes the Modbus entry frame is updated when the store says "modbus".
TEST(ConsoleSettings, StoredProtocolChoosesTheEntryFrame) {
  if (!simulatorBuilt()) GTEST_SKIP() << "zqsim does not serve serial devices in this build";
  TestDir dir;
  const fb::FirmwareSpec firmwareSpec = specFor(kProcedures[0]);
  const fs::path file = writeFirmware(dir, firmwareSpec);
  // The folder has to exist first, since an output stream creates the file but not its
  // directories.
  fs::create_directories(dir / "config" / "TVR");
  // The temporary stream closes at the end of this statement, so the settings are complete on disk
  // before the tool starts.
  std::ofstream(dir / "config" / "TVR" / "BootLoader.conf") << "[General]\nProtocol=modbus\nParity=Odd\n";
  // The simulator gets the protocol here instead of the default application's options, while the
  // tool's command line below names none: the run can learn of "modbus" only from the store.
  SimDevice sim(dir, "kardo1-12", {"--protocol", "modbus"});
  ASSERT_TRUE(sim.ready()) << sim.output();
  dir.mapPort(3, sim.link().string());
  const RunResult r = runBootloader(dir, {"-f", file.string(), "-c", "com3", "-d", "kardo1-12"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  ASSERT_EQ(sim.stop(), 0);
  EXPECT_NE(sim.trace().find("app entry"), std::string::npos);
  expectFlashHoldsImage(sim.flash(), firmwareSpec);
}

}  // namespace
}  // namespace zq::e2e
