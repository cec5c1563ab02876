// The serial frame receiver and sender against a scripted device.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protocol/serial_steps.h"
#include "tests/protocol/serial_fakes.h"

namespace zq {
namespace {

using fakes::answerFrame;
using fakes::Bytes;
using fakes::challengeFrame;
using fakes::deviceFrame;
using fakes::toolFrame;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(to));
}

class SerialReceive : public fakes::SerialSession {
 protected:
  Bytes rxFrame() const {
    const std::size_t n = getU16(frames.rx.data() + 2);
    return Bytes(frames.rx.begin(), frames.rx.begin() + static_cast<std::ptrdiff_t>(n + 6));
  }
  std::uint32_t key() const { return *settings.identityKey(ConnectionType::Serial, ctx.device()); }
  // The step's pending command, sent once as a step would.
  void sendCommand(std::uint8_t command) {
    frames.tx[0] = kMarker;
    frames.tx[1] = kMarkerTool;
    frames.tx[4] = command;
    frames.txLength = 5;
    sendSerialFrame(ctx);
  }
};

struct ReceiveCase {
  const char* name;
  std::function<void(fakes::ScriptedBackend&)> script;
  bool ok;
  const char* error;  // lastError on failure
};

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

Bytes payloadOf(std::size_t n) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 31 + 3);
  return p;
}

const ReceiveCase kReceiveCases[] = {
    {"nothing", [](auto&) {}, false, "Устройство не отвечает"},
    {"noise then silence",
     [](auto& d) {
       d.pushThenGap({0x01, 0x48, 0x6A, 0x00});
     },
     false, "Не найден заголовок пакета"},
    {"stray 0x65 in noise ends the hunt",
     [](auto& d) {
       d.push(concat({{0x11, 0x65}, deviceFrame(0x08)}));
     },
     false, "Некорректная длина пакета"},  // the frame's own 48 65 are read as N = 0x6548
    {"byte before 0x65 not examined",
     [](auto& d) {
       d.push(concat({{0x00, 0x65}, slice(deviceFrame(0x08), 2, 7)}));
     },
     true, ""},
    {"time-out in the length field",
     [](auto& d) {
       d.pushThenGap({0x48, 0x65, 0x05});
     },
     false, "Передача прервана"},
    {"longest frame N = 2042", [](auto& d) { d.push(deviceFrame(0x02, payloadOf(2041))); }, true,
     ""},
    {"N = 2043",
     [](auto& d) {
       d.push({0x48, 0x65, 0xFB, 0x07, 0x02, 0x00});
     },
     false, "Некорректная длина пакета"},
    {"body in two parts",
     [](auto& d) {
       const Bytes f = deviceFrame(0x02, payloadOf(40));
       d.pushThenGap(slice(f, 0, 20));
       d.push(slice(f, 20, f.size()));
     },
     true, ""},
    {"body in three parts",
     [](auto& d) {
       const Bytes f = deviceFrame(0x02, payloadOf(40));
       d.pushThenGap(slice(f, 0, 10));
       d.pushThenGap(slice(f, 10, 20));
       d.push(slice(f, 20, f.size()));
     },
     true, ""},
    {"body in four parts",
     [](auto& d) {
       const Bytes f = deviceFrame(0x02, payloadOf(40));
       d.pushThenGap(slice(f, 0, 10));
       d.pushThenGap(slice(f, 10, 20));
       d.pushThenGap(slice(f, 20, 30));
       d.push(slice(f, 30, f.size()));
     },
     false, "Некорректная длина пакета"},
    {"CRC error",
     [](auto& d) {
       Bytes f = deviceFrame(0x09, {1, 2, 3, 4});
       f[6] ^= 0x10;
       d.push(f);
     },
     false, "ошибка CRC"},
};

class ReceiveTable : public SerialReceive, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(ReceiveTable, ResultAndText) {
  const ReceiveCase& c = GetParam();
  c.script(device);
  EXPECT_EQ(receiveSerialFrame(ctx), c.ok);
  if (!c.ok) {
    EXPECT_EQ(state.lastError(), c.error);
  }
  EXPECT_TRUE(hooks.errors.empty());
  EXPECT_EQ(hooks.finished, 0);
}

INSTANTIATE_TEST_SUITE_P(Serial, ReceiveTable, ::testing::ValuesIn(kReceiveCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

TEST_F(SerialReceive, LongestFrameFillsTheBuffer) {
  const Bytes f = deviceFrame(0x02, payloadOf(2041));
  ASSERT_EQ(f.size(), 2048u);
  device.push(f);
  ASSERT_TRUE(receiveSerialFrame(ctx));
  EXPECT_EQ(rxFrame(), f);
  EXPECT_EQ(frames.rxTotal, 2048u);
}

TEST_F(SerialReceive, HuntExaminesAtMost2048Bytes) {
  // 2048 bytes without 0x65, then a valid frame: its first byte is read and refused.
  const Bytes frame = deviceFrame(0x08);
  device.push(Bytes(2048, 0x48));
  device.push(frame);
  EXPECT_FALSE(receiveSerialFrame(ctx));
  EXPECT_EQ(state.lastError(), "Не найден заголовок пакета");
  EXPECT_EQ(device.pending(), frame.size() - 1);

  // 2046 bytes of noise and the frame's 0x48 leave its 0x65 as the 2048th byte.
  device.push(Bytes(2046, 0x00));
  device.push(frame);
  EXPECT_TRUE(receiveSerialFrame(ctx));
  EXPECT_EQ(rxFrame(), frame);
}

TEST_F(SerialReceive, SendCompletesLengthAndCrc) {
  frames.answerSent = true;
  sendCommand(cmd::kReadSerial);
  ASSERT_EQ(device.writes().size(), 1u);
  EXPECT_EQ(device.writes()[0], (Bytes{0x48, 0x6A, 0x01, 0x00, 0x09, 0xD1, 0x0C}));
  EXPECT_FALSE(frames.answerSent);
}

TEST_F(SerialReceive, ChallengeIsAnsweredThenTheReplyTaken) {
  sendCommand(cmd::kReadSerial);
  const Bytes pending(frames.tx.begin(), frames.tx.begin() + 7);
  const Bytes reply = deviceFrame(cmd::kReadSerial, {0x78, 0x56, 0x34, 0x12});
  device.push(challengeFrame(0xCAFEBABE));
  device.push(reply);

  ASSERT_TRUE(receiveSerialFrame(ctx));
  EXPECT_EQ(rxFrame(), reply);
  ASSERT_EQ(device.writes().size(), 2u);
  EXPECT_EQ(device.writes()[1], answerFrame(IdentityAnswer(0xCAFEBABE, key())));
  EXPECT_TRUE(frames.answerSent);
  // The pending command survives the exchange whole.
  EXPECT_EQ(Bytes(frames.tx.begin(), frames.tx.begin() + 7), pending);
}

TEST_F(SerialReceive, KeyFollowsTheSelectedEntryAndLink) {
  struct Case {
    ConnectionType type;
    int device;
    int usbKind;
    std::uint32_t key;
  };
  const Case cases[] = {
      {ConnectionType::Serial, 16, -1, *settings.serialKeys[16]},
      {ConnectionType::Ethernet, 3, -1, *settings.ethernetKeys[3]},
      {ConnectionType::Usb, 0, 9, *settings.usbKeys[9]},
  };
  for (const Case& c : cases) {
    state.connectionType.store(static_cast<int>(c.type));
    state.currentDevice.store(c.device);
    link.usbKind = c.usbKind;
    device.log.clear();
    device.push(challengeFrame(0x01020304));
    device.push(deviceFrame(0x08));
    ASSERT_TRUE(receiveSerialFrame(ctx));
    EXPECT_EQ(device.writes().at(0), answerFrame(IdentityAnswer(0x01020304, c.key)));
  }
  EXPECT_TRUE(hooks.errors.empty());
}

TEST_F(SerialReceive, MissingKeyIsReportedAndAnsweredWithZero) {
  settings.serialKeys[4].reset();
  state.currentDevice.store(4);
  device.push(challengeFrame(0x11223344));
  device.push(deviceFrame(0x08));
  EXPECT_TRUE(receiveSerialFrame(ctx));
  EXPECT_EQ(hooks.errors, std::vector<std::string>{"Не задан Key"});
  EXPECT_EQ(device.writes().at(0), answerFrame(IdentityAnswer(0x11223344, 0)));
  EXPECT_EQ(hooks.finished, 0);
}

TEST_F(SerialReceive, RefusalAfterAnAnswerRepeatsTheAnswer) {
  sendCommand(cmd::kRun);
  device.push(challengeFrame(7));
  device.push(deviceFrame(cmd::kRefused));
  device.push(deviceFrame(cmd::kRun));
  ASSERT_TRUE(receiveSerialFrame(ctx));
  const Bytes answer = answerFrame(IdentityAnswer(7, key()));
  EXPECT_EQ(device.writes(), (std::vector<Bytes>{toolFrame(cmd::kRun), answer, answer}));
}

TEST_F(SerialReceive, RefusalsResendTheCommandAndTheFourthEndsTheCall) {
  sendCommand(cmd::kRun);
  for (int i = 0; i < 3; ++i) device.push(deviceFrame(cmd::kRefused));
  device.push(deviceFrame(cmd::kRun));
  ASSERT_TRUE(receiveSerialFrame(ctx));
  EXPECT_EQ(device.writes(), std::vector<Bytes>(4, toolFrame(cmd::kRun)));

  device.log.clear();
  for (int i = 0; i < 4; ++i) device.push(deviceFrame(cmd::kRefused));
  device.push(deviceFrame(cmd::kRun));
  EXPECT_FALSE(receiveSerialFrame(ctx));
  EXPECT_EQ(state.lastError(), "Команда не принята");
  // Every refusal, the fourth too, is answered by a resend; the reply stays for the next call.
  EXPECT_EQ(device.writes(), std::vector<Bytes>(4, toolFrame(cmd::kRun)));
  EXPECT_TRUE(receiveSerialFrame(ctx));
  EXPECT_EQ(hooks.finished, 0);
}

TEST_F(SerialReceive, ChallengesAndRefusalsShareOneCounter) {
  sendCommand(cmd::kRun);
  for (int i = 0; i < 3; ++i) device.push(challengeFrame(100 + i));
  device.push(deviceFrame(cmd::kRefused));
  device.push(deviceFrame(cmd::kRun));
  EXPECT_FALSE(receiveSerialFrame(ctx));
  EXPECT_EQ(state.lastError(), "Команда не принята");
  EXPECT_EQ(device.writes().size(), 1u + 3u + 1u);  // command, three answers, answer again
  EXPECT_EQ(hooks.finished, 0);
}

TEST_F(SerialReceive, RefusalWithNothingSentEndsWithoutText) {
  state.setLastError("earlier");
  frames.txLength = 0;
  device.push(deviceFrame(cmd::kRefused));
  EXPECT_FALSE(receiveSerialFrame(ctx));
  EXPECT_EQ(state.lastError(), "earlier");
  EXPECT_TRUE(device.writes().empty());
}

TEST_F(SerialReceive, FifteenChallengesAreAnsweredTheSixteenthEndsTheSession) {
  for (int i = 0; i < 15; ++i) device.push(challengeFrame(0x1000 + i));
  device.push(deviceFrame(0x08));
  EXPECT_TRUE(receiveSerialFrame(ctx));
  EXPECT_EQ(device.writes().size(), 15u);

  device.log.clear();
  for (int i = 0; i < 17; ++i) device.push(challengeFrame(0x2000 + i));
  EXPECT_FALSE(receiveSerialFrame(ctx));
  EXPECT_EQ(device.writes().size(), 16u);
  EXPECT_EQ(device.writes().back(), answerFrame(IdentityAnswer(0x2000 + 15, key())));
  EXPECT_EQ(hooks.errors,
            std::vector<std::string>{"Не совпадает ID, возможно неверно выбрано устройство"});
  EXPECT_EQ(hooks.finished, 1);
  EXPECT_FALSE(port.isOpen());
}

}  // namespace
}  // namespace zq
