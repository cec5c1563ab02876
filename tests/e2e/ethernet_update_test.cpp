// Console and manual updates of the Ethernet procedures against zqsim udp and zqsim tcp on
// loopback: every procedure, connect by serial number, the login, and devices that misbehave.
// Each test has loopback addresses and ports of its own, and its broadcast goes to
// 127.255.255.255 at its own port, so nothing leaves the machine and tests do not meet.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "catalogue/device_settings.h"
#include "e2e_support.h"
#include "ethernet_sim.h"
#include "engine/ethernet_procedures.h"
#include "engine/session.h"
#include "protocol/step_contract.h"
#include "service/metrology.h"
#include "fwbuilder/firmware_builder.h"

namespace zq::e2e {
namespace {

namespace ts = zq::fwbuilder;

const EthProcedure kProcedures[] = {
    {"T1", "kardo1-12", 0, true},       {"E1", "kardo1-16-3", 1, false},
    {"E2", "kardo1-16-6", 2, false},    {"T2", "kardo1-18", 3, true},
    {"T3", "kardo1-24", 4, true},       {"E3", "kardo1-24m", 5, false},
    {"E4", "kardo1-22", 6, false},    {"E5", "kardo3", 7, false},
    {"E6", "pindo", 8, false},          {"E7", "lomar3m", 9, false},
    {"E8", "lomar2mv2", 10, false},    {"E9", "orvel2m", 11, false},
    {"E10", "orvel2m2eth", 12, false},  {"E11", "ulna30d", 13, false},
    {"E12", "ulna30a", 14, false},      {"E13", "ulna31a", 15, false},
    {"E14", "ravia", 16, false},
};

ts::FirmwareSpec specFor(const EthProcedure& p) {
  ts::FirmwareSpec spec;
  spec.connection = ConnectionType::Ethernet;
  spec.device = p.device;
  spec.version = "1.2.3";
  return spec;
}

// The settings of `dir` (its devices.toml) and the inputs of a window session that updates the
// device of `p` at `address` with `file`.
struct WindowInputs {
  DeviceSettings settings;
  SessionInputs in;
};
WindowInputs windowInputs(const TestDir& dir, const EthProcedure& p, const fs::path& file,
                          const std::string& address) {
  const std::string override = (dir / "devices.toml").string();
  WindowInputs w{parseDeviceSettings(kDefaultDevicesToml, &override), {}};
  w.in.connection = ConnectionType::Ethernet;
  w.in.device = p.device;
  w.in.link.firmwarePath = file;
  w.in.link.ipAddress = address;
  return w;
}

bool flashIsErased(const std::vector<std::uint8_t>& flash) {
  return !flash.empty() && std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; });
}

std::vector<std::string> consoleArgs(const fs::path& file, const EthProcedure& p, const std::string& ip,
                                     const std::string& password = "plumb") {
  return {"-f", file.string(), "-c", "eth", "-d", p.key, "-i", ip, "-p", password};
}

class EthernetUpdate : public ::testing::TestWithParam<EthProcedure> {};

TEST_P(EthernetUpdate, ConsoleAutomaticUpdateLeavesTheImageInFlash) {
  const EthProcedure& p = GetParam();
  TestDir dir;
  Network net;
  net.writeSettings(dir);
  const ts::FirmwareSpec spec = specFor(p);
  const fs::path file = writeFirmware(dir, spec);
  EthSim sim(dir, p, net.address(5), {"--serial", "4242"});
  ASSERT_TRUE(sim.ready()) << sim.output();

  const RunResult r = runBootloader(dir, consoleArgs(file, p, net.address(5)));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  ASSERT_GE(r.output.size(), 20u) << r.output;
  EXPECT_EQ(r.output.substr(r.output.size() - 20), "Firmware updated\r\n\r\n") << r.output;
  EXPECT_EQ(r.output.find("plumb"), std::string::npos);

  ASSERT_EQ(sim.stop(), 0) << sim.output();
  EXPECT_NE(sim.trace().find("run: the application starts"), std::string::npos);
  expectFlashHoldsImage(sim.memory(), spec);
}

// The front-end of an in-process window stand-in: records what the session shows and answers
// the login with the configured user and the given password.
class WindowStandIn : public FrontEnd {
 public:
  WindowStandIn(SessionInputs in, std::string password) : inputs_(std::move(in)), password_(std::move(password)) {}
  void attach(Session& s) { session_ = &s; }
  bool consoleMode() const override { return false; }
  void consolePrint(const std::string&) override {}
  void postUiState(std::uint16_t code) override {
    {
      std::lock_guard l(m_);
      posted_.push_back(code);
    }
    session_->applyStateMessage(code);
  }
  void showError(const std::string& text) override {
    std::lock_guard l(m_);
    errors_.push_back(text);
  }
  ~WindowStandIn() override { joinDialog(); }
  // The dialog's thread has answered and left the session (call before the session goes).
  void joinDialog() {
    if (dialog_.joinable()) dialog_.join();
  }
  void showInformation(const std::string& text) override {
    std::lock_guard l(m_);
    information_.push_back(text);
    titles_.push_back("");
  }
  void showInformationBox(const std::string& text, const std::string& title) override {
    std::lock_guard l(m_);
    information_.push_back(text);
    titles_.push_back(title);
  }
  std::vector<std::string> titles() const {
    std::lock_guard l(m_);
    return titles_;
  }
  // The save dialog: the user takes a while, then chooses dialogAnswer.
  void requestFileDialog(const FileDialogRequest& request) override {
    {
      std::lock_guard l(m_);
      dialogName_ = request.fileName.value_or("");
    }
    if (dialog_.joinable()) dialog_.join();
    dialog_ = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      session_->answerFileDialog(dialogAnswer);
    });
  }
  std::optional<fs::path> dialogAnswer;
  std::vector<std::string> information() const {
    std::lock_guard l(m_);
    return information_;
  }
  std::string dialogName() const {
    std::lock_guard l(m_);
    return dialogName_;
  }
  void requestLogin() override {
    ++logins_;
    std::this_thread::sleep_for(loginDelay);  // the user types
    session_->answerLogin(Credentials{session_->settings().loginUser, password_});
  }
  std::chrono::milliseconds loginDelay{0};
  void setEnabled(Control, bool) override {}
  void hideSerialNumberField() override {}
  void hideSerialButton() override {}
  SessionInputs sessionInputs() const override { return inputs_; }

  std::vector<std::string> errors() const {
    std::lock_guard l(m_);
    return errors_;
  }
  std::vector<std::uint16_t> posted() const {
    std::lock_guard l(m_);
    return posted_;
  }
  int logins() const { return logins_.load(); }

 private:
  SessionInputs inputs_;
  std::string password_;
  Session* session_ = nullptr;
  mutable std::mutex m_;
  std::vector<std::string> errors_;
  std::vector<std::uint16_t> posted_;
  std::vector<std::string> information_;
  std::vector<std::string> titles_;
  std::string dialogName_;
  std::atomic<int> logins_{0};
  std::thread dialog_;
};

template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The buttons one after the other: Connect, Erase, Program, Verify, Reset; the user takes
// `loginDelay` in the login window.
void runManualSequence(const EthProcedure& p, std::chrono::milliseconds loginDelay = {}) {
  TestDir dir;
  Network net;
  net.writeSettings(dir);
  const ts::FirmwareSpec spec = specFor(p);
  const fs::path file = writeFirmware(dir, spec);
  EthSim sim(dir, p, net.address(5), {"--serial", "4242"});
  ASSERT_TRUE(sim.ready()) << sim.output();

  auto [settings, in] = windowInputs(dir, p, file, net.address(5));
  {
    WindowStandIn window(in, settings.defaultPassword);
    window.loginDelay = loginDelay;
    UdpLink udp;
    TcpLink tcp;
    SectorMap sectors;
    Session session(window, Links{.udp = &udp, .tcp = &tcp}, sectors, settings);
    window.attach(session);
    SessionState& st = session.state();
    auto idle = [&] { return st.commandMask == 0 && !session.passRunning(); };

    session.pressConnect();
    ASSERT_TRUE(eventually([&] { return (st.connected && idle()) || !st.sessionActive; }));
    ASSERT_TRUE(st.connected) << "no connection: "
                              << (window.errors().empty() ? st.statusText() : window.errors().front());
    EXPECT_EQ(st.deviceSerial.load(), 4242u);
    for (auto press : {&Session::pressErase, &Session::pressProgram, &Session::pressVerify}) {
      (session.*press)();
      ASSERT_TRUE(eventually(idle));
      ASSERT_TRUE(st.sessionActive) << (window.errors().empty() ? "" : window.errors().front());
    }
    session.pressConnect();  // "Reset"
    ASSERT_TRUE(eventually([&] { return !st.sessionActive && !session.passRunning(); }));
    session.retireWorker();
    EXPECT_TRUE(window.errors().empty()) << window.errors().front();
    // The UDP verify lays the window out as connected before its first sector as well.
    const std::vector<std::uint16_t> expected =
        p.tcp ? std::vector<std::uint16_t>{1, 2, 4, 2, 5, 2, 6, 2, 0}
              : std::vector<std::uint16_t>{1, 2, 4, 2, 5, 2, 6, 2, 2, 0};
    EXPECT_EQ(window.posted(), expected);
    EXPECT_EQ(window.logins(), 1);
  }
  ASSERT_EQ(sim.stop(), 0) << sim.output();
  expectFlashHoldsImage(sim.memory(), spec);
}

TEST(EthernetManual, UdpButtonsLeaveTheImageInFlash) { runManualSequence(kProcedures[1]); }
TEST(EthernetManual, TcpButtonsLeaveTheImageInFlash) { runManualSequence(kProcedures[0]); }
// The bound on the device's login leaves the user's time in the login window out.
TEST(EthernetManual, TcpLoginWindowMayTakeTheUserLongerThanTheDevicesLimit) {
  runManualSequence(kProcedures[0], std::chrono::milliseconds(6000));
}

// The idle supervision of a connected UDP session: a keep-alive once 3 s have passed without
// one, and after 60 s without a request the device is restarted and the session ends. The test
// moves the session's clocks back instead of waiting.
TEST(EthernetIdle, KeepsTheLinkAliveThenRestartsTheDeviceAfterSixtySeconds) {
  const EthProcedure& p = kProcedures[1];
  TestDir dir;
  Network net;
  net.writeSettings(dir);
  const fs::path file = writeFirmware(dir, specFor(p));
  EthSim sim(dir, p, net.address(5));
  ASSERT_TRUE(sim.ready()) << sim.output();
  auto [settings, in] = windowInputs(dir, p, file, net.address(5));
  const std::string keepAlive = "rx frame 77 6F 72 6B 03 16 5D 40 00 00 07 00";
  {
    WindowStandIn window(in, settings.defaultPassword);
    UdpLink udp;
    SectorMap sectors;
    Session session(window, Links{.udp = &udp}, sectors, settings);
    window.attach(session);
    SessionState& st = session.state();
    session.pressConnect();
    ASSERT_TRUE(eventually([&] { return (st.connected && st.commandMask == 0 && !session.passRunning()) || !st.sessionActive; }));
    ASSERT_TRUE(st.connected);

    // Nothing yet: less than 3 s since the connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sim.trace().find(keepAlive), std::string::npos);
    st.lastKeepAliveTime -= 3100;
    ASSERT_TRUE(eventually([&] { return sim.trace().find(keepAlive) != std::string::npos; })) << sim.trace();
    EXPECT_TRUE(st.sessionActive);

    st.lastCommandTime -= 61000;
    st.lastKeepAliveTime -= 3100;
    ASSERT_TRUE(eventually([&] { return !st.sessionActive && !session.passRunning(); }));
    session.retireWorker();
    EXPECT_TRUE(window.errors().empty()) << window.errors().front();
  }
  ASSERT_EQ(sim.stop(), 0);
  EXPECT_NE(sim.trace().find("run: the application starts"), std::string::npos);
}

// The metrology readout over UDP (KARDO-3, E5): the save dialog proposes the model's file name,
// the link is kept alive while the user chooses, and the file holds the device's area.
TEST(EthernetMetrology, UdpReadoutSavesTheAreaAndKeepsTheLinkAliveMeanwhile) {
  const EthProcedure& p = kProcedures[7];
  ASSERT_STREQ(p.id, "E5");
  TestDir dir;
  Network net;
  net.writeSettings(dir);
  const fs::path file = writeFirmware(dir, specFor(p));
  EthSim sim(dir, p, net.address(5));
  ASSERT_TRUE(sim.ready()) << sim.output();
  auto [settings, in] = windowInputs(dir, p, file, net.address(5));
  const fs::path saved = dir / "meter.mhx";
  std::vector<std::string> information;
  std::string proposed;
  {
    WindowStandIn window(in, settings.defaultPassword);
    window.dialogAnswer = saved;
    UdpLink udp;
    SectorMap sectors;
    Session session(window, Links{.udp = &udp}, sectors, settings);
    window.attach(session);
    SessionState& st = session.state();
    auto idle = [&] { return st.commandMask == 0 && !session.passRunning(); };
    session.pressConnect();
    ASSERT_TRUE(eventually([&] { return (st.connected && idle()) || !st.sessionActive; }));
    ASSERT_TRUE(st.connected);
    session.pressService(mask::kMetrology);
    ASSERT_TRUE(eventually(idle));
    window.joinDialog();
    EXPECT_TRUE(st.sessionActive);
    session.pressConnect();  // "Reset"
    ASSERT_TRUE(eventually([&] { return !st.sessionActive && !session.passRunning(); }));
    session.retireWorker();
    EXPECT_TRUE(window.errors().empty()) << window.errors().front();
    information = window.information();
    proposed = window.dialogName();
  }
  ASSERT_EQ(sim.stop(), 0);
  EXPECT_EQ(proposed, "KARDO3.Meter.mhx");
  ASSERT_EQ(information.size(), 1u);
  EXPECT_NE(information[0].find("Контрольная сумма CRC32: "), std::string::npos) << information[0];
  const std::vector<std::uint8_t> area = sim.memory("metrology");
  ASSERT_EQ(area.size(), kMetrologySize);
  const std::string expected = metrologyRecords(std::span<const std::uint8_t, kMetrologySize>(area.data(), kMetrologySize));
  EXPECT_EQ(readFile(saved), expected);
  EXPECT_NE(information[0].find(hexDigits(metrologyCrc32(expected), 8)), std::string::npos) << information[0];
  // Keep-alives went out while the dialog was open.
  EXPECT_NE(sim.trace().find("rx frame 77 6F 72 6B 00 E3 27 F4 00 00 07 00"), std::string::npos);
  // 32 block requests, numbered by block.
  EXPECT_NE(sim.trace().find("rx frame 77 6F 72 6B 00 E3 27 F4 04 00 04 00 1F 00 00 00"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(AllProcedures, EthernetUpdate, ::testing::ValuesIn(kProcedures),
                         [](const auto& info) { return std::string(info.param.id); });

TEST(EthernetConnect, BySerialNumberFindsTheRightOneOfTwoDevices) {
  const EthProcedure& p = kProcedures[1];  // E1
  TestDir dir;
  Network net;
  net.writeSettings(dir);
  const ts::FirmwareSpec spec = specFor(p);
  const fs::path file = writeFirmware(dir, spec);
  EthSim first(dir, p, net.address(5), {"--serial", "1001"}, "first");
  EthSim second(dir, p, net.address(6), {"--serial", "1002"}, "second");
  ASSERT_TRUE(first.ready()) << first.output();
  ASSERT_TRUE(second.ready()) << second.output();

  // Neither device is at the address the tool is given; the one with the serial number takes it.
  std::vector<std::string> args = consoleArgs(file, p, net.address(9));
  args.insert(args.end(), {"-s", "1002"});
  const RunResult r = runBootloader(dir, args);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Firmware updated"), std::string::npos) << r.output;
  ASSERT_EQ(first.stop(), 0);
  ASSERT_EQ(second.stop(), 0);
  EXPECT_NE(second.trace().find("takes the address " + net.address(9)), std::string::npos);
  EXPECT_EQ(first.trace().find("takes the address"), std::string::npos);
  expectFlashHoldsImage(second.memory(), spec);
  EXPECT_TRUE(flashIsErased(first.memory()));
}

// A device that misbehaves: the run ends with the step's text and exit code -1.
struct Misbehaviour {
  const char* name;
  int procedure;                    // index into kProcedures
  std::vector<std::string> options;  // of the simulator
  const char* text;                 // part of the error line
  const char* password = "plumb";
};

void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.name; }

class MisbehavingEthernetDevice : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(MisbehavingEthernetDevice, EndsWithTheTextAndExitCodeMinusOne) {
  const Misbehaviour& m = GetParam();
  const EthProcedure& p = kProcedures[m.procedure];
  TestDir dir;
  Network net;
  net.writeSettings(dir);
  const fs::path file = writeFirmware(dir, specFor(p));
  EthSim sim(dir, p, net.address(5), m.options);
  ASSERT_TRUE(sim.ready()) << sim.output();
  const RunResult r = runBootloader(dir, consoleArgs(file, p, net.address(5), m.password));
  EXPECT_EQ(r.exitCode, 255) << r.output;
  EXPECT_NE(r.output.find(m.text), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Firmware updated"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(m.password), std::string::npos);
  ASSERT_EQ(sim.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    All, MisbehavingEthernetDevice,
    ::testing::Values(
        Misbehaviour{"UdpRefusesProgram", 1, {"--fault", "refuse/03"}, "Команда не принята\r\n"},
        Misbehaviour{"UdpVerifyDifference", 1, {"--fault", "verify-flip@1"}, " отличаются от исходных\r\n"},
        Misbehaviour{"UdpEraseRefused", 1, {"--fault", "refuse@1/21"},
                     "Некорректный ответ на команду Erase. (Код функции: 0x1F; Длина команды: 0)\r\n"},
        Misbehaviour{"UdpRepliesFromAnotherAddress", 1, {"--fault", "foreign/09"},
                     "Не удалось прочитать серийный номер (истекло время ожидания)\r\n"},
        Misbehaviour{"UdpWrongKey", 1, {"--fault", "wrong-key"}, "не совпадает hash\r\n"},
        Misbehaviour{"TcpHangsUpDuringProgram", 0, {"--fault", "hang-up@2/03"}, "Соединение прервано\r\n"},
        Misbehaviour{"TcpRefusesProgram", 0, {"--fault", "refuse/03"}, "ошибка записи в память\r\n"},
        Misbehaviour{"TcpVerifyDifference", 0, {"--fault", "verify-flip@1"}, " отличаются от исходных\r\n"},
        Misbehaviour{"TcpWrongPassword", 0, {"--password", "another"}, "Соединение прервано\r\n"},
        Misbehaviour{"TcpCorruptsAReply", 0, {"--fault", "corrupt-crc@3/21"}, "Соединение прервано\r\n"},
        Misbehaviour{"TcpNoTcpUpdate", 0, {"--no-tcp-update"},
                     "Данная версия микрокода не поддерживает обновление по TCP/IP\r\n"},
        Misbehaviour{"TcpStaysInTheApplication", 0, {"--no-restart"},
                     "Не удалось перевести устройство в режим TCP BootLoader\r\n"},
        // A peer that trickles its answer to the password holds the login for a bounded time.
        Misbehaviour{"TcpLoginTrickles", 0, {"--trickle-ms", "100"}, "Неудачная попытка авторизации\r\n"},
        // A refused erase leaves the sector as it was: the run must not go on to "updated".
        Misbehaviour{"TcpEraseRefused", 0, {"--fault", "refuse@3/21"}, "Команда не принята\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Lost, delayed, damaged and foreign datagrams cost the UDP steps a retry each, never the
// update; a TCP device without a login prompt is sent "boottcp" at once.
TEST(EthernetFaults, UpdatesRideOutWhatTheirStepsRetry) {
  struct Case {
    int procedure;
    std::vector<std::string> options;
  } cases[] = {
      {1, {"--fault", "drop-reply@5", "--fault", "corrupt-crc@20", "--fault", "truncate@25",
           "--fault", "delay-ms=100@30", "--fault", "challenge=3@40", "--fault", "foreign@45"}},
      {0, {"--no-login", "--fault", "challenge=2@4", "--fault", "delay-ms=100@6"}},
  };
  for (const Case& c : cases) {
    const EthProcedure& p = kProcedures[c.procedure];
    TestDir dir;
    Network net;
    net.writeSettings(dir);
    const ts::FirmwareSpec spec = specFor(p);
    const fs::path file = writeFirmware(dir, spec);
    EthSim sim(dir, p, net.address(5), c.options);
    ASSERT_TRUE(sim.ready()) << sim.output();
    const RunResult r = runBootloader(dir, consoleArgs(file, p, net.address(5)));
    EXPECT_EQ(r.exitCode, 0) << p.id << r.output;
    ASSERT_EQ(sim.stop(), 0);
    if (p.tcp) {
      EXPECT_EQ(sim.trace().find("password"), std::string::npos);  // no login was asked for
    }
    expectFlashHoldsImage(sim.memory(), spec);
  }
}

// A repeated or late datagram of an earlier exchange is passed over: the update goes on and
// completes with the image in the flash.
TEST(EthernetFaults, RepeatedOrLateRepliesAreLeftAside) {
  const EthProcedure& p = kProcedures[1];
  for (const char* fault : {"duplicate@9:40", "reorder@14"}) {
    TestDir dir;
    Network net;
    net.writeSettings(dir);
    const ts::FirmwareSpec spec = specFor(p);
    const fs::path file = writeFirmware(dir, spec);
    EthSim sim(dir, p, net.address(5), {"--fault", fault});
    ASSERT_TRUE(sim.ready()) << sim.output();
    const RunResult r = runBootloader(dir, consoleArgs(file, p, net.address(5)));
    ASSERT_EQ(sim.stop(), 0);
    EXPECT_EQ(r.exitCode, 0) << fault << r.output;
    EXPECT_NE(r.output.find("Firmware updated"), std::string::npos) << fault << r.output;
    expectFlashHoldsImage(sim.memory(), spec);
  }
}

// Runs the console against the device until it shows `text`, then presses Ctrl-C.
RunResult runUntilCancelled(const TestDir& dir, const std::vector<std::string>& args, const std::string& text) {
  std::vector<std::string> argv{ZQBOOTLOADER_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(argv, dir.environment(), dir / "cancelled.out");
  EXPECT_TRUE(child.waitForOutput(text)) << child.output();
  child.signal(SIGINT);
  RunResult r;
  r.exitCode = child.wait();
  r.output = child.output();
  return r;
}

TEST(EthernetConnect, SilentOrWrongPasswordWaitsUntilCancelled) {
  const EthProcedure& p = kProcedures[1];
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--fault", "silent"}, std::vector<std::string>{"--password", "another"}}) {
    TestDir dir;
    Network net;
    net.writeSettings(dir);
    const fs::path file = writeFirmware(dir, specFor(p));
    EthSim sim(dir, p, net.address(5), options);
    ASSERT_TRUE(sim.ready()) << sim.output();
    // Several passes of the connect loop, then Ctrl-C.
    const RunResult r = runUntilCancelled(dir, consoleArgs(file, p, net.address(5)), "Соединение с устройством..");
    EXPECT_EQ(r.exitCode, 255) << r.output;
    EXPECT_EQ(r.output.find("Firmware updated"), std::string::npos) << r.output;
    ASSERT_EQ(sim.stop(), 0);
    EXPECT_TRUE(flashIsErased(sim.memory()));
  }
}

// The password reaches the device and nothing else: not the console, the simulator's output or
// its trace; one far longer than the connect request's field neither crashes nor overruns.
TEST(EthernetLogin, PasswordOfAnyLengthNeverShows) {
  const std::string secret = "Zq-secret-" + std::string(290, 'p');  // 300 characters
  for (int procedure : {0, 1}) {
    const EthProcedure& p = kProcedures[procedure];
    TestDir dir;
    Network net;
    net.writeSettings(dir);
    const ts::FirmwareSpec spec = specFor(p);
    const fs::path file = writeFirmware(dir, spec);
    EthSim sim(dir, p, net.address(5), {"--password", secret});
    ASSERT_TRUE(sim.ready()) << sim.output();
    const RunResult r = runBootloader(dir, consoleArgs(file, p, net.address(5), secret));
    EXPECT_EQ(r.exitCode, 0) << p.id << r.output;
    ASSERT_EQ(sim.stop(), 0);
    const std::string shown = secret.substr(0, 16);
    EXPECT_EQ(r.output.find(shown), std::string::npos);
    EXPECT_EQ(sim.output().find(shown), std::string::npos);
    EXPECT_EQ(sim.trace().find(shown), std::string::npos);
    // Nor its bytes in hex in the trace.
    EXPECT_EQ(sim.trace().find("5A 71 2D 73 65 63"), std::string::npos);
    expectFlashHoldsImage(sim.memory(), spec);
  }
}

}  // namespace
}  // namespace zq::e2e

namespace zq::e2e {
namespace {

// The default broadcast 255.255.255.255 and the adapter lookup with two adapters, inside a
// private network namespace with a veth pair, which nothing can leave. Needs the right to make
// the namespace (root); says so and skips otherwise.
TEST(EthernetNamespace, DefaultBroadcastFromTheAdapterInTheTargetSubnet) {
  TestDir dir;
  if (std::system("/usr/bin/unshare -n true 2>/dev/null") != 0)
    GTEST_SKIP() << "skipped: no private network namespace here (unshare -n needs root)";
  const EthProcedure& p = kProcedures[1];
  const ts::FirmwareSpec spec = specFor(p);
  const fs::path file = writeFirmware(dir, spec);
  // Only the ports: the broadcast stays 255.255.255.255.
  std::ofstream(dir / "devices.toml") << "[ethernet]\nudp_port = 4553\ntcp_port = 2323\n";
  const fs::path script = dir / "run.sh";
  const std::string d = dir.path().string();
  std::ofstream(script) << "set -e\n"
                           "PATH=/usr/sbin:/sbin:/usr/bin:/bin:$PATH\n"
                           "ip link set lo up\n"
                           "ip link add zqa type veth peer name zqb\n"
                           "ip addr add 10.77.0.1/24 dev zqa\n"
                           "ip addr add 192.168.77.1/24 dev zqb\n"
                           "ip addr add 192.168.77.50/24 dev zqb\n"
                           "ip addr add 192.168.77.60/24 dev zqb\n"
                           "ip link set zqa up\n"
                           "ip link set zqb up\n"
                        << ZQSIM_EXE << " udp --model " << p.key
                        << " --address 192.168.77.50 --serial 5005 --state " << d << "/ns.state --trace " << d
                        << "/ns.trace > " << d << "/ns.out 2>&1 &\n"
                        << "sim=$!\n"
                           "for i in $(seq 1 500); do grep -q 'zqsim: ready' " << d
                        << "/ns.out && break; sleep 0.01; done\n"
                        << "set +e\n"
                        << ZQBOOTLOADER_EXE << " -f " << file.string() << " -c eth -d " << p.key
                        << " -i 192.168.77.60 -p plumb -s 5005\n"
                           "code=$?\n"
                           "kill $sim; wait $sim\n"
                           "exit $code\n";
  const RunResult r = [&] {
    Child child({"/usr/bin/unshare", "-n", "/bin/sh", script.string()}, dir.environment(), dir / "ns-run.out");
    RunResult out;
    out.exitCode = child.wait();
    out.output = child.output();
    return out;
  }();
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Firmware updated"), std::string::npos) << r.output;
  const std::string trace = readFile(dir / "ns.trace");
  // The broadcast came from the adapter address in the target's subnet, not from the other one.
  EXPECT_NE(trace.find("broadcast connect serial=5005 from 192.168.77.1\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("takes the address 192.168.77.60"), std::string::npos) << trace;
}

}  // namespace
}  // namespace zq::e2e

namespace zq::e2e {
namespace {

// Devices and networks that are harder than a kind simulator, which the update still gets
// through: every run ends with the image in the flash.
struct HardDevice {
  const char* name;
  int procedure;                      // index into kProcedures
  std::vector<std::string> options;   // of the simulator
  std::string password = "plumb";
};

void PrintTo(const HardDevice& h, std::ostream* os) { *os << h.name; }

class HardEthernetDevice : public ::testing::TestWithParam<HardDevice> {};

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_P(HardEthernetDevice, UpdatesAllTheSame) {
  const HardDevice& h = GetParam();
  const EthProcedure& p = kProcedures[h.procedure];
  TestDir dir;
  Network net;
  net.writeSettings(dir);
  const ts::FirmwareSpec spec = specFor(p);
  const fs::path file = writeFirmware(dir, spec);
  std::vector<std::string> options = h.options;
  options.insert(options.end(), {"--password", h.password});
  EthSim sim(dir, p, net.address(5), options);
  ASSERT_TRUE(sim.ready()) << sim.output();
  const RunResult r = runBootloader(dir, consoleArgs(file, p, net.address(5), h.password));
  ASSERT_EQ(sim.stop(), 0);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Firmware updated"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(h.password), std::string::npos);
  EXPECT_EQ(sim.trace().find(h.password), std::string::npos);
  expectFlashHoldsImage(sim.memory(), spec);
  // Junk in front of the answer is passed over within the pass: one connect request does (a
  // second when a busy machine lets the first pass run out), not one request per junk datagram.
  if (std::string(h.name) == "UdpJunkInFrontOfTheAnswer") {
    EXPECT_LE(occurrences(sim.trace(), "rx connect serial="), 2u) << sim.trace();
  }
}

const std::string kCyrillic40 = [] {
  std::string s;
  for (int i = 0; i < 40; ++i) s += "ж";
  return s;
}();

INSTANTIATE_TEST_SUITE_P(
    All, HardEthernetDevice,
    ::testing::Values(
        // "\r\n" and "login: " apart, "pass" and "word: " apart, as an embedded stack may send.
        HardDevice{"TcpPromptsInPieces", 0, {"--pieces-ms", "3"}},
        // Left in its TCP bootloader by a run that was cancelled or killed.
        HardDevice{"TcpStartsInItsBootloader", 3, {"--in-bootloader"}},
        // The device takes the low 8 bits of each UTF-16 code unit: 3f 30 40 3e 3b 4c.
        HardDevice{"TcpCyrillicPassword", 0, {}, "пароль"},
        // The device takes code page 1251: ef e0 f0 ee eb fc.
        HardDevice{"UdpCyrillicPassword", 1, {}, "пароль"},
        // 40 Cyrillic characters: 32 bytes in code page 1251, cut between two characters.
        HardDevice{"UdpLongCyrillicPasswordIsCut", 1, {}, kCyrillic40},
        // The serial-number reply once more in front of the first erase reply.
        HardDevice{"UdpLateReplyOfAnotherCommand", 1, {"--late-repeat", "2"}},
        HardDevice{"UdpJunkInFrontOfTheAnswer", 1, {"--junk", "40"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Addresses the window marks invalid are refused on every link before anything is sent.
TEST(EthernetConnect, AnInvalidAddressIsRefusedOnBothLinks) {
  for (int procedure : {0, 1}) {
    for (const char* ip : {"127.0.0.255", "0.0.0.0", "127.1.255.1", "127.0.0"}) {
      const EthProcedure& p = kProcedures[procedure];
      TestDir dir;
      Network net;
      net.writeSettings(dir);
      const fs::path file = writeFirmware(dir, specFor(p));
      const RunResult r = runBootloader(dir, consoleArgs(file, p, ip), std::chrono::seconds(30));
      EXPECT_EQ(r.exitCode, 255) << p.id << " " << ip << r.output;
      EXPECT_NE(r.output.find("Некорректный IP адрес\r\n"), std::string::npos) << p.id << " " << ip << r.output;
    }
  }
}

// A file whose only data lie in protected sectors is refused as a write into them, before the
// device is touched, on both links.
TEST(EthernetConnect, DataOnlyInProtectedSectorsIsRefusedAsSuch) {
  struct Case {
    int procedure;
    std::uint32_t sector;
  } cases[] = {{0, 2}, {1, 5}};
  for (const Case& c : cases) {
    const EthProcedure& p = kProcedures[c.procedure];
    TestDir dir;
    Network net;
    net.writeSettings(dir);
    // The data of one sector and nothing else: the builder's records of other sectors (its
    // identification) are left out.
    ts::FirmwareSpec spec = specFor(p);
    spec.ranges = {ts::DataRange{c.sector * 1024, 1024}};
    const fs::path built = writeFirmware(dir, spec);
    const fs::path file = dir / "protected.mhx";
    {
      std::ifstream in(built);
      std::ofstream out(file, std::ios::binary);
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("S3", 0) == 0 && std::stoul(line.substr(4, 8), nullptr, 16) / 1024 != c.sector) continue;
        out << line << "\n";
      }
    }
    EthSim sim(dir, p, net.address(5));
    ASSERT_TRUE(sim.ready()) << sim.output();
    const RunResult r = runBootloader(dir, consoleArgs(file, p, net.address(5)));
    ASSERT_EQ(sim.stop(), 0);
    EXPECT_EQ(r.exitCode, 255) << p.id << r.output;
    EXPECT_NE(r.output.find("попытка записи в защищенный сектор памяти\r\n"), std::string::npos)
        << p.id << r.output;
    EXPECT_EQ(sim.trace().find("rx "), std::string::npos) << sim.trace();
  }
}

// "задать" writes the serial number; the box that says so has the title of its link: the UDP
// step's "ZQBootLoader", the TCP step's none.
TEST(EthernetManual, SerialNumberWrittenBoxCarriesTheLinksTitle) {
  struct Case {
    int procedure;
    const char* title;
  } cases[] = {{1, "ZQBootLoader"}, {0, ""}};
  for (const Case& c : cases) {
    const EthProcedure& p = kProcedures[c.procedure];
    TestDir dir;
    Network net;
    net.writeSettings(dir);
    const fs::path file = writeFirmware(dir, specFor(p));
    EthSim sim(dir, p, net.address(5));  // no serial number yet
    ASSERT_TRUE(sim.ready()) << sim.output();
    auto [settings, in] = windowInputs(dir, p, file, net.address(5));
    std::vector<std::string> information, titles;
    {
      WindowStandIn window(in, settings.defaultPassword);
      UdpLink udp;
      TcpLink tcp;
      SectorMap sectors;
      Session session(window, Links{.udp = &udp, .tcp = &tcp}, sectors, settings);
      window.attach(session);
      SessionState& st = session.state();
      auto idle = [&] { return st.commandMask == 0 && !session.passRunning(); };
      session.pressConnect();
      ASSERT_TRUE(eventually([&] { return (st.connected && idle()) || !st.sessionActive; }));
      ASSERT_TRUE(st.connected);
      st.deviceSerial = 5555;  // typed into the field
      session.pressSetSerial();
      ASSERT_TRUE(eventually(idle));
      session.pressConnect();  // "Reset"
      ASSERT_TRUE(eventually([&] { return !st.sessionActive && !session.passRunning(); }));
      session.retireWorker();
      EXPECT_TRUE(window.errors().empty()) << window.errors().front();
      information = window.information();
      titles = window.titles();
    }
    ASSERT_EQ(sim.stop(), 0);
    ASSERT_EQ(information, std::vector<std::string>{"Серийный номер записан"}) << p.id;
    EXPECT_EQ(titles, std::vector<std::string>{c.title}) << p.id;
  }
}

}  // namespace
}  // namespace zq::e2e
