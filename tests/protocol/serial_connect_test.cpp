// Bringing a device into its bootloader: the entry frames per model and the connect loop.
#include <gtest/gtest.h>

#include <string>

#include "catalogue/system_port_path.h"
#include "protocol/serial_entry.h"
#include "protocol/serial_steps.h"
#include "tests/protocol/serial_fakes.h"

namespace zq {
namespace {

using fakes::Bytes;
using fakes::deviceFrame;
using fakes::ScriptedBackend;

Bytes withBootCrc(Bytes f) {  // FT3: CRC over offsets 2..15, high byte first
  const std::uint16_t crc = BootCrc16(f.data() + 2, 14);
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  f.push_back(static_cast<std::uint8_t>(crc));
  return f;
}
Bytes withModbusCrc(Bytes f) {
  const std::uint16_t crc = crc16Modbus(f.data(), f.size());
  f.push_back(static_cast<std::uint8_t>(crc));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  return f;
}

const Bytes kFt3Address7 = withBootCrc(
    {0x05, 0x64, 0x00, 0x00, 0x07, 0x00, 0xFE, 0x54, 0x56, 0x52, 0, 0, 0, 0, 0, 0});
const Bytes kFt3Address1 = withBootCrc(
    {0x05, 0x64, 0x00, 0x00, 0x01, 0x00, 0xFE, 0x54, 0x56, 0x52, 0, 0, 0, 0, 0, 0});
const Bytes kCpuFt3Address9 = withBootCrc(
    {0x05, 0x64, 0x00, 0x00, 0x09, 0x00, 0x26, 0xC5, 0xA7, 0, 0, 0, 0, 0, 0, 0});
const Bytes kSignature = {0x5A, 0x51, 0x42, 0x4C, 0x2D, 0x45, 0x4E, 0x54, 0x52, 0x59};

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Open {
  std::uint32_t baud;
  int parity;
  std::uint32_t timeout;
  bool operator==(const Open&) const = default;
};

struct EntryCase {
  const char* name;
  int device;
  int protocol;  // 0 ft3, 1 modbus
  int address;
  std::uint32_t userBaud;
  int parityIndex;
  std::vector<Open> opens;
  std::vector<Bytes> frames;
  bool prereset;
  bool echo;  // one read of up to 8 bytes
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

const EntryCase kEntryCases[] = {
    {"ft3", 0, 0, 7, 9600, 0, {{9600, 0, 100}, {115200, 0, 100}}, {kFt3Address7}, true, false},
    {"ft3 modbus", 4, 1, 7, 9600, 2, {{9600, 0, 25}, {115200, 0, 100}},
     {withModbusCrc({0x07, 0x06, 0x4B, 0x37, 0x5A, 0x51})}, true, true},
    {"kardo 0/3 modbus unlock", 7, 1, 7, 19200, 0, {{19200, 0, 16}, {115200, 0, 100}},
     {withModbusCrc({0x07, 0x06, 0x00, 0x42, 0x7E, 0x31})}, true, true},
    {"model code at even parity", 1, 0, 3, 19200, 0, {{19200, 1, 16}, {115200, 0, 100}},
     {cat(kSignature, {0x03, 0x16, 0x5D, 0x40, 0x03, 0xFF, 0x55})}, true, false},
    {"model code ORVEL-2-KP", 28, 1, 200, 2400, 2, {{2400, 1, 60}, {115200, 0, 100}},
     {cat(kSignature, {0xC0, 0xEB, 0xF2, 0x32, 200, 0xFF, 0x55})}, true, false},
    {"iec 101 address 0 is 255", 11, 0, 0, 9600, 2, {{9600, 2, 100}, {115200, 0, 100}},
     {{0x68, 0x08, 0x08, 0x68, 0x43, 0xFF, 0xA0, 0x01, 0x06, 0xFF, 0x06, 0x00, 0xEE, 0x16},
      {0x68, 0x0B, 0x0B, 0x68, 0x43, 0xFF, 0xA0, 0x01, 0x06, 0x00, 0xFF, 0x00, 0x06, 0x00, 0x00,
       0xEE, 0x16}},
     true, false},
    {"iec 101 address 5", 11, 0, 5, 9600, 1, {{9600, 1, 100}, {115200, 0, 100}},
     {{0x68, 0x08, 0x08, 0x68, 0x43, 0x05, 0xA0, 0x01, 0x06, 0x05, 0x06, 0x00, 0xFA, 0x16},
      {0x68, 0x0B, 0x0B, 0x68, 0x43, 0x05, 0xA0, 0x01, 0x06, 0x00, 0x05, 0x00, 0x06, 0x00, 0x00,
       0xFA, 0x16}},
     true, false},
    {"qor at five speeds", 14, 1, 7, 9600, 2,
     {{9600, 0, 100}, {19200, 0, 100}, {38400, 0, 100}, {57600, 0, 100}, {115200, 0, 100}},
     std::vector<Bytes>(5, kFt3Address1), true, false},
    {"cpu board ft3", 25, 0, 9, 4800, 0, {{4800, 0, 100}, {38400, 0, 150}},
     {kCpuFt3Address9, kCpuFt3Address9}, false, false},
    {"cpu board modbus", 30, 1, 9, 4800, 0, {{4800, 0, 35}, {38400, 0, 150}},
     {withModbusCrc({0x09, 0x06, 0x43, 0x00, 0xC5, 0xA7})}, false, true},
    {"darv whatever the protocol", 29, 0, 2, 1200, 0, {{1200, 0, 105}, {115200, 0, 100}},
     {withModbusCrc({0x02, 0x06, 0x58, 0x37, 0x5A, 0x51})}, true, true},
    {"none", 15, 0, 7, 9600, 0, {}, {}, false, false},
    {"none BRIX", 32, 1, 7, 9600, 0, {}, {}, false, false},
};

class EntryTable : public fakes::SerialSession, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryTable, FramesAndPortSettings) {
  const EntryCase& c = GetParam();
  state.currentDevice.store(c.device);
  link.protocolIndex = c.protocol;
  link.address = c.address;
  link.userBaud = c.userBaud;
  link.parityIndex = c.parityIndex;
  state.setStatusText("before");
  const Bytes echo = {c.address == 0 ? std::uint8_t{1} : static_cast<std::uint8_t>(c.address), 6, 1, 2, 3, 4, 5, 6};
  device.push(echo);

  enterBootloader(ctx);

  std::vector<Open> opens;
  for (const auto& o : device.opens()) {
    opens.push_back({o.baud, o.parity, o.readTimeoutMs});
    EXPECT_EQ(o.path, systemPortPath(1));
  }
  EXPECT_EQ(opens, c.opens);
  EXPECT_EQ(device.frameWrites(), c.frames);
  EXPECT_EQ(device.pending(), c.echo ? 0u : echo.size());
  EXPECT_EQ(state.statusText(), c.prereset ? "Prereset" : "before");
  EXPECT_EQ(port.parityChoice.load(), 0);
  EXPECT_EQ(port.isOpen(), true);
  EXPECT_TRUE(hooks.errors.empty());
  // Every frame has left the line before anything else happens, and every open comes after a
  // close of the port.
  for (std::size_t i = 0; i < device.log.size(); ++i) {
    if (device.log[i].kind != ScriptedBackend::Event::Write) continue;
    ASSERT_LT(i + 1, device.log.size());
    EXPECT_EQ(device.log[i + 1].kind, ScriptedBackend::Event::Drain) << "after write " << i;
  }
  bool open = true;
  for (const auto& e : device.log) {
    if (e.kind == ScriptedBackend::Event::Open) {
      EXPECT_FALSE(open);
      open = true;
    }
    if (e.kind == ScriptedBackend::Event::Close) open = false;
  }
  // The port is left at the bootloader's settings; the reset wait goes with them.
  if (!c.opens.empty()) {
    EXPECT_EQ(port.baud.load(), c.opens.back().baud);
    EXPECT_EQ(port.resetWaitMs.load(), 38250000u / c.opens.back().baud);
  }
}

INSTANTIATE_TEST_SUITE_P(Serial, EntryTable, ::testing::ValuesIn(kEntryCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

TEST(EntryRows, EveryListIndexHasARowAndNoMore) {
  int withEntry = 0;
  for (int i = 0; i < kSerialDeviceCount; ++i) {
    ASSERT_NE(serialModelRow(i), nullptr) << i;
    if (serialModelRow(i)->entry != EntryKind::None) ++withEntry;
  }
  EXPECT_EQ(withEntry, 33 - 10);
  EXPECT_EQ(serialModelRow(-1), nullptr);
  EXPECT_EQ(serialModelRow(33), nullptr);
}

TEST(EntryRows, RegistersAndValuesComeFromTheSettings) {
  DeviceSettings s;
  s.registerKardo = 0x1111;
  s.registerCpuBoard = 0x2222;
  s.registerDarv = 0x3333;
  s.unlockKardo103 = 0x4444;
  s.unlockCpuBoard = 0x5555;
  s.entrySignature = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  LinkSettings modbus;
  modbus.protocolIndex = 1;
  modbus.address = 1;
  const auto frameOf = [&](int device, const LinkSettings& l) {
    return planEntry(*serialModelRow(device), s, l).stages.at(0).frames.at(0).bytes;
  };
  EXPECT_EQ(frameOf(0, modbus), modbusEntryFrame(1, 0x1111, 0x5A51));
  EXPECT_EQ(frameOf(7, modbus), modbusEntryFrame(1, 0x0042, 0x4444));
  EXPECT_EQ(frameOf(25, modbus), modbusEntryFrame(1, 0x2222, 0x5555));
  EXPECT_EQ(frameOf(29, modbus), modbusEntryFrame(1, 0x3333, 0x5A51));
  EXPECT_EQ(frameOf(30, LinkSettings{}), cpuBoardFt3Frame(0, 0x5555));
  const Bytes modelCode = frameOf(2, modbus);  // the protocol does not matter here
  EXPECT_EQ(modelCode, modelCodeEntryFrame(s.entrySignature, 0x405D1606, 1));
  EXPECT_EQ(Bytes(modelCode.begin(), modelCode.begin() + 10), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

class EntryUnknown : public fakes::SerialSession {};

TEST_F(EntryUnknown, ModelIsReportedAndNothingSent) {
  state.currentDevice.store(33);
  enterBootloader(ctx);
  EXPECT_EQ(hooks.errors, std::vector<std::string>{"Prereset. Не задан тип устройства"});
  EXPECT_TRUE(device.log.empty());
}

// --- the connect loop -------------------------------------------------------------------

class Connect : public fakes::SerialSession {
 protected:
  Connect() { state.commandMask.store(mask::kConnect); }

  // The bootloader answers the burst of pass `answerPass` (1-based) and the serial request.
  void bootloaderAnswersOnPass(int answerPass) {
    device.onWrite = [this, answerPass](const Bytes& w) {
      if (ScriptedBackend::isBurst(w)) {
        if (bursts % 425 == 0) {
          passStatus.push_back(state.statusText());
          passFirstWrite.push_back(device.log.size() - 1);
        }
        ++bursts;
        if (bursts == 425 * answerPass) device.push(deviceFrame(cmd::kRun));
        return;
      }
      if (w.size() > 4 && w[0] == 0x48 && w[4] == cmd::kReadSerial)
        device.push(deviceFrame(cmd::kReadSerial, {0x15, 0xCD, 0x5B, 0x07}));
    };
  }
  // Passes (1-based) before whose burst an entry frame of `size` bytes was written.
  std::vector<int> passesWithEntry(std::size_t size) const {
    std::vector<int> passes;
    std::size_t from = 0;
    for (std::size_t p = 0; p < passFirstWrite.size(); ++p) {
      for (std::size_t e = from; e < passFirstWrite[p]; ++e) {
        const auto& ev = device.log[e];
        if (ev.kind == ScriptedBackend::Event::Write && ev.bytes.size() == size) {
          passes.push_back(static_cast<int>(p) + 1);
          break;
        }
      }
      from = passFirstWrite[p];
    }
    return passes;
  }

  int bursts = 0;
  std::vector<std::string> passStatus;
  std::vector<std::size_t> passFirstWrite;
};

TEST_F(Connect, ModelWithoutEntryRepeatsTheBurstAndListens) {
  state.currentDevice.store(15);  // TIBOR-1
  state.startMode.store(ui::kConnecting);
  bootloaderAnswersOnPass(2);
  ASSERT_TRUE(serialConnect(ctx));
  EXPECT_TRUE(device.opens().empty());
  EXPECT_EQ(bursts, 2 * 425);
  EXPECT_EQ(device.clearErrorsCalls, 2);
  EXPECT_EQ(passStatus, (std::vector<std::string>{"Ожидание сброса устройства",
                                                  "Ожидание сброса устройства."}));
  EXPECT_EQ(hooks.posted, (std::vector<std::uint16_t>{ui::kConnecting, ui::kReady}));
  EXPECT_EQ(state.appliedUiState.load(), 0xFFFF);
  EXPECT_TRUE(state.connected.load());
  EXPECT_EQ(state.statusText(), "");
  EXPECT_EQ(state.deviceSerial.load(), 0x075BCD15u);
  EXPECT_EQ(device.frameWrites(), std::vector<Bytes>{fakes::toolFrame(cmd::kReadSerial)});
  EXPECT_EQ(hooks.finished, 0);
}

TEST_F(Connect, AutomaticPassPostsOnlyItsOwnLayout) {
  state.currentDevice.store(15);
  state.startMode.store(ui::kAuto);
  bootloaderAnswersOnPass(1);
  ASSERT_TRUE(serialConnect(ctx));
  EXPECT_EQ(hooks.posted, std::vector<std::uint16_t>{ui::kAuto});
  EXPECT_TRUE(state.connected.load());
}

TEST_F(Connect, EntryFramesGoOutOnPassOneAndEverySixthAfter) {
  state.currentDevice.store(1);  // model-code entry, 17 bytes
  state.startMode.store(ui::kAuto);
  bootloaderAnswersOnPass(8);
  ASSERT_TRUE(serialConnect(ctx));
  EXPECT_EQ(passesWithEntry(17), (std::vector<int>{1, 7}));
  const std::string wait = "Ожидание сброса устройства";
  EXPECT_EQ(passStatus, (std::vector<std::string>{wait, wait + ".", wait + "..", wait + "...",
                                                  wait + "....", wait + ".....", wait, wait + "."}));
}

TEST_F(Connect, UnknownModelIsReportedAndTheLoopGoesOn) {
  state.currentDevice.store(33);
  bootloaderAnswersOnPass(1);
  ASSERT_TRUE(serialConnect(ctx));
  EXPECT_EQ(hooks.errors, std::vector<std::string>{"Prereset. Не задан тип устройства"});
}

TEST_F(Connect, CancelOrResetFinishesTheSession) {
  for (std::uint16_t stop : {std::uint16_t{0}, std::uint16_t{16}}) {
    state.workerRun.store(true);
    port.open(115200, 100, state);
    hooks.finished = 0;
    state.currentDevice.store(15);
    state.commandMask.store(mask::kConnect);
    device.reads = 0;
    device.onWrite = [&](const Bytes&) { state.commandMask.store(stop); };
    EXPECT_FALSE(serialConnect(ctx));
    EXPECT_EQ(hooks.finished, 1);
    EXPECT_EQ(device.reads, 0);  // nothing listened for after the cancel
  }
}

TEST_F(Connect, SessionFinishedElsewhereEndsTheLoop) {
  state.currentDevice.store(15);
  state.commandMask.store(mask::kConnect);
  device.onWrite = [&](const Bytes&) { state.workerRun.store(false); };
  EXPECT_FALSE(serialConnect(ctx));
  EXPECT_EQ(hooks.finished, 0);
}

}  // namespace
}  // namespace zq
