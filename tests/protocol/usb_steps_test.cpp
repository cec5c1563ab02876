// The USB report transport and steps against a scripted HID device: how frames are cut into
// reports, every check of a received frame with its text, the identity answers and their limit,
// and the erase, program and verify steps' edges.
#include "protocol/usb_steps.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>

#include "protocol/frames.h"
#include "tests/support/recording_hooks.h"

namespace zq {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct Wire {
  std::vector<HidReport> written;
  std::deque<HidReport> input;
};

class ScriptedHandle final : public HidHandle {
 public:
  explicit ScriptedHandle(Wire& wire) : wire_(wire) {}
  std::optional<HidAttributes> attributes() override { return HidAttributes{0xF1A7, 0xE101}; }
  std::optional<HidCaps> caps(HidCapsError&) override { return HidCaps{64, 64}; }
  std::optional<std::string> productString() override { return "KARDO1-1W Module"; }
  bool write(const HidReport& r, std::chrono::milliseconds) override {
    wire_.written.push_back(r);
    return true;
  }
  HidRead read(HidReport& r, std::chrono::milliseconds) override {
    if (wire_.input.empty()) return HidRead::TimedOut;
    r = wire_.input.front();
    wire_.input.pop_front();
    return HidRead::Report;
  }
  void cancel() override {}

 private:
  Wire& wire_;
};

class ScriptedBus final : public HidBackend {
 public:
  bool listInterfaces(std::vector<HidInterfaceInfo>& out, int&) override {
    // A path of this process's own: the device lock is the system's, shared with other tests.
    out = {{"/dev/hidraw0-" + std::to_string(::getpid()), 0xF1A7, 0xE101}};
    return true;
  }
  std::unique_ptr<HidHandle> open(const std::string&, HidOpenResult&) override {
    return std::make_unique<ScriptedHandle>(wire);
  }
  bool watch(std::function<void(HidChange)>) override { return false; }
  void unwatch() override {}
  Wire wire;
};

// Reports carrying `frame` as the device sends them.
std::vector<HidReport> reportsOf(const Bytes& frame, std::size_t announced = 0) {
  std::vector<HidReport> out;
  std::size_t at = 0;
  for (std::uint8_t n = 0; at < frame.size() || n == 0; ++n) {
    HidReport r{};
    r[0] = 1;
    r[1] = n;
    std::size_t k = 2;
    if (n == 0) {
      const std::size_t total = announced ? announced : frame.size();
      r[2] = static_cast<std::uint8_t>(total);
      r[3] = static_cast<std::uint8_t>(total >> 8);
      k = 4;
    }
    for (; k < 64 && at < frame.size(); ++k) r[k] = frame[at++];
    out.push_back(r);
  }
  return out;
}

Bytes deviceFrame(std::uint8_t code, const Bytes& payload = {}) {
  return buildSerialFrame(kMarkerDevice, code, payload);
}

class UsbSteps : public ::testing::Test {
 protected:
  UsbSteps()
      : settings(parseDeviceSettings(kDefaultDevicesToml, nullptr)),
        usb(bus, settings),
        hooks(state, [this] { usb.closeDevice(); }),
        ctx{{state, hooks, frames, sectors, settings, link}, usb} {
    settings.usbVendorId = 0xF1A7;
    link.usbKind = 7;
    state.workerRun.store(true);
    state.sessionActive.store(true);
    state.connectionType.store(static_cast<int>(ConnectionType::Usb));
    usb.enumerateDevices();  // answers nothing to identify: the list stays empty
    usb.selectDevice(-1);
    bus.wire.written.clear();
  }
  void openDirect() {
    usbEntryForTests();
    ASSERT_TRUE(usb.openDevice());
  }
  void usbEntryForTests() {
    // One identify answer lets the enumeration list the device.
    HidReport id{};
    id[0] = 1;
    id[1] = 0xFF;
    id[2] = 1;
    id[3] = 5;
    bus.wire.input.push_back(id);
    usb.enumerateDevices();
    ASSERT_TRUE(usb.selectDevice(0));
    bus.wire.written.clear();
  }
  void queue(const std::vector<HidReport>& reports) {
    bus.wire.input.insert(bus.wire.input.end(), reports.begin(), reports.end());
  }
  void queueFrame(std::uint8_t code, const Bytes& payload = {}) { queue(reportsOf(deviceFrame(code, payload))); }
  void loadImage(std::size_t kib, const std::vector<std::size_t>& used) {
    state.image = std::make_unique<FirmwareImage>(kib);
    sectors.clearAll();
    for (std::size_t s : used) {
      for (std::size_t i = 0; i < 1024; ++i) (*state.image)[s * 1024 + i] = static_cast<std::uint8_t>(s + i * 3);
      sectors.mark(s);
    }
  }

  DeviceSettings settings;
  ScriptedBus bus;
  Tusb usb;
  SessionState state;
  testing::RecordingHooks hooks;
  SectorMap sectors;
  LinkSettings link;
  FrameBuffers frames;
  UsbContext ctx;
};

TEST_F(UsbSteps, FrameOf60BytesFitsOneReportAnd61NeedASecondNumberedOne) {
  openDirect();
  for (const std::uint16_t data : {53, 54}) {  // frames of 60 and 61 bytes
    bus.wire.written.clear();
    queueFrame(0x03);
    ASSERT_TRUE(usbCommand(ctx, 0x03, data, 100ms));
    const auto& w = bus.wire.written;
    ASSERT_EQ(w.size(), data == 53 ? 1u : 2u);
    EXPECT_EQ(w[0][0], 0x01);
    EXPECT_EQ(w[0][1], 0);
    EXPECT_EQ(w[0][2], data + 7);
    EXPECT_EQ(w[0][4], 'H');
    EXPECT_EQ(w[0][5], 'j');
    if (data == 54) {
      EXPECT_EQ(w[1][1], 1);
      EXPECT_EQ(w[1][3], 0);  // padded
    }
    Bytes sent;
    for (std::size_t i = 0; i < w.size(); ++i)
      for (std::size_t k = i == 0 ? 4 : 2; k < 64 && sent.size() < data + 7u; ++k) sent.push_back(w[i][k]);
    EXPECT_EQ(checkSerialFrame(sent.data(), sent.size(), kMarkerTool), FrameCheck::Ok);
  }
}

struct ReceiveCase {
  const char* name;
  std::function<std::vector<HidReport>()> reports;
  const char* text;  // nullptr: received
};

std::vector<HidReport> with(std::vector<HidReport> r, std::function<void(std::vector<HidReport>&)> f) {
  f(r);
  return r;
}

TEST_F(UsbSteps, ReceivedFramesAreCheckedWithEveryTextOfTheTransport) {
  const Bytes longFrame = deviceFrame(0x02, Bytes(1027, 0x5A));
  const ReceiveCase cases[] = {
      {"nothing", [] { return std::vector<HidReport>{}; }, "Устройство не отвечает"},
      {"header numbered 1", [] { return with(reportsOf(deviceFrame(0x03)), [](auto& r) { r[0][1] = 1; }); },
       "Некорректный заголовочный пакет"},
      {"length 4", [] { return reportsOf(deviceFrame(0x03), 4); }, "Некорректная длина данных (usb)"},
      {"length 2049", [] { return reportsOf(deviceFrame(0x03), 2049); }, "Некорректная длина данных (usb)"},
      {"second report numbered 2", [&] { return with(reportsOf(longFrame), [](auto& r) { r[1][1] = 2; }); },
       "Некорректный номер пакета"},
      {"reply cut short", [&] { auto r = reportsOf(longFrame); r.resize(3); return r; }, "Устройство не отвечает"},
      {"marker j", [] { return reportsOf(buildSerialFrame(kMarkerTool, 0x03, {})); }, "Не найден заголовок пакета"},
      {"N against the length", [] { return reportsOf(deviceFrame(0x03, {1, 2}), 8); },
       "Некорректная длина данных (boot)"},
      {"CRC", [] { return with(reportsOf(deviceFrame(0x03, {1, 2})), [](auto& r) { r[0][11] ^= 1; }); }, "Ошибка CRC"},
      {"refusal", [] { return reportsOf(deviceFrame(cmd::kRefused, {0x03})); }, "Команда не принята"},
      {"good", [&] { return reportsOf(longFrame); }, nullptr},
  };
  openDirect();
  for (const auto& c : cases) {
    hooks.errors.clear();
    hooks.finished = 0;
    state.workerRun.store(true);
    bus.wire.input.clear();
    if (!usb.isOpen()) {  // a failure closed it
      ASSERT_TRUE(usb.openDevice());
    }
    queue(c.reports());
    const bool ok = receiveUsbFrame(ctx, 100ms);
    if (c.text == nullptr) {
      EXPECT_TRUE(ok) << c.name;
      EXPECT_EQ(frames.count(), longFrame.size()) << c.name;
      EXPECT_TRUE(hooks.errors.empty()) << c.name;
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_EQ(hooks.errors, std::vector<std::string>{c.text}) << c.name;
      EXPECT_EQ(hooks.finished, 1) << c.name;
    }
  }
}

TEST_F(UsbSteps, ChallengesAreAnsweredUpToTheSixteenthAnswer) {
  const std::uint32_t key = *settings.identityKey(ConnectionType::Usb, 7);
  for (const int challenges : {15, 16}) {
    state.workerRun.store(true);
    hooks.errors.clear();
    bus.wire.input.clear();
    if (!usb.isOpen()) openDirect();
    bus.wire.written.clear();
    for (int i = 0; i < challenges; ++i) {
      const std::uint32_t value = 0x1000u + static_cast<std::uint32_t>(i);
      Bytes challenge(4);
      putU32(challenge.data(), value);
      queueFrame(cmd::kIdentity, challenge);
    }
    queueFrame(0x03);
    const bool ok = receiveUsbFrame(ctx, 100ms);
    if (challenges == 15) {
      EXPECT_TRUE(ok);
      ASSERT_EQ(bus.wire.written.size(), 15u);
      // Each answer is one report: 48 6A 05 00 0A <answer>.
      EXPECT_EQ(bus.wire.written[0][2], 11);
      EXPECT_EQ(bus.wire.written[0][8], 0x0A);
      EXPECT_EQ(getU32(bus.wire.written[3].data() + 9), IdentityAnswer(0x1003u, key));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(hooks.errors, std::vector<std::string>{"Не совпадает ID, подключение невозможно"});
    }
  }
}

TEST_F(UsbSteps, EraseEndsWhenTheDeviceReportsItsLastBlock) {
  openDirect();
  for (std::uint8_t e = 0; e < 3; ++e) queueFrame(cmd::kErase, {e, 3});
  queueFrame(cmd::kErase, {3, 3});  // never asked for
  state.commandMask.store(mask::kErase);
  EXPECT_TRUE(usbErase(ctx));
  EXPECT_EQ(bus.wire.written.size(), 3u);
  EXPECT_EQ(bus.wire.written[2][9], 2);  // block index
  EXPECT_EQ(hooks.posted.back(), ui::kReady);
  EXPECT_FALSE(state.progressVisible.load());
}

TEST_F(UsbSteps, ProgramSendsOnlyUsedSectorsWithTheirOffsets) {
  openDirect();
  loadImage(512, {});
  state.commandMask.store(mask::kProgram);
  EXPECT_TRUE(usbProgram(ctx, 512));
  EXPECT_TRUE(bus.wire.written.empty());  // an empty map programs nothing

  loadImage(512, {64, 511});
  queueFrame(cmd::kProgram);
  queueFrame(cmd::kProgram);
  EXPECT_TRUE(usbProgram(ctx, 512));
  ASSERT_EQ(bus.wire.written.size(), 34u);  // two frames of 1034 bytes, 17 reports each
  const HidReport& last = bus.wire.written[17];
  EXPECT_EQ(last[8], cmd::kProgram);
  EXPECT_EQ(last[9], 0x00);
  EXPECT_EQ(last[10], 0xFC);
  EXPECT_EQ(last[11], 0x07);
}

// A program left on the mask after its first sector returns true, as its callers expect, and the
// runner is told it stopped.
TEST_F(UsbSteps, ProgramLeftOnTheMaskIsStoppedForTheRunner) {
  for (const std::uint16_t stop : {std::uint16_t{0}, kRestartMask}) {
    SCOPED_TRACE(stop);
    openDirect();
    loadImage(512, {64, 65});
    bus.wire.written.clear();
    queueFrame(cmd::kProgram);
    queueFrame(cmd::kProgram);
    state.commandMask.store(stop);
    StepResult ending;
    ctx.ending = &ending;
    EXPECT_TRUE(usbProgram(ctx, 512));
    const StepResult result = stepResult(ctx, true);
    ctx.ending = nullptr;
    EXPECT_EQ(bus.wire.written.size(), 17u);  // the first sector's frame only
    EXPECT_EQ(result.end, StepEnd::Stopped);
    EXPECT_FALSE(result.finishes);
    EXPECT_TRUE(hooks.errors.empty());
    bus.wire.input.clear();
  }
}

TEST_F(UsbSteps, VerifyDifferenceNamesTheFlashAddressAndLeavesOnlyTheRunInAnAutomaticPass) {
  openDirect();
  loadImage(512, {64, 65});
  Bytes good(3 + 1024), bad(3 + 1024);
  putU24(good.data(), 64 * 1024);
  std::copy(state.image->data() + 64 * 1024, state.image->data() + 65 * 1024, good.begin() + 3);
  putU24(bad.data(), 65 * 1024);
  std::copy(state.image->data() + 65 * 1024, state.image->data() + 66 * 1024, bad.begin() + 3);
  bad[3 + 0x1F] ^= 0xFF;
  queueFrame(cmd::kVerify, good);
  queueFrame(cmd::kVerify, bad);
  state.commandMask.store(mask::kAuto);
  EXPECT_FALSE(usbVerify(ctx, 512));
  EXPECT_EQ(hooks.errors, std::vector<std::string>{"данные по адресу 0x0801041F отличаются от исходных"});
  EXPECT_EQ(state.commandMask.load(), mask::kRun);
  EXPECT_EQ(hooks.finished, 0);
}

// A failed transfer of the verify and of the metrology readout posts the layout of a connected
// device before the session finishes, so that the idle layout of the end is the last one.
TEST_F(UsbSteps, TransferFailuresOfVerifyAndReadoutPostTheReadyLayoutBeforeTheEnd) {
  for (const bool readout : {false, true}) {
    hooks.posted.clear();
    hooks.finished = 0;
    state.workerRun.store(true);
    state.sessionActive.store(true);
    openDirect();
    loadImage(512, {64});
    state.commandMask.store(readout ? mask::kMetrology : mask::kVerify);
    // Nothing answers: "Устройство не отвечает".
    std::uint8_t block[1024];
    EXPECT_FALSE(readout ? usbReadMetrologyBlock(ctx, 0, block) : usbVerify(ctx, 512));
    EXPECT_EQ(hooks.finished, 1) << readout;
    ASSERT_GE(hooks.posted.size(), 2u) << readout;
    EXPECT_EQ(hooks.posted[hooks.posted.size() - 2], ui::kReady) << readout;
    EXPECT_EQ(hooks.posted.back(), ui::kIdle) << readout;
    EXPECT_EQ(state.commandMask.load(), 0) << readout;
  }
}

// The same failure inside a procedure step is kept with the wish for the connected layout, and
// the runner's conclusion posts it between the report and the end.
TEST_F(UsbSteps, AKeptVerifyFailureAsksTheRunnerForTheReadyLayoutBeforeTheEnd) {
  state.workerRun.store(true);
  state.sessionActive.store(true);
  openDirect();
  loadImage(512, {64});
  state.commandMask.store(mask::kVerify);
  StepResult ending;
  ctx.ending = &ending;
  const std::size_t postedBefore = hooks.posted.size();
  EXPECT_FALSE(usbVerify(ctx, 512));
  EXPECT_TRUE(hooks.errors.empty());
  EXPECT_EQ(hooks.finished, 0);
  EXPECT_EQ(state.commandMask.load(), mask::kVerify);
  const StepResult result = stepResult(ctx, false);
  ctx.ending = nullptr;
  EXPECT_EQ(result.end, StepEnd::Failed);
  EXPECT_EQ(result.text, "Устройство не отвечает");
  EXPECT_TRUE(result.finishes);
  EXPECT_TRUE(result.readyFirst);
  concludeStep(ctx, result);
  EXPECT_EQ(hooks.errors, std::vector<std::string>{"Устройство не отвечает"});
  EXPECT_EQ(hooks.finished, 1);
  ASSERT_GE(hooks.posted.size(), postedBefore + 2);
  EXPECT_EQ(hooks.posted[hooks.posted.size() - 2], ui::kReady);
  EXPECT_EQ(hooks.posted.back(), ui::kIdle);
  EXPECT_EQ(state.commandMask.load(), 0);
}

// A metrology reply must carry code, offset, 1024 data bytes and the CRC: 1034 bytes. A shorter
// one ends the readout with a text; its CRC bytes are never taken for data.
TEST_F(UsbSteps, MetrologyReplyShorterThanABlockEndsTheReadoutWithItsText) {
  const std::pair<std::size_t, const char*> cases[] = {
      {1034, nullptr},
      {1033, "Некорректный ответ на команду ReadMeterData.\r\n (Код функции: 0x04; Длина команды: 1027)"},
      {1032, "Некорректный ответ на команду ReadMeterData.\r\n (Код функции: 0x04; Длина команды: 1026)"},
      {12, "Некорректный ответ на команду ReadMeterData.\r\n (Код функции: 0x04; Длина команды: 6)"},
  };
  for (const auto& [length, text] : cases) {
    hooks.errors.clear();
    hooks.finished = 0;
    state.workerRun.store(true);
    state.sessionActive.store(true);
    openDirect();
    Bytes payload(length - 7);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i + 1);
    queueFrame(kUsbMetrologyRead, payload);
    std::uint8_t block[1024] = {};
    const bool ok = usbReadMetrologyBlock(ctx, 0, block);
    if (text == nullptr) {
      EXPECT_TRUE(ok) << length;
      EXPECT_EQ(block[1023], static_cast<std::uint8_t>(1027)) << length;
      EXPECT_TRUE(hooks.errors.empty()) << length;
    } else {
      EXPECT_FALSE(ok) << length;
      EXPECT_EQ(hooks.errors, std::vector<std::string>{text}) << length;
      EXPECT_EQ(hooks.finished, 1) << length;
      EXPECT_EQ(block[1023], 0) << length;
    }
  }
}

}  // namespace
}  // namespace zq
