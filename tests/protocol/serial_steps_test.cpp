// The serial bootloader steps against a scripted device: frames sent, replies used, texts,
// masks and the layout codes posted.
#include "protocol/serial_steps.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/protocol/serial_fakes.h"

namespace zq {
namespace {

using fakes::Bytes;
using fakes::deviceFrame;
using fakes::toolFrame;

Bytes u24(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16)};
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes progressReply(std::uint8_t done, std::uint8_t total) {
  return deviceFrame(cmd::kErase, {done, total});
}

class SerialSteps : public fakes::SerialSession {
 protected:
  // Answers every frame the tool sends with `reply(frame)`, if it gives one.
  void answerWith(std::function<Bytes(const Bytes&)> reply) {
    device.onWrite = [this, reply](const Bytes& written) {
      if (fakes::ScriptedBackend::isBurst(written)) return;
      Bytes r = reply(written);
      if (!r.empty()) device.push(r);
    };
  }
  bool posted(std::uint16_t code) const {
    return std::find(hooks.posted.begin(), hooks.posted.end(), code) != hooks.posted.end();
  }
  void expectStepEndedCleanly() {
    EXPECT_EQ(state.statusText(), "");
    EXPECT_EQ(state.progressPercent.load(), 0);
    EXPECT_FALSE(state.progressVisible.load());
  }
  void expectTransferFailure(const std::string& reason) {
    EXPECT_EQ(hooks.errors, std::vector<std::string>{"Ошибка передачи (" + reason + ")"});
    EXPECT_EQ(hooks.finished, 1);
  }
};

// --- serial number, configuration reset, run ---------------------------------------------

TEST_F(SerialSteps, ReadSerialNumber) {
  answerWith([](const Bytes&) { return deviceFrame(cmd::kReadSerial, {0x40, 0xE2, 0x01, 0x00}); });
  EXPECT_TRUE(serialReadSerialNumber(ctx));
  EXPECT_EQ(device.writes(), std::vector<Bytes>{(Bytes{0x48, 0x6A, 0x01, 0x00, 0x09, 0xD1, 0x0C})});
  EXPECT_EQ(state.deviceSerial.load(), 123456u);
  EXPECT_EQ(hooks.serialFieldHidden, 1);
}

TEST_F(SerialSteps, ReadSerialNumberWithoutReplyIsSilent) {
  state.deviceSerial.store(77);
  EXPECT_FALSE(serialReadSerialNumber(ctx));
  EXPECT_EQ(state.deviceSerial.load(), 77u);
  EXPECT_TRUE(hooks.errors.empty());
  EXPECT_EQ(hooks.finished, 0);
  EXPECT_EQ(device.reads, 10);  // ten receive calls, one time-out each
}

TEST_F(SerialSteps, WriteSerialNumber) {
  struct Case {
    std::uint8_t status;
    bool ok;
    std::vector<std::string> errors;
    std::vector<std::string> information;
  };
  const Case cases[] = {
      {0, true, {}, {"Серийный номер записан"}},
      {1, false, {"Не удалось записать серийный номер"}, {}},
  };
  for (const Case& c : cases) {
    hooks.errors.clear();
    hooks.information.clear();
    device.log.clear();
    state.deviceSerial.store(0x01020304);
    state.serialButtonAllowed.store(true);
    state.serialEditAllowed.store(true);
    answerWith([&](const Bytes&) { return deviceFrame(cmd::kWriteSerial, {c.status}); });
    EXPECT_EQ(serialWriteSerialNumber(ctx), c.ok);
    EXPECT_EQ(device.writes(), std::vector<Bytes>{toolFrame(cmd::kWriteSerial, {4, 3, 2, 1})});
    EXPECT_EQ(hooks.errors, c.errors);
    EXPECT_EQ(hooks.information, c.information);
    EXPECT_FALSE(state.serialButtonAllowed.load());
    EXPECT_FALSE(state.serialEditAllowed.load());
    EXPECT_EQ(hooks.finished, 0);
  }
  EXPECT_EQ(hooks.serialButtonHidden, 1);
  EXPECT_EQ(hooks.serialFieldDisabled, 1);
}

TEST_F(SerialSteps, CommandsWithoutReplyAreTransferFailures) {
  struct Case {
    const char* name;
    std::function<bool(SerialContext&)> step;
    int receiveCalls;
    Bytes frame;
  };
  const Case cases[] = {
      {"write serial", serialWriteSerialNumber, 10, toolFrame(cmd::kWriteSerial, {0, 0, 0, 0})},
      {"reset settings", serialResetSettings, 30, toolFrame(cmd::kResetSettings)},
      {"run", serialRun, 10, toolFrame(cmd::kRun)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.workerRun.store(true);
    port.open(115200, 100, state);
    device.log.clear();
    device.reads = 0;
    hooks.errors.clear();
    hooks.finished = 0;
    EXPECT_FALSE(c.step(ctx));
    EXPECT_EQ(device.writes(), std::vector<Bytes>{c.frame});
    EXPECT_EQ(device.reads, c.receiveCalls);
    expectTransferFailure("Устройство не отвечает");
  }
}

TEST_F(SerialSteps, ResetSettingsAndRun) {
  answerWith([](const Bytes& w) { return deviceFrame(w[4]); });
  state.commandMask.store(mask::kResetCfg);
  EXPECT_TRUE(serialResetSettings(ctx));
  EXPECT_EQ(hooks.information, std::vector<std::string>{"настройки сброшены"});
  EXPECT_EQ(hooks.resetCfgEnabled, 1);
  EXPECT_TRUE(posted(ui::kReady));
  EXPECT_TRUE(serialRun(ctx));
  EXPECT_EQ(device.writes(),
            (std::vector<Bytes>{toolFrame(cmd::kResetSettings), toolFrame(cmd::kRun)}));
  EXPECT_EQ(hooks.finished, 0);
}

// --- erase ------------------------------------------------------------------------------

TEST_F(SerialSteps, AutomaticEraseTellsTheUsedSectors) {
  struct Case {
    std::vector<std::size_t> used;
    Bytes payload;
  };
  std::vector<std::size_t> kardo;
  for (std::size_t s = 8; s <= 251; ++s) kardo.push_back(s);
  const Case cases[] = {
      {kardo, {0xFC, 0x00}},
      {{}, {0x00, 0x00}},
      {{0, 511}, {0x00, 0x02}},
      {{3, 600}, {0x04, 0x00}},  // only sectors 0..511 count
  };
  state.commandMask.store(mask::kAuto);
  for (const Case& c : cases) {
    sectors.clearAll();
    for (auto s : c.used) sectors.mark(s);
    device.log.clear();
    device.push(progressReply(1, 1));
    ASSERT_TRUE(serialEraseAutomatic(ctx, 244));
    EXPECT_EQ(device.writes(), std::vector<Bytes>{toolFrame(cmd::kErase, c.payload)});
  }
}

TEST_F(SerialSteps, EraseRepliesEndTheStep) {
  struct Case {
    const char* name;
    std::uint16_t mask;
    int n;
    std::vector<Bytes> replies;
    bool ok;
    std::size_t unread;  // replies left for later
    bool postsReady;
  };
  const Bytes plain = deviceFrame(cmd::kErase);
  const Case cases[] = {
      {"n plain replies", mask::kErase, 3, {plain, plain, plain}, true, 0, true},
      {"done equals total ends early",
       mask::kErase,
       244,
       {progressReply(2, 5), progressReply(5, 5), plain},
       true,
       1,
       true},
      {"total 0 is no progress",
       mask::kErase,
       2,
       {progressReply(0, 0), progressReply(3, 0)},
       true,
       0,
       true},
      {"manual pass of another step", 0, 1, {plain}, true, 0, true},
      {"automatic pass posts nothing", mask::kAuto, 1, {plain}, true, 0, false},
      {"too few replies", mask::kErase, 3, {plain, plain}, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.workerRun.store(true);
    port.open(115200, 100, state);
    state.commandMask.store(c.mask);
    hooks.posted.clear();
    hooks.errors.clear();
    hooks.finished = 0;
    device.log.clear();
    device.dropPending();
    for (const auto& r : c.replies) device.push(r);
    EXPECT_EQ(serialErasePlain(ctx, c.n), c.ok);
    EXPECT_EQ(device.writes().front(), toolFrame(cmd::kErase));
    EXPECT_EQ(device.pending(), c.unread * plain.size());
    EXPECT_EQ(posted(ui::kReady), c.postsReady);
    if (c.ok) {
      expectStepEndedCleanly();
      EXPECT_TRUE(hooks.errors.empty());
    } else {
      expectTransferFailure("Устройство не отвечает");
    }
  }
}

TEST_F(SerialSteps, EraseProgressFollowsTheReplies) {
  // Progress as seen when the receiver starts on the next reply.
  std::vector<std::uint16_t> seen;
  device.onRead = [&] {
    if (seen.empty() || seen.back() != state.progressPercent.load())
      seen.push_back(state.progressPercent.load());
  };
  state.commandMask.store(mask::kErase);
  const Bytes plain = deviceFrame(cmd::kErase);
  for (const auto& r : {plain, progressReply(3, 4), progressReply(9, 0), plain, plain})
    device.push(r);
  EXPECT_TRUE(serialErasePlain(ctx, 5));
  // i+1 of n for plain replies; done/total for a progress reply; a total of 0 counts as plain.
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{0, 20, 75, 60, 80}));
  EXPECT_TRUE(state.progressPercent.load() == 0 && !state.progressVisible.load());
}

TEST_F(SerialSteps, SectorEraseOfTibor2) {
  struct Case {
    std::uint16_t mask;
    std::vector<std::size_t> used;
    std::vector<int> sent;
  };
  std::vector<int> all;
  for (int s = 7; s <= 28; ++s) all.push_back(s);
  const Case cases[] = {
      {mask::kErase, {}, all},
      {mask::kAuto, {7, 12, 28, 29, 3}, {7, 12, 28}},
      {mask::kAuto, {}, {}},
  };
  answerWith([](const Bytes&) { return deviceFrame(cmd::kErase); });
  for (const Case& c : cases) {
    state.commandMask.store(c.mask);
    sectors.clearAll();
    for (auto s : c.used) sectors.mark(s);
    device.log.clear();
    frames.tx[6] = 0xA5;  // left from an earlier frame
    ASSERT_TRUE(serialEraseSectors(ctx));
    const auto writes = device.writes();
    ASSERT_EQ(writes.size(), c.sent.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(writes[i].size(), 9u);
      EXPECT_EQ(Bytes(writes[i].begin(), writes[i].begin() + 6),
                (Bytes{0x48, 0x6A, 0x03, 0x00, 0x21, static_cast<std::uint8_t>(c.sent[i])}));
      EXPECT_EQ(writes[i][6], 0xA5);  // byte 6 goes out as the buffer holds it
    }
    expectStepEndedCleanly();
  }
}

TEST_F(SerialSteps, PageEraseOfTibor3) {
  answerWith([](const Bytes&) { return deviceFrame(cmd::kErase); });
  state.commandMask.store(mask::kAuto);
  for (std::size_t s : {3u, 4u, 5u, 9u, 255u, 256u}) sectors.mark(s);
  ASSERT_TRUE(serialErasePages(ctx));
  // Sector 3 lies in page 1 and sector 256 in page 128, outside the pages 2..127.
  const std::vector<Bytes> expected = {toolFrame(cmd::kErase, {2}), toolFrame(cmd::kErase, {4}),
                                       toolFrame(cmd::kErase, {127})};
  EXPECT_EQ(device.writes(), expected);

  device.log.clear();
  state.commandMask.store(mask::kErase);
  EXPECT_TRUE(serialErasePages(ctx));
  EXPECT_EQ(device.writes().size(), 126u);
  EXPECT_TRUE(posted(ui::kReady));

  // A reset request leaves the loop after the current page.
  device.log.clear();
  answerWith([this](const Bytes&) {
    state.commandMask.store(16);
    return deviceFrame(cmd::kErase);
  });
  EXPECT_TRUE(serialErasePages(ctx));
  EXPECT_EQ(device.writes(), std::vector<Bytes>{toolFrame(cmd::kErase, {2})});
}

// --- program ----------------------------------------------------------------------------

TEST_F(SerialSteps, ProgramSendsUsedSectorsFromTheFirstOn) {
  loadImage(256, {8, 9, 11, 252});
  state.commandMask.store(mask::kProgram);
  std::vector<std::string> statusAtSend;
  answerWith([&](const Bytes&) {
    statusAtSend.push_back(state.statusText());
    return deviceFrame(cmd::kProgram);
  });
  ASSERT_TRUE(serialProgram(ctx, 8, 252));
  const std::vector<Bytes> expected = {
      toolFrame(cmd::kProgram, cat(u24(0), imageBlock(8))),
      toolFrame(cmd::kProgram, cat(u24(1024), imageBlock(9))),
      toolFrame(cmd::kProgram, cat(u24(3072), imageBlock(11))),
  };
  EXPECT_EQ(device.writes(), expected);  // sector 252 is past the end
  EXPECT_EQ(statusAtSend,
            (std::vector<std::string>{"Programming...", "Programming...1/3", "Programming...2/3"}));
  EXPECT_TRUE(posted(ui::kReady));
  expectStepEndedCleanly();
  EXPECT_TRUE(hooks.errors.empty());
}

TEST_F(SerialSteps, ProgramRefusesDataInProtectedSectors) {
  loadImage(256, {5, 3, 8});
  state.commandMask.store(mask::kProgram);
  EXPECT_FALSE(serialProgram(ctx, 8, 252));
  EXPECT_EQ(hooks.errors,
            std::vector<std::string>{"попытка записи в защищенный сектор памяти 0x0003"});
  EXPECT_EQ(state.lastError(), "попытка записи в защищенный сектор памяти 0x0003");
  EXPECT_TRUE(device.writes().empty());
  EXPECT_TRUE(posted(ui::kReady));
  EXPECT_EQ(hooks.finished, 0);

  loadImage(256, {5, 8});
  hooks.errors.clear();
  EXPECT_FALSE(serialProgram(ctx, 8, 252));
  EXPECT_EQ(hooks.errors,
            std::vector<std::string>{"попытка записи в защищенный сектор памяти 0x0005"});
}

TEST_F(SerialSteps, ProgramReplyWithAnotherCodeEndsTheSession) {
  loadImage(256, {8, 9});
  state.commandMask.store(mask::kAuto);
  answerWith([](const Bytes& w) {
    return deviceFrame(getU24(w.data() + 5) == 0 ? cmd::kProgram : std::uint8_t{0x1E});
  });
  EXPECT_FALSE(serialProgram(ctx, 8, 252));
  EXPECT_EQ(hooks.errors, std::vector<std::string>{
                              "Ошибка записи в память.\r\nКод функции: 30.\r\nАдрес: 0x00002800."});
  EXPECT_EQ(hooks.finished, 1);
  EXPECT_EQ(device.writes().size(), 2u);
}

TEST_F(SerialSteps, ProgramWithoutReplyIsATransferFailure) {
  loadImage(256, {8, 9});
  EXPECT_FALSE(serialProgram(ctx, 8, 252));
  expectTransferFailure("Устройство не отвечает");
  EXPECT_EQ(device.writes().size(), 1u);
}

TEST_F(SerialSteps, ProgramStopsOnCancelAndReset) {
  for (std::uint16_t stop : {std::uint16_t{0}, std::uint16_t{16}}) {
    loadImage(256, {8, 9, 10});
    device.log.clear();
    hooks.posted.clear();
    state.commandMask.store(mask::kProgram);
    answerWith([&](const Bytes&) {
      state.commandMask.store(stop);
      return deviceFrame(cmd::kProgram);
    });
    EXPECT_FALSE(serialProgram(ctx, 8, 252));
    EXPECT_EQ(device.writes().size(), 1u);
    EXPECT_EQ(posted(ui::kReady), stop == 0);
    expectStepEndedCleanly();
  }
}

// What the runner is told of a program step, as it runs it (its fatal failure kept): done, left
// on a cancel or a restart request, failed with what the step has shown already, or failed with
// the text the runner is to report and the end of the session.
TEST_F(SerialSteps, TheResultSaysHowTheStepEnded) {
  struct Case {
    const char* name;
    std::uint16_t maskAfterFirstReply;  // kProgram: unchanged
    bool reply;
    const char* firmware;  // nullptr: the loaded image
    StepEnd end;
    bool finishes;
    bool text;
  };
  const Case cases[] = {
      {"done", mask::kProgram, true, nullptr, StepEnd::Done, false, false},
      {"cancel", 0, true, nullptr, StepEnd::Stopped, false, false},
      {"restart request", kRestartMask, true, nullptr, StepEnd::Stopped, false, false},
      {"file that cannot be loaded", mask::kProgram, true, "/nonexistent/zq/firmware.mhx", StepEnd::Failed,
       false, false},
      {"no reply", mask::kProgram, false, nullptr, StepEnd::Failed, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.workerRun.store(true);
    hooks.errors.clear();
    if (c.firmware != nullptr) {
      link.firmwarePath = c.firmware;
      state.image.reset();
    } else {
      loadImage(256, {8, 9, 10});
    }
    state.commandMask.store(mask::kProgram);
    answerWith([&](const Bytes&) {
      if (!c.reply) return Bytes{};
      state.commandMask.store(c.maskAfterFirstReply);
      return deviceFrame(cmd::kProgram);
    });
    StepResult ending;
    ctx.ending = &ending;
    const StepResult result = stepResult(ctx, serialProgram(ctx, 8, 252));
    ctx.ending = nullptr;
    EXPECT_EQ(result.end, c.end);
    EXPECT_EQ(result.finishes, c.finishes);
    EXPECT_EQ(!result.text.empty(), c.text);
    EXPECT_EQ(hooks.errors.size(), c.firmware != nullptr ? 1u : 0u);  // only what the step shows itself
  }
}

TEST_F(SerialSteps, ImageThatCannotBeLoadedEndsTheStep) {
  link.firmwarePath = "/nonexistent/zq/firmware.mhx";
  using Step = bool (*)(SerialContext&, int, int);
  const std::pair<Step, std::uint16_t> steps[] = {{serialProgram, mask::kProgram},
                                                  {serialVerify, mask::kVerify}};
  for (auto [step, bit] : steps) {
    hooks.errors.clear();
    hooks.posted.clear();
    state.commandMask.store(bit);
    EXPECT_FALSE(step(ctx, 8, 252));
    ASSERT_EQ(hooks.errors.size(), 1u);
    EXPECT_FALSE(hooks.errors[0].empty());
    EXPECT_EQ(hooks.errors[0], state.lastError());
    EXPECT_TRUE(posted(ui::kReady));
  }
  EXPECT_TRUE(device.writes().empty());
  EXPECT_EQ(hooks.finished, 0);
}

// --- verify -----------------------------------------------------------------------------

// Replies to verify requests with the image block at the requested offset, with one byte
// changed where asked.
class VerifySteps : public SerialSteps {
 protected:
  void deviceHoldsImage(std::size_t first, std::size_t badSector = 0, std::size_t badByte = 0) {
    answerWith([=, this](const Bytes& w) {
      const std::uint32_t offset = getU24(w.data() + 5);
      const std::size_t sector = first + offset / 1024;
      Bytes block = imageBlock(sector);
      if (badSector != 0 && sector == badSector) block[badByte] ^= 0x01;
      return deviceFrame(cmd::kVerify, cat(u24(offset), block));
    });
  }
};

TEST_F(VerifySteps, MatchingDeviceVerifies) {
  loadImage(256, {8, 10});
  hooks.console = true;
  state.commandMask.store(mask::kVerify);
  deviceHoldsImage(8);
  ASSERT_TRUE(serialVerify(ctx, 8, 252));
  EXPECT_EQ(device.writes(), (std::vector<Bytes>{toolFrame(cmd::kVerify, u24(0)),
                                                 toolFrame(cmd::kVerify, u24(2048))}));
  EXPECT_EQ(hooks.printed, "Verify...1/2\nVerify...2/2\n\r\n");
  EXPECT_TRUE(posted(ui::kReady));
  expectStepEndedCleanly();
}

TEST_F(VerifySteps, DifferenceIsReportedWithItsAddress) {
  struct Case {
    int device;
    std::uint16_t mask;
    const char* text;
    std::uint16_t maskAfter;
    bool postsReady;
  };
  const Case cases[] = {
      {0, mask::kVerify, "данные по адресу 0x00002405 отличаются от исходных", 0, true},
      {0, mask::kAuto, "данные по адресу 0x00002405 отличаются от исходных", 16, false},
      {17, mask::kVerify, "данные по адресу 0x08002405 отличаются от исходных", 0, true},
      {18, mask::kAuto, "данные по адресу 0x08002405 отличаются от исходных", 16, false},
      {29, mask::kVerify, "данные по адресу 0x08002405 отличаются от исходных", 0, true},
      {16, mask::kVerify, "данные по адресу 0x00002405 отличаются от исходных", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    loadImage(256, {8, 9, 10});
    state.currentDevice.store(c.device);
    state.commandMask.store(c.mask);
    hooks.errors.clear();
    hooks.posted.clear();
    device.log.clear();
    deviceHoldsImage(8, 9, 5);
    EXPECT_FALSE(serialVerify(ctx, 8, 252));
    EXPECT_EQ(hooks.errors, std::vector<std::string>{c.text});
    EXPECT_EQ(state.lastError(), c.text);
    EXPECT_EQ(state.commandMask.load(), c.maskAfter);
    EXPECT_EQ(posted(ui::kReady), c.postsReady);
    EXPECT_EQ(device.writes().size(), 2u);  // stops at the first difference
    EXPECT_EQ(hooks.finished, 0);
    expectStepEndedCleanly();
  }
}

TEST_F(VerifySteps, ShortReplyIsNoMatch) {
  // A reply too short to carry the block must not pass on what the previous reply left in the
  // buffer. Sectors 8 and 9 hold the same bytes, and the short reply's CRC lands on the bytes
  // it should have carried next, so only the length tells the difference.
  loadImage(64, {8, 9});
  auto* img = state.image->data();
  std::copy(img + 8 * 1024, img + 9 * 1024, img + 9 * 1024);
  const Bytes shortReply =
      deviceFrame(cmd::kVerify, cat(u24(1024), Bytes(img + 9 * 1024, img + 9 * 1024 + 100)));
  ASSERT_EQ(shortReply.size(), 110u);
  for (std::size_t s : {8u, 9u}) {
    img[s * 1024 + 100] = shortReply[108];
    img[s * 1024 + 101] = shortReply[109];
  }
  state.commandMask.store(mask::kVerify);
  answerWith([&](const Bytes& w) {
    if (getU24(w.data() + 5) == 0) return deviceFrame(cmd::kVerify, cat(u24(0), imageBlock(8)));
    return shortReply;
  });
  EXPECT_FALSE(serialVerify(ctx, 8, 60));
  EXPECT_EQ(hooks.errors,
            std::vector<std::string>{"данные по адресу 0x00002464 отличаются от исходных"});
}

TEST_F(VerifySteps, ThreeSendsWithoutReply) {
  loadImage(256, {8});
  EXPECT_FALSE(serialVerify(ctx, 8, 252));
  EXPECT_EQ(device.writes(), std::vector<Bytes>(3, toolFrame(cmd::kVerify, u24(0))));
  EXPECT_EQ(device.reads, 9);
  EXPECT_EQ(hooks.errors,
            std::vector<std::string>{"Ошибка передачи (Устройство не отвечает ,3 pass)"});
  EXPECT_EQ(hooks.finished, 1);
}

TEST_F(VerifySteps, SecondSendIsTheWholeRequestAfterAnIdentityExchange) {
  loadImage(256, {8});
  state.commandMask.store(mask::kVerify);
  int sends = 0;
  device.onWrite = [&](const Bytes& w) {
    if (w[4] != cmd::kVerify) return;  // identity answers
    if (++sends == 1) {
      device.push(fakes::challengeFrame(0x55AA55AA));  // then silence: the reply is lost
      return;
    }
    device.push(deviceFrame(cmd::kVerify, cat(u24(0), imageBlock(8))));
  };
  EXPECT_TRUE(serialVerify(ctx, 8, 252));
  const auto frames = device.writes();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], toolFrame(cmd::kVerify, u24(0)));
  EXPECT_EQ(frames[1][4], cmd::kIdentity);
  EXPECT_EQ(frames[2], toolFrame(cmd::kVerify, u24(0)));
}

// --- a session finished meanwhile -------------------------------------------------------

TEST_F(SerialSteps, FinishedSessionIsNotReportedTwice) {
  // Sixteen challenges end the session inside the receiver; the step adds nothing to it.
  answerWith([](const Bytes& w) {
    if (w[4] == cmd::kIdentity) return Bytes{};
    Bytes all;
    for (int i = 0; i < 16; ++i)
      all = cat(all, fakes::challengeFrame(static_cast<std::uint32_t>(i)));
    return all;
  });
  EXPECT_FALSE(serialRun(ctx));
  EXPECT_EQ(hooks.errors,
            std::vector<std::string>{"Не совпадает ID, возможно неверно выбрано устройство"});
  EXPECT_EQ(hooks.finished, 1);
}


// --- a failure kept for the runner ------------------------------------------------------

// What a step leaves behind on the device and the front-end.
struct StepTrace {
  std::vector<Bytes> writes;
  int reads = 0;
  std::vector<std::string> errors;
  std::vector<std::uint16_t> posted;
  int finished = 0;
  std::string lastError;
  bool progressVisible = false;
  bool operator==(const StepTrace&) const = default;
};

// One serial session per run, so that a run with the runner's ending slot and one without start
// alike.
class FailureRig : public fakes::SerialSession {
 public:
  void TestBody() override {}
  using fakes::SerialSession::ctx;
  using fakes::SerialSession::device;
  using fakes::SerialSession::hooks;
  using fakes::SerialSession::loadImage;
  using fakes::SerialSession::state;
  StepTrace trace() const {
    return {device.writes(), device.reads, hooks.errors, hooks.posted, hooks.finished, state.lastError(),
            state.progressVisible.load()};
  }
};

struct KeptFailureCase {
  const char* name;
  std::function<void(FailureRig&)> setUp;
  std::function<bool(SerialContext&)> step;
};

// A step run as the runner runs it (its failure kept, then concluded) sends and shows exactly
// what it did when it reported the failure itself; nothing reaches the user before it returns.
TEST(SerialStepEnding, AKeptFailureLeavesTheSameTraceAsAReportedOne) {
  const auto silent = [](FailureRig&) {};
  const KeptFailureCase cases[] = {
      {"program without reply",
       [](FailureRig& r) { r.loadImage(256, {8, 9}); },
       [](SerialContext& c) { return serialProgram(c, 8, 252); }},
      {"program answered with another code",
       [](FailureRig& r) {
         r.loadImage(256, {8, 9});
         r.state.commandMask.store(mask::kAuto);
         r.device.onWrite = [&r](const Bytes& w) {
           if (w[4] == cmd::kProgram)
             r.device.push(deviceFrame(getU24(w.data() + 5) == 0 ? cmd::kProgram : std::uint8_t{0x1E}));
         };
       },
       [](SerialContext& c) { return serialProgram(c, 8, 252); }},
      {"verify, three sends without reply",
       [](FailureRig& r) {
         r.loadImage(256, {8, 9});
         r.state.commandMask.store(mask::kVerify);
       },
       [](SerialContext& c) { return serialVerify(c, 8, 252); }},
      {"plain erase without reply", silent, [](SerialContext& c) { return serialErasePlain(c, 5); }},
      {"run answered by challenges only",
       [](FailureRig& r) {
         r.device.onWrite = [&r](const Bytes& w) {
           if (w[4] == cmd::kIdentity) return;
           for (int i = 0; i < 16; ++i) r.device.push(fakes::challengeFrame(static_cast<std::uint32_t>(i)));
         };
       },
       [](SerialContext& c) { return serialRun(c); }},
  };
  for (const KeptFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    FailureRig reported;
    c.setUp(reported);
    const bool reportedOk = c.step(reported.ctx);
    const StepTrace expected = reported.trace();
    ASSERT_EQ(expected.finished, 1);
    ASSERT_EQ(expected.errors.size(), 1u);

    FailureRig kept;
    c.setUp(kept);
    StepResult ending;
    kept.ctx.ending = &ending;
    const bool keptOk = c.step(kept.ctx);
    EXPECT_EQ(keptOk, reportedOk);
    EXPECT_TRUE(kept.hooks.errors.empty());
    EXPECT_EQ(kept.hooks.finished, 0);
    const StepResult result = stepResult(kept.ctx, keptOk);
    kept.ctx.ending = nullptr;
    EXPECT_EQ(result.end, StepEnd::Failed);
    EXPECT_EQ(result.text, expected.errors.front());
    EXPECT_TRUE(result.finishes);
    concludeStep(kept.ctx, result);
    EXPECT_EQ(kept.trace(), expected);
  }
}

}  // namespace
}  // namespace zq
