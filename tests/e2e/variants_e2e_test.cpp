// End to end over a simulated serial line: the real zqbootloader runs its automatic console
// update against zqsim for every keyed serial model, and the device's flash (for HALDA-5 also
// its NAND stream) must then hold what the file asks for. Faults of the simulator drive the
// per-variant refusals and mismatches to their texts.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include <mutex>

#include "app/serial_panel.h"
#include "catalogue/catalogue.h"
#include "catalogue/device_settings.h"
#include "engine/front_end.h"
#include "engine/serial_procedures.h"
#include "engine/session.h"
#include "tests/support/scripted_front_end.h"
#include "fwbuilder/firmware_builder.h"
#include "image/record_writers.h"
#include "link/com_port.h"
#include "protocol/frames.h"
#include "protocol/serial_variants.h"
#include "service/metrology.h"
#include "sim/model_table.h"
#include "tests/e2e/e2e_support.h"

namespace zq {
namespace {

namespace fs = std::filesystem;
namespace fb = zq::fwbuilder;

std::string readText(const fs::path& path) { return e2e::readFile(path); }

// One simulated device of the serial list (by index: BRIX has no key) on a pseudo-terminal,
// with its state kept in a file and a trace of its line. It starts in its application, set up
// as a run with the console's defaults expects it, so that every run goes through the model's
// entry frames first.
class SimDevice {
 public:
  SimDevice(const e2e::TestDir& dir, int index, const std::vector<std::string>& options = {})
      : dir_(dir), index_(index) {
    std::vector<std::string> args{ZQSIM_EXE, "serial", "--index", std::to_string(index), "--link",
                                  (dir / "tty").string(), "--state", (dir / "state").string(),
                                  "--trace", trace().string()};
    const auto application = e2e::consoleDefaultApplication(index);
    args.insert(args.end(), application.begin(), application.end());
    args.insert(args.end(), options.begin(), options.end());
    child_ = std::make_unique<e2e::Child>(args, dir.environment(), dir / "sim.out");
    ready_ = child_->waitForOutput("zqsim: ready");
  }
  ~SimDevice() {
    if (!stopped_) child_->terminate();
    e2e::reportSimulatorOnFailure(dir_ / "sim.out", trace());
  }
  bool ready() const { return ready_; }
  fs::path link() const { return dir_ / "tty"; }
  fs::path trace() const { return dir_ / "trace"; }

  // For a model with entry frames: its application took one and restarted into the bootloader.
  // (A model without them is found in its bootloader.) Ends the simulator first.
  ::testing::AssertionResult enteredThroughTheApplication() {
    stop();
    if (sim::serialModel(index_).entry == sim::EntryKind::None) return ::testing::AssertionSuccess();
    const std::string text = readText(trace());
    if (text.find("entry frame") != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no entry frame in the trace:\n" << text.substr(0, 4000);
  }

  // Ends the simulator, which saves its state.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    child_->signal(SIGTERM);
    child_->wait();
  }

  // One memory of the saved state: "--flash", "--nand", "--fram" or "--metrology".
  std::vector<std::uint8_t> dump(const std::string& what) {
    stop();
    const fs::path out = dir_ / ("dump" + what);
    e2e::Child dump({ZQSIM_EXE, "dump", "--state", (dir_ / "state").string(), what, out.string()},
                    dir_.environment(), dir_ / "dump.out");
    if (dump.wait() != 0) return {};
    const std::string bytes = readText(out);
    return {bytes.begin(), bytes.end()};
  }

 private:
  const e2e::TestDir& dir_;
  int index_;
  std::unique_ptr<e2e::Child> child_;
  bool ready_ = false;
  bool stopped_ = false;
};

// zqbootloader -f FILE -c com7 -d KEY, with COM7 mapped to the simulator's terminal.
e2e::RunResult runConsoleUpdate(e2e::TestDir& dir, const SimDevice& sim, const fs::path& file,
                                const std::string& key) {
  dir.mapPort(7, sim.link().string());
  return e2e::runBootloader(dir, {"-f", file.string(), "-c", "com7", "-d", key});
}

const char* const kSerialKeys[] = {
    "kardo1-12", "kardo1-16-3", "kardo1-16-6", "kardo1-18",   "kardo1-24",  "kardo1-24m",
    "kardo1-22", "kardo1-3",    "kardo1-1w",   "kardo2",      "pindo",      "lomar",
    "lomar3m",   "lomar2mv2",   "qor",         "tibor",       "tibor2",     "tibor3Q24",
    "tibor3w228", "tibor3-1",   "halda",       "halda120",    "halda5",     "orvel-et",
    "orvel-2et", "orvel-cpu",   "orvel2m",     "orvel2m2eth", "orvelkp",    "darv120",
    "felk120",   "felk120eth"};

// The procedure each serial list index runs.
const char* const kProcedure[] = {
    "S1",  "S2",  "S2",  "S3",  "S4",  "S5",  "S6",  "S7",  "S8",  "S9",  "S10",
    "S11", "S12", "S13", "S14", "S15", "S16", "S17", "S17", "S18", "S19", "S20",
    "S21", "S22", "S23", "S24", "S25", "S26", "S25", "S27", "S28", "S23"};

// The models whose procedures use the variant and service steps (the others are covered with
// the standard steps' end-to-end tests).
const int kOwnStepModels[] = {1, 2, 5, 6, 8, 9, 10, 11, 12, 13, 14, 19, 22, 24, 25, 26, 27, 28,
                              29, 30, 31};

fb::FirmwareSpec specFor(int index) {
  fb::FirmwareSpec firmwareSpec;
  firmwareSpec.connection = ConnectionType::Serial;
  firmwareSpec.device = index;
  firmwareSpec.version = "1.2";  // fits every version encoding
  firmwareSpec.seed = static_cast<std::uint32_t>(index + 11);
  if (index == 22) {  // HALDA-5: a picture part of 1000 bytes for the NAND
    for (int i = 0; i < 1000; ++i) firmwareSpec.pictureData.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  }
  return firmwareSpec;
}

// The CPU boards' program memory keeps three bytes of every 32-bit word; the fourth reads 0.
bool keepsThreeBytesPerWord(int index) { return index == 25 || index == 30; }

// Differences between the device's flash and the expected image in the programmed sectors.
std::string flashDifferences(const std::vector<std::uint8_t>& flash, const fb::FirmwareSpec& firmwareSpec,
                             const fb::ExpectedImage& expected) {
  const auto sectors = fb::programmedSectors(firmwareSpec, expected);
  if (sectors.empty()) return "no programmed sector";
  std::string diff;
  for (std::uint32_t s : sectors) {
    const std::size_t base = static_cast<std::size_t>(s) * 1024;
    if (flash.size() < base + 1024) return "flash dump too short: " + std::to_string(flash.size());
    for (std::size_t i = 0; i < 1024; ++i) {
      if (keepsThreeBytesPerWord(firmwareSpec.device) && i % 4 == 3 && flash[base + i] == 0) continue;
      // LOMAR-3 QOR: bytes 2..6 are the date field the tool stamps at programming time.
      if (firmwareSpec.device == 14 && s == 0 && i >= 2 && i <= 6) continue;
      if (flash[base + i] != expected.bytes[base + i]) {
        diff += "sector " + std::to_string(s) + " byte " + std::to_string(i) + "; ";
        break;
      }
    }
  }
  return diff;
}

// ---------------------------------------------------------------------------------------------

// Writes the model's firmware file and gives the image it asks for.
fb::ExpectedImage writeFirmware(const fb::FirmwareSpec& firmwareSpec, const fs::path& file) {
  fb::buildFirmwareFile(firmwareSpec, file);
  return fb::buildFirmwareImageBytes(firmwareSpec);
}

class VariantsConsoleUpdate : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!e2e::simulatorBuilt()) GTEST_SKIP() << "zqsim does not serve serial devices in this build";
  }
};

TEST_P(VariantsConsoleUpdate, AutomaticConsoleUpdateLeavesTheFilesImageInTheDevice) {
  const int index = GetParam();
  e2e::TestDir dir;
  const fb::FirmwareSpec firmwareSpec = specFor(index);
  const fb::ModelLayout layout = fb::modelLayout(ConnectionType::Serial, index);
  const fs::path file = dir / ("fw" + std::string(layout.extension));
  const fb::ExpectedImage expected = writeFirmware(firmwareSpec, file);

  SimDevice sim(dir, index);
  ASSERT_TRUE(sim.ready()) << readText(dir / "sim.out");
  const e2e::RunResult run = runConsoleUpdate(dir, sim, file, kSerialKeys[index]);
  EXPECT_EQ(run.exitCode, 0) << kProcedure[index] << "\n" << run.output;
  EXPECT_NE(run.output.find("Firmware updated"), std::string::npos) << run.output;
  EXPECT_TRUE(sim.enteredThroughTheApplication());

  EXPECT_EQ(flashDifferences(sim.dump("--flash"), firmwareSpec, expected), "") << kProcedure[index];
  if (index == 22) {
    EXPECT_EQ(sim.dump("--nand"), firmwareSpec.pictureData);
  }
}

INSTANTIATE_TEST_SUITE_P(OwnSteps, VariantsConsoleUpdate, ::testing::ValuesIn(kOwnStepModels),
                         [](const auto& info) {
                           std::string name = std::string(kProcedure[info.param]) + "_" +
                                              kSerialKeys[info.param];
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// ---------------------------------------------------------------------------------------------
// Refusals and mismatches of the variants, as the console shows them.

struct FaultCase {
  std::string name;
  int index;
  std::vector<std::string> faults;
  std::string text;  // the line the console must show
  int exitCode;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class VariantsFault : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    if (!e2e::simulatorBuilt()) GTEST_SKIP() << "zqsim does not serve serial devices in this build";
  }
};

TEST_P(VariantsFault, EndsWithItsText) {
  const auto& c = GetParam();
  e2e::TestDir dir;
  const fb::FirmwareSpec firmwareSpec = specFor(c.index);
  const fb::ModelLayout layout = fb::modelLayout(ConnectionType::Serial, c.index);
  const fs::path file = dir / ("fw" + std::string(layout.extension));
  writeFirmware(firmwareSpec, file);
  std::vector<std::string> options;
  for (const auto& f : c.faults) {
    options.push_back("--fault");
    options.push_back(f);
  }
  SimDevice sim(dir, c.index, options);
  ASSERT_TRUE(sim.ready()) << readText(dir / "sim.out");
  const e2e::RunResult run = runConsoleUpdate(dir, sim, file, kSerialKeys[c.index]);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
  EXPECT_NE(run.output.find(c.text + "\r\n"), std::string::npos) << run.output;
}

// The first programmed sector of a model's default file, and the address text of a mismatch at
// byte 5 of it.
std::uint32_t firstSector(int index) {
  const auto firmwareSpec = specFor(index);
  return fb::programmedSectors(firmwareSpec, fb::buildFirmwareImageBytes(firmwareSpec)).front();
}

std::string hex(std::uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, v);
  return buf;
}

std::string mismatch(std::uint32_t address, int digits) {
  return "данные по адресу 0x" + hex(address, digits) + " отличаются от исходных";
}

std::vector<FaultCase> faultCases() {
  std::vector<FaultCase> cases = {
      {"ProgramA_WrongReplyCode", 1, {"program-code=2@1"}, "ошибка записи в память", 255},
      {"VerifyA_Mismatch", 1, {"verify-flip=5@1"},
       mismatch(0x08000000 + firstSector(1) * 1024 + 5, 8), 255},
      {"VerifyB_Mismatch", 24, {"verify-flip=5@1"},
       mismatch(0x08000000 + firstSector(24) * 1024 + 5, 8), 255},
      {"VerifyC_Mismatch", 30, {"verify-flip=5@1"}, mismatch(firstSector(30) * 1024 + 5, 6), 255},
      {"VerifyD_Mismatch", 11, {"verify-flip=5@1"},
       mismatch(0xFE0000 + firstSector(11) * 1024 + 5, 6), 255},
      {"VerifyF_Mismatch", 22, {"verify-flip=5@1"}, mismatch(firstSector(22) * 1024 + 5, 6), 255},
      {"ProgramD_Refused", 11, {"refuse/03"}, "Ошибка передачи (Команда не принята)", 255},
      {"SectorEraseE_Silent", 29, {"vanish@1/21"}, "Ошибка передачи (Устройство не отвечает)", 255},
      {"Halda5_FlashTestRefusedIsLeftAlone", 22, {"refuse/07"}, "Firmware updated", 0},
      {"Halda5_NandRefused", 22, {"refuse/04"}, "Ошибка передачи (Команда не принята)", 255},
  };
  // A verify reply 500 ms late: the request goes out again, the late reply is taken for the
  // sector it answers, and the reply to the repeated request is passed over.
  for (int index : {0, 1, 3, 11, 15, 20, 22, 24, 29, 30}) {
    cases.push_back({"LateVerifyReply_" + std::string(kProcedure[index]), index,
                     {"delay-ms=500@1/02"}, "Firmware updated", 0});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Variants, VariantsFault, ::testing::ValuesIn(faultCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Through the engine's buttons, with a scripted front-end that answers the file dialogs.

using DialogFrontEnd = zq::testing::ScriptedFrontEnd;

bool waitUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A window's session on COM7, wired to a simulated device.
class EngineSession {
 public:
  EngineSession(const SimDevice& sim, int device, const fs::path& firmware = {})
      : settings_(parseDeviceSettings(kDefaultDevicesToml, nullptr)),
        frontEnd_(inputsFor(device, firmware)) {
    settings_.ports[7] = sim.link().string();
    port_ = std::make_unique<ComPort>(settings_, makeSystemSerialBackend());
    serialLink_ = std::make_unique<SerialLink>(*port_);
    session_ = std::make_unique<Session>(frontEnd_, Links{.serial = serialLink_.get()}, sectors_,
                                         settings_);
    frontEnd_.attach(*session_);
  }
  ~EngineSession() { session_.reset(); }

  Session& session() { return *session_; }
  SessionState& state() { return session_->state(); }
  DialogFrontEnd& frontEnd() { return frontEnd_; }
  const DeviceSettings& settings() const { return settings_; }

  bool connect() {
    session_->pressConnect();
    return waitUntil([&] { return state().connected.load() || !state().sessionActive.load(); }) &&
           state().connected.load() && waitForIdle();
  }
  // Presses a service button and waits until its pass is over.
  bool press(std::uint16_t bit) {
    session_->pressService(bit);
    return waitForIdle();
  }
  bool waitForIdle() {
    return waitUntil([&] {
      return state().commandMask.load() == 0 && !session_->passRunning();
    });
  }

 private:
  // The window's defaults (19200 baud, address 0, FT3) after the model's panel rules.
  static SessionInputs inputsFor(int device, const fs::path& firmware) {
    SessionInputs in;
    in.connection = ConnectionType::Serial;
    in.device = device;
    in.link.portNumber = 7;
    in.link.firmwarePath = firmware;
    const SerialPanel panel = applySerialPanelRules(device, 3, 0, 0);
    in.link.userBaud = 19200;
    in.link.parityIndex = panel.parity;
    in.link.protocolIndex = panel.protocol;
    return in;
  }

  DeviceSettings settings_;
  SectorMap sectors_;
  DialogFrontEnd frontEnd_;
  std::unique_ptr<ComPort> port_;
  std::unique_ptr<SerialLink> serialLink_;
  std::unique_ptr<Session> session_;
};

std::string hexText(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) out += hex(b, 2);
  return out;
}

struct MeterCase {
  const char* name;
  int device;
  const char* fileName;
};

void PrintTo(const MeterCase& c, std::ostream* os) { *os << c.name; }

class VariantsEngineMetrology : public ::testing::TestWithParam<MeterCase> {
 protected:
  void SetUp() override {
    if (!e2e::simulatorBuilt()) GTEST_SKIP() << "zqsim does not serve serial devices in this build";
  }
};

TEST_P(VariantsEngineMetrology, ReadoutSavesTheAreaAndReportsTheFilesChecksum) {
  const auto& c = GetParam();
  e2e::TestDir dir;
  SimDevice sim(dir, c.device);
  ASSERT_TRUE(sim.ready()) << readText(dir / "sim.out");
  std::vector<std::uint8_t> area;
  std::string saved;
  std::vector<std::string> info;
  std::vector<std::string> dialogs;
  DeviceSettings settings;
  {
    EngineSession e(sim, c.device);
    settings = e.settings();
    ASSERT_TRUE(e.connect());
    e.frontEnd().answerWith(dir / "meter.mhx");
    ASSERT_TRUE(e.press(mask::kMetrology));
    EXPECT_TRUE(e.frontEnd().errors().empty()) << e.frontEnd().errors().front();
    info = e.frontEnd().information();
    dialogs = e.frontEnd().dialogs();
    saved = readText(dir / "meter.mhx");
    EXPECT_EQ(e.state().postedUiState.load(), ui::kReady);
  }
  area = sim.dump("--metrology");
  ASSERT_EQ(area.size(), kMetrologySize);
  EXPECT_EQ(dialogs, std::vector<std::string>{std::string("1 ") + c.fileName + " Motorola HEX|*.mhx"});
  EXPECT_EQ(saved, metrologyS3Text(kMetrologyBase, area.data(), area.size()));
  const std::uint32_t crc = static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(saved.data()), static_cast<uInt>(saved.size())));
  const std::string head = "Метрологически значимое ПО сохранено в файл " +
                           (dir / "meter.mhx").string() + "\r\nВерсия: 1.0\r\n";
  std::string digest;
  for (auto b : settings.metrologyDigest) digest += hex(b, 2);
  const std::string expected = c.device == 10
                                   ? head + "Контрольная сумма MD5: \r\n" + digest
                                   : head + "Контрольная сумма CRC32: " + hex(crc, 8);
  EXPECT_EQ(info, std::vector<std::string>{expected});
}

INSTANTIATE_TEST_SUITE_P(Models, VariantsEngineMetrology,
                         ::testing::Values(MeterCase{"Orvel2V2", 26, "ORVEL2Meter.mhx"},
                                           MeterCase{"Lomar2Pindo", 10, "PINDOMeter.mhx"}),
                         [](const auto& info) { return info.param.name; });

class VariantsEngineCpuBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::simulatorBuilt()) GTEST_SKIP() << "zqsim does not serve serial devices in this build";
  }
  void TearDown() override { setLocalClock({}); }
};

TEST_F(VariantsEngineCpuBoard, ClockSetSendsThePayloadOfTheFixedTimeAndReadShowsIt) {
  setLocalClock([] {
    LocalDateTime t;
    t.year = 2026, t.month = 12, t.day = 26, t.hour = 9, t.minute = 7, t.second = 12;
    t.weekday = 6;
    return t;
  });
  e2e::TestDir dir;
  SimDevice sim(dir, 25);
  ASSERT_TRUE(sim.ready()) << readText(dir / "sim.out");
  EngineSession e(sim, 25);
  ASSERT_TRUE(e.connect());
  ASSERT_TRUE(e.press(mask::kClockSet));
  ASSERT_TRUE(e.press(mask::kClockRead));
  EXPECT_TRUE(e.frontEnd().errors().empty());
  const auto info = e.frontEnd().information();
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "Установлено время: 26.12.2026 09:07:12 Суббота");
  // The device clock runs on from the time it was set to.
  EXPECT_EQ(info[1].substr(0, std::string("Время устройства: 26.12.2026 09:07:").size()),
            "Время устройства: 26.12.2026 09:07:");
  EXPECT_NE(info[1].find(" Суббота"), std::string::npos) << info[1];
  sim.stop();
  const auto frame = buildSerialFrame(kMarkerTool, 0x12, std::vector<std::uint8_t>{
                                                             0x12, 0x07, 0x09, 0x06, 0x26, 0x12, 0x26});
  EXPECT_NE(readText(dir / "trace").find(hexText(frame)), std::string::npos);
}

TEST_F(VariantsEngineCpuBoard, FramWriteReadBackAndFill) {
  e2e::TestDir dir;
  std::vector<std::uint8_t> pattern(32 * 1024);
  for (std::size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<std::uint8_t>(i * 13 + i / 1024);
  ASSERT_TRUE(writeFramHexFile(dir / "source.hex", pattern.data(), pattern.size()));

  SimDevice sim(dir, 25);
  ASSERT_TRUE(sim.ready()) << readText(dir / "sim.out");
  {
    EngineSession e(sim, 25);
    ASSERT_TRUE(e.connect());
    e.frontEnd().answerWith(dir / "source.hex");
    ASSERT_TRUE(e.press(mask::kFramWrite));
    e.frontEnd().answerWith(dir / "back.hex");
    ASSERT_TRUE(e.press(mask::kFramRead));
    EXPECT_EQ(readText(dir / "back.hex"), readText(dir / "source.hex"));
    EXPECT_EQ(e.frontEnd().dialogs().back(), "1  Intel HEX|*.hex");

    for (const char* text : {"0x1F", "31"}) {
      // Between the two fills the FRAM gets the pattern again, so each fill shows on its own.
      e.frontEnd().answerWith(dir / "source.hex");
      ASSERT_TRUE(e.press(mask::kFramWrite));
      e.state().fillByteText.set(text);
      e.state().fillByteValid = true;
      ASSERT_TRUE(e.press(mask::kFramFill));
      e.frontEnd().answerWith(dir / (std::string("filled_") + (text[0] == '0' ? "hex" : "dec") + ".hex"));
      ASSERT_TRUE(e.press(mask::kFramRead));
    }
    EXPECT_TRUE(e.frontEnd().errors().empty()) << e.frontEnd().errors().front();
    const auto info = e.frontEnd().information();
    EXPECT_EQ(info, (std::vector<std::string>{
                        "FRAM успешно записана", "FRAM успешно прочитана", "FRAM успешно записана",
                        "FRAM успешно заполнена", "FRAM успешно прочитана", "FRAM успешно записана",
                        "FRAM успешно заполнена", "FRAM успешно прочитана"}));
  }
  const std::vector<std::uint8_t> filled(32 * 1024, 0x1F);
  const std::string filledText = framHexText(filled.data(), filled.size());
  EXPECT_EQ(readText(dir / "filled_hex.hex"), filledText);
  EXPECT_EQ(readText(dir / "filled_dec.hex"), filledText);
  EXPECT_EQ(sim.dump("--fram"), filled);
}

// BRIX has no command-line key: its update (S29) runs through the window's "Auto".
TEST(VariantsEngineUpdate, BrixAutomaticUpdateThroughTheAutoButton) {
  if (!e2e::simulatorBuilt()) GTEST_SKIP() << "zqsim does not serve serial devices in this build";
  e2e::TestDir dir;
  const fb::FirmwareSpec firmwareSpec = specFor(32);
  const fs::path file = dir / "fw.mhx";
  const fb::ExpectedImage expected = writeFirmware(firmwareSpec, file);
  SimDevice sim(dir, 32);
  ASSERT_TRUE(sim.ready()) << readText(dir / "sim.out");
  {
    EngineSession e(sim, 32, file);
    e.session().pressAuto();
    ASSERT_TRUE(waitUntil([&] { return !e.state().sessionActive.load(); }));
    EXPECT_TRUE(e.state().autoDone.load());
    EXPECT_TRUE(e.frontEnd().errors().empty()) << e.frontEnd().errors().front();
  }
  EXPECT_EQ(flashDifferences(sim.dump("--flash"), firmwareSpec, expected), "");
}

}  // namespace
}  // namespace zq
