#include "engine/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "engine/procedure_tables.h"
#include "protocol/step_contract.h"
#include "session_fakes.h"
#include "tests/support/temp_dir.h"

namespace zq {
namespace {

using namespace testing_fakes;
using namespace serial_steps;

constexpr SectorRange kProtected[] = {{0, 7}};
constexpr Step kSteps[] = {C(), SN(), EA(244), CFG(), P(8, 252), V(8, 252), R()};
// The row reads no file: the steps run on whatever image the test leaves in the sector map.
constexpr Procedure kRow{.id = "T", .protectedSectors = kProtected, .steps = kSteps};

const Procedure* testLookup(ConnectionType connection, DeviceIndex index, int) {
  return connection == ConnectionType::Serial && index == 0 ? &kRow : nullptr;
}

// Waits for a condition the session reaches by itself; the bound only keeps a broken build
// from hanging.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 20000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = std::make_unique<ComPort>(settings, std::make_unique<FakeBackend>(openCode, opens, closes));
    link = std::make_unique<ScriptedLink>(*port, script);
    makeSession(true);
  }
  void TearDown() override {
    session.reset();
  }

  void makeSession(bool console) {
    session.reset();
    frontEnd = std::make_unique<RecordingFrontEnd>(console);
    SessionInputs in;
    in.connection = ConnectionType::Serial;
    in.device = 0;
    in.link.portNumber = 3;
    frontEnd->setInputs(in);
    session = std::make_unique<Session>(*frontEnd, Links{.serial = link.get()}, sectors, settings);
    frontEnd->attach(*session);
    session->useProcedures(testLookup);
  }

  SessionState& state() { return session->state(); }
  bool ended() { return !state().sessionActive && !state().workerRun && !session->passRunning(); }
  bool idle() { return state().commandMask == 0 && !session->passRunning(); }
  void awaitEnd() { ASSERT_TRUE(eventually([&] { return ended(); })); }
  void awaitIdle() { ASSERT_TRUE(eventually([&] { return idle(); })); }
  bool sawCall(SerialStepKind k, std::size_t times = 1) {
    std::size_t n = 0;
    for (SerialStepKind c : script.kinds()) n += c == k;
    return n >= times;
  }

  DeviceSettings settings;
  std::atomic<int> openCode{0}, opens{0}, closes{0};
  std::unique_ptr<ComPort> port;
  std::unique_ptr<ScriptedLink> link;
  SectorMap sectors;
  StepScript script;
  std::unique_ptr<RecordingFrontEnd> frontEnd;
  std::unique_ptr<Session> session;
};

using K = SerialStepKind;

TEST_F(SessionTest, AutomaticPassRunsTheRowInItsOrderAndCompletes) {
  session->pressAuto();
  awaitEnd();
  EXPECT_EQ(script.kinds(), (std::vector<K>{K::Connect, K::EraseAutoOrPlain, K::Program, K::Verify, K::Run}));
  for (const StepCall& c : script.taken()) EXPECT_EQ(c.mask, mask::kAuto);
  EXPECT_TRUE(state().autoDone);
  EXPECT_EQ(session->exitCode(), 0);
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(closes, 1);
  const auto posted = frontEnd->posted();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.front(), ui::kAuto);
  EXPECT_EQ(posted.back(), ui::kIdle);
  EXPECT_EQ(state().commandMask, 0);
}

TEST_F(SessionTest, FatalStepErrorEndsThePassAndTheConsoleRun) {
  script.behaviour[K::Program] = [](StepContext& ctx, const Step&) {
    ctx.hooks.reportError("Ошибка передачи (Устройство не отвечает)");
    ctx.hooks.finishSession();
    return false;
  };
  session->pressAuto();
  awaitEnd();
  EXPECT_EQ(script.kinds(), (std::vector<K>{K::Connect, K::EraseAutoOrPlain, K::Program}));
  EXPECT_FALSE(state().autoDone);
  EXPECT_TRUE(state().closeRequest);
  EXPECT_EQ(session->exitCode(), -1);
  EXPECT_EQ(frontEnd->consoleText(), "Ошибка передачи (Устройство не отвечает)\r\n");
}

// How a step ends, and what the runner makes of it: a step keeps its end and winds down, and
// the runner alone reports it and finishes the session, once.
struct StepEndCase {
  const char* name;
  std::function<bool(StepContext&)> program;  // the Program step of the automatic pass
  std::vector<std::string> errors;            // the console lines the run shows, in order
  std::vector<K> kinds;                       // the steps that ran
  bool autoDone;
  std::vector<std::uint16_t> lastPosts;  // the UiStates the run ends with
};

TEST_F(SessionTest, TheRunnerReportsAndFinishesForTheStepOnce) {
  const std::vector<K> upToProgram{K::Connect, K::EraseAutoOrPlain, K::Program};
  const std::vector<K> all{K::Connect, K::EraseAutoOrPlain, K::Program, K::Verify, K::Run};
  const StepEndCase cases[] = {
      {"a failure is reported once, the first of its texts, and ends the session",
       [](StepContext& ctx) {
         failSession(ctx, "Ошибка передачи (Устройство не отвечает)");
         transferFailure(ctx);
         failSession(ctx, "second");
         return false;
       },
       {"Ошибка передачи (Устройство не отвечает)"}, upToProgram, false, {ui::kIdle}},
      {"a failure from a step that returns true still ends the session",
       [](StepContext& ctx) {
         failSession(ctx, "late");
         return true;
       },
       {"late"}, upToProgram, false, {ui::kIdle}},
      {"a session ended by the step without a text reports nothing",
       [](StepContext& ctx) {
         endSession(ctx);
         failSession(ctx, "after the end");
         return false;
       },
       {}, upToProgram, false, {ui::kIdle}},
      {"a failure that asks for the connected layout posts it before the end",
       [](StepContext& ctx) {
         StepResult ending = StepResult::failed("USB");
         ending.readyFirst = true;
         endStep(ctx, std::move(ending));
         return false;
       },
       {"USB"}, upToProgram, false, {ui::kReady, ui::kIdle}},
      {"a step that is done goes on to the next",
       [](StepContext&) { return true; }, {}, all, true, {ui::kIdle}},
  };
  for (const StepEndCase& c : cases) {
    SCOPED_TRACE(c.name);
    script.calls.clear();
    makeSession(true);
    // What the step saw of its own failure while it still ran.
    bool endedInside = false;
    std::size_t errorsInside = 0;
    bool workerRanInside = false;
    script.behaviour[K::Program] = [&](StepContext& ctx, const Step&) {
      const bool ok = c.program(ctx);
      endedInside = sessionEnded(ctx);
      errorsInside = frontEnd->consoleText().size();
      workerRanInside = state().workerRun.load();
      return ok;
    };
    session->pressAuto();
    awaitEnd();
    std::string shown;
    for (const std::string& e : c.errors) shown += e + "\r\n";
    EXPECT_EQ(frontEnd->consoleText(), shown);
    EXPECT_EQ(script.kinds(), c.kinds);
    EXPECT_EQ(state().autoDone.load(), c.autoDone);
    EXPECT_EQ(session->exitCode(), c.errors.empty() ? 0 : -1);
    // Nothing reached the user from inside the step, and the session ended only after it.
    EXPECT_EQ(errorsInside, 0u);
    EXPECT_TRUE(workerRanInside);
    EXPECT_EQ(endedInside, !c.autoDone);
    const auto posted = frontEnd->posted();
    ASSERT_GE(posted.size(), c.lastPosts.size());
    EXPECT_EQ(std::vector<std::uint16_t>(posted.end() - static_cast<std::ptrdiff_t>(c.lastPosts.size()), posted.end()),
              c.lastPosts);
    session.reset();
  }
}

TEST_F(SessionTest, NonFatalErrorLetsTheAutomaticPassRunOn) {
  script.behaviour[K::Program] = [](StepContext& ctx, const Step&) {
    ctx.hooks.reportError("not fatal");
    return false;
  };
  session->pressAuto();
  awaitEnd();
  EXPECT_EQ(script.kinds(), (std::vector<K>{K::Connect, K::EraseAutoOrPlain, K::Program, K::Verify, K::Run}));
  EXPECT_TRUE(state().autoDone);
  EXPECT_EQ(session->exitCode(), -1);
}

TEST_F(SessionTest, VerifyDifferenceStillStartsTheDeviceButIsNoCompletion) {
  script.behaviour[K::Verify] = [](StepContext& ctx, const Step&) {
    ctx.hooks.reportError("данные по адресу 0x00002000 отличаются от исходных");
    if (ctx.maskValue() == mask::kAuto) ctx.state.commandMask = mask::kRun;
    return false;
  };
  session->pressAuto();
  awaitEnd();
  EXPECT_EQ(script.kinds(), (std::vector<K>{K::Connect, K::EraseAutoOrPlain, K::Program, K::Verify, K::Run}));
  EXPECT_FALSE(state().autoDone);
  EXPECT_EQ(session->exitCode(), -1);
}

TEST_F(SessionTest, ProtectedSectorsRefuseTheAutomaticPassBeforeAnyStep) {
  for (int sector : {0, 7, 8}) {
    SCOPED_TRACE(sector);
    script.calls.clear();
    sectors.clearAll();
    sectors.mark(static_cast<std::size_t>(sector));
    makeSession(true);
    session->pressAuto();
    awaitEnd();
    if (sector <= 7) {
      EXPECT_TRUE(script.kinds().empty());
      EXPECT_EQ(frontEnd->consoleText(), "попытка записи в защищенный сектор памяти\r\n");
      EXPECT_FALSE(state().autoDone);
    } else {
      EXPECT_EQ(script.kinds().size(), 5u);
      EXPECT_TRUE(state().autoDone);
    }
  }
}

TEST_F(SessionTest, ManualStepsMarkedSectorsAreLeftToTheProgramStep) {
  sectors.mark(5);
  session->pressConnect();
  awaitIdle();
  EXPECT_TRUE(state().sessionActive);
  session->pressProgram();
  awaitIdle();
  EXPECT_EQ(script.kinds(), (std::vector<K>{K::Connect, K::Program}));
}

TEST_F(SessionTest, PortThatCannotBeOpenedEndsTheSessionWithItsText) {
  openCode = 2;
  session->pressAuto();
  awaitEnd();
  EXPECT_TRUE(script.kinds().empty());
  EXPECT_EQ(frontEnd->consoleText(), "данного COM-порта не существует\r\n");
  EXPECT_EQ(session->exitCode(), -1);
}

TEST_F(SessionTest, ManualSequenceThroughTheButtons) {
  session->pressConnect();
  awaitIdle();
  ASSERT_TRUE(state().connected);
  session->pressErase();
  awaitIdle();
  session->pressProgram();
  awaitIdle();
  session->pressVerify();
  awaitIdle();
  session->pressConnect();  // "Reset"
  awaitEnd();
  const auto calls = script.taken();
  ASSERT_EQ(calls.size(), 5u);
  const std::vector<std::pair<K, std::uint16_t>> expected = {
      {K::Connect, 1}, {K::EraseAutoOrPlain, 2}, {K::Program, 4}, {K::Verify, 8}, {K::Run, 16}};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].kind, expected[i].first);
    EXPECT_EQ(calls[i].mask, expected[i].second);
  }
  EXPECT_EQ(frontEnd->posted(),
            (std::vector<std::uint16_t>{1, 2, 4, 2, 5, 2, 6, 2, 0}));
  EXPECT_FALSE(state().autoDone);
  EXPECT_EQ(session->exitCode(), 0);
}

TEST_F(SessionTest, CancelDuringConnectFinishesTheSession) {
  script.behaviour[K::Connect] = [](StepContext& ctx, const Step&) {
    ctx.hooks.postUiState(ctx.state.startMode);
    for (;;) {
      const std::uint16_t m = ctx.maskValue();
      if (m == 0 || m == mask::kRun) {
        ctx.hooks.finishSession();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  session->pressAuto();
  ASSERT_TRUE(eventually([&] { return sawCall(K::Connect); }));
  session->pressAuto();  // reads "Cancel"
  awaitEnd();
  EXPECT_EQ(script.kinds(), std::vector<K>{K::Connect});
  EXPECT_FALSE(state().autoDone);
  EXPECT_EQ(frontEnd->posted().back(), ui::kIdle);
}

TEST_F(SessionTest, ConnectPressedTwiceBeforeTheDeviceAnswersFinishesAtOnce) {
  script.behaviour[K::Connect] = [](StepContext& ctx, const Step&) {
    while (ctx.maskValue() == mask::kConnect && ctx.state.workerRun)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return false;
  };
  session->pressConnect();
  ASSERT_TRUE(eventually([&] { return sawCall(K::Connect); }));
  session->pressConnect();
  EXPECT_FALSE(state().sessionActive);
  EXPECT_FALSE(state().workerRun);
  awaitEnd();
}

TEST_F(SessionTest, AutoAfterACancelPastConnectRetiresTheIdleWorkerFirst) {
  std::atomic<int> programs{0};
  script.behaviour[K::Program] = [&programs](StepContext& ctx, const Step& s) {
    if (programs++ == 0) return waitUntilStopped(ctx);
    endManualStep(ctx, s.bit);
    return true;
  };
  session->pressAuto();
  ASSERT_TRUE(eventually([&] { return sawCall(K::Program); }));
  session->pressAuto();  // "Cancel": the pass stops, the session stays open
  awaitIdle();
  EXPECT_TRUE(state().sessionActive);
  EXPECT_TRUE(state().workerRun);
  session->pressAuto();  // a new automatic update
  awaitEnd();
  EXPECT_EQ(script.kinds(), (std::vector<K>{K::Connect, K::EraseAutoOrPlain, K::Program, K::Connect,
                                            K::EraseAutoOrPlain, K::Program, K::Verify, K::Run}));
  EXPECT_EQ(script.maxInside, 1);
  EXPECT_EQ(opens, 2);
  EXPECT_TRUE(state().autoDone);
}

TEST_F(SessionTest, FinishFromBothThreadsAtOnceLeavesAnIdleSession) {
  script.behaviour[K::Program] = [](StepContext& ctx, const Step&) {
    waitUntilStopped(ctx);
    ctx.hooks.finishSession();
    return false;
  };
  for (int round = 0; round < 10; ++round) {
    session->pressAuto();
    ASSERT_TRUE(eventually([&] { return sawCall(K::Program, static_cast<std::size_t>(round + 1)); }));
    session->setMask(0);
    session->finishSession();
    awaitEnd();
    EXPECT_EQ(state().commandMask, 0);
    EXPECT_FALSE(state().connected);
  }
  session->retireWorker();
  EXPECT_EQ(frontEnd->posted().back(), ui::kIdle);
}

TEST_F(SessionTest, WindowModeShowsTheErrorBoxAndKeepsTheExitCode) {
  makeSession(false);
  openCode = 5;
  session->pressAuto();
  awaitEnd();
  EXPECT_EQ(frontEnd->errors(), std::vector<std::string>{"COM-порт занят другим приложением"});
  EXPECT_EQ(frontEnd->consoleText(), "");
  EXPECT_EQ(session->exitCode(), 0);
  EXPECT_FALSE(state().closeRequest);
}

TEST_F(SessionTest, SerialButtonWritesOnlyAKnownNumber) {
  session->pressConnect();
  awaitIdle();
  state().deviceSerial = 0xFFFFFFFFu;
  session->pressSetSerial();
  EXPECT_EQ(state().commandMask, 0);
  state().deviceSerial = 1234;
  session->pressSetSerial();
  awaitIdle();
  EXPECT_EQ(script.kinds(), (std::vector<K>{K::Connect, K::WriteSerial}));
}

// A row that reads its image from the file of the connection panel.
constexpr Procedure kReadingRow{
    .id = "R", .image = {ReaderKind::General, 256}, .protectedSectors = kProtected, .steps = kSteps};

const Procedure* readingLookup(ConnectionType connection, DeviceIndex index, int) {
  return connection == ConnectionType::Serial && index == 0 ? &kReadingRow : nullptr;
}

// A file whose every line the reader skips holds no firmware: the automatic pass is refused
// before its first step, and a manual "Program" says the same and runs no program step.
TEST_F(SessionTest, AFileWithoutDataIsNeverProgrammed) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "fw.mhx";
  std::ofstream(file, std::ios::binary) << std::string(4096, '\0');
  for (bool automatic : {true, false}) {
    SCOPED_TRACE(automatic ? "automatic" : "manual");
    script.calls.clear();
    makeSession(automatic);
    session->useProcedures(readingLookup);
    SessionInputs in = frontEnd->sessionInputs();
    in.link.firmwarePath = file;
    frontEnd->setInputs(in);
    const std::string text(kNoFirmwareDataText);
    if (automatic) {
      session->pressAuto();
      awaitEnd();
      EXPECT_TRUE(script.kinds().empty());
      EXPECT_EQ(frontEnd->consoleText(), text + "\r\n");
      EXPECT_EQ(session->exitCode(), -1);
    } else {
      session->pressConnect();
      awaitIdle();
      session->pressProgram();
      awaitIdle();
      EXPECT_EQ(script.kinds(), std::vector<K>{K::Connect});
      EXPECT_EQ(frontEnd->errors(), std::vector<std::string>{text});
      EXPECT_EQ(frontEnd->posted().back(), ui::kReady);
      EXPECT_TRUE(state().sessionActive);
    }
  }
}

struct StartCase {
  const char* name;
  ConnectionType connection;
  int device;
  int usbKind;
  std::string_view text;
};

class SessionStart : public SessionTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(SessionStart, RefusesWhatThisBuildCannotUpdate) {
  const StartCase& c = GetParam();
  SessionInputs in;
  in.connection = c.connection;
  in.device = c.device;
  in.link.usbKind = c.usbKind;
  frontEnd->setInputs(in);
  session->pressAuto();
  EXPECT_FALSE(state().sessionActive);
  EXPECT_EQ(state().commandMask, 0);
  EXPECT_EQ(frontEnd->consoleText(), std::string(c.text) + "\r\n");
  EXPECT_EQ(session->exitCode(), -1);
  EXPECT_EQ(frontEnd->posted().back(), ui::kIdle);
  EXPECT_TRUE(script.kinds().empty());
}

INSTANTIATE_TEST_SUITE_P(
    All, SessionStart,
    ::testing::Values(
        StartCase{"SerialIndexAboveTheList", ConnectionType::Serial, 33, -1, kSerialUnsupportedText},
        StartCase{"SerialIndexWithoutRow", ConnectionType::Serial, 1, -1, kSerialNotBuiltText},
        StartCase{"EthernetTcp", ConnectionType::Ethernet, 0, -1, kEthernetNotBuiltText},
        StartCase{"EthernetUdp", ConnectionType::Ethernet, 1, -1, kEthernetNotBuiltText},
        StartCase{"EthernetOutsideTable", ConnectionType::Ethernet, 17, -1, kEthernetUnsupportedText},
        StartCase{"UsbKind3", ConnectionType::Usb, 0, 3, kUsbUnsupportedText},
        StartCase{"UsbKnownKind", ConnectionType::Usb, 0, 7, kUsbNotBuiltText}),
    [](const auto& info) { return std::string(info.param.name); });

// The machine-wide lock: a session whose link asks for it takes it and the window's timer
// gives it back once the session is over; a USB session leaves it as it was, also when the
// user holds it ("Блокировать USB").
class CountingLock final : public GlobalLock {
 public:
  bool take() override {
    ++takes;
    held_ = true;
    return true;
  }
  void release() override {
    ++releases;
    held_ = false;
  }
  bool held() const override { return held_; }
  int takes = 0;
  int releases = 0;

 private:
  bool held_ = false;
};

class IdleLink final : public LinkSession {
 public:
  explicit IdleLink(bool takesLock) : takesLock_(takesLock) {}
  bool takesGlobalLock() const override { return takesLock_; }
  bool open(const Procedure&, StepContext&) override { return true; }
  void close() override {}
  StepResult runStep(StepContext&, const Step&) override { return {}; }

 private:
  bool takesLock_;
};

constexpr Step kIdleSteps[] = {C()};
constexpr Procedure kSerialIdleRow{.id = "S", .link = LinkKind::Serial, .steps = kIdleSteps};
constexpr Procedure kUsbIdleRow{.id = "H", .link = LinkKind::Usb, .steps = kIdleSteps};
const Procedure* idleLookup(ConnectionType connection, DeviceIndex, int) {
  return connection == ConnectionType::Usb ? &kUsbIdleRow : &kSerialIdleRow;
}

TEST(SessionGlobalLock, TakenAndGivenBackOnlyForTheLinksThatAskForIt) {
  struct Case {
    const char* name;
    ConnectionType connection;
    bool heldBefore;
    bool heldDuring;
    bool heldAfter;
  } cases[] = {
      {"serial", ConnectionType::Serial, false, true, false},
      {"USB", ConnectionType::Usb, false, false, false},
      {"USB, the user holds the lock", ConnectionType::Usb, true, true, true},
  };
  for (const Case& c : cases) {
    CountingLock lock;
    if (c.heldBefore) lock.take();
    const int takesBefore = lock.takes;
    IdleLink serial(true), usb(false);
    SessionInputs in;
    in.connection = c.connection;
    in.link.usbKind = 7;
    testing::ScriptedFrontEnd frontEnd(in);
    DeviceSettings settings;
    SectorMap sectors;
    Session session(frontEnd, Links{.serial = &serial, .usb = &usb}, sectors, settings, &lock);
    frontEnd.attach(session);
    session.useProcedures(idleLookup);
    session.pressAuto();
    EXPECT_EQ(lock.held(), c.heldDuring) << c.name;
    EXPECT_EQ(lock.takes - takesBefore, c.connection == ConnectionType::Usb ? 0 : 1) << c.name;
    session.retireWorker();
    session.releaseLockWhenIdle();
    EXPECT_EQ(lock.held(), c.heldAfter) << c.name;
    EXPECT_EQ(lock.releases, c.heldAfter == c.heldDuring ? 0 : 1) << c.name;
  }
}

}  // namespace
}  // namespace zq
