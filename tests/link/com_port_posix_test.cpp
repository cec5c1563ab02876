// ComPort on the system port of Linux, with pseudo-terminals (its open rules: com_port_test).
#include "link/com_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "catalogue/device_settings.h"
#include "image/report.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

// A pseudo-terminal standing in for COM7, reached through a symlink named in [ports].
class PtyPort : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[128];
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    slavePath = name;
    dir = fs::temp_directory_path() /
          ("zq-com-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    link = dir / "COM7";
    fs::create_symlink(slavePath, link);
    settings.ports[7] = link.string();
    settings.ports[8] = (dir / "missing").string();
  }
  void TearDown() override {
    if (master >= 0) ::close(master);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::unique_ptr<ComPort> makePort(int number = 7) {
    auto p = std::make_unique<ComPort>(settings, makeSystemSerialBackend());
    p->portNumber.store(number);
    return p;
  }
  termios masterTermios() const {
    termios t{};
    tcgetattr(master, &t);
    return t;
  }
  std::vector<std::uint8_t> readMaster(std::size_t count) {
    std::vector<std::uint8_t> out;
    while (out.size() < count) {
      std::uint8_t buf[256];
      ssize_t n = ::read(master, buf, std::min(sizeof buf, count - out.size()));
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  int master = -1;
  std::string slavePath;
  fs::path dir;
  fs::path link;
  DeviceSettings settings;
  TextReport report;
};

TEST_F(PtyPort, MissingPortGives2AndKeepsTheParityChoice) {
  auto port = makePort(8);
  port->parityChoice.store(2);
  EXPECT_EQ(port->open(115200, 100, report), 2);
  EXPECT_EQ(report.lastError(), "данного COM-порта не существует");
  EXPECT_FALSE(port->isOpen());
  EXPECT_EQ(port->parityChoice.load(), 2);
}

TEST_F(PtyPort, FileThatIsNoTerminalDoesNotWork) {
  const fs::path file = dir / "plain";
  std::ofstream(file) << "x";
  settings.ports[9] = file.string();
  auto port = makePort(9);
  EXPECT_EQ(port->open(115200, 100, report), 31);
  EXPECT_EQ(report.lastError(), "COM-порт не работает");
  // The failed open did not keep the file held.
  EXPECT_EQ(port->open(115200, 100, report), 31);
}

TEST_F(PtyPort, HeldPortGives5UntilReleased) {
  auto first = makePort();
  auto second = makePort();
  ASSERT_EQ(first->open(115200, 100, report), 0);
  EXPECT_EQ(second->open(115200, 100, report), 5);
  EXPECT_EQ(report.lastError(), "COM-порт занят другим приложением");
  // The same device under its own name is the same port.
  settings.ports[10] = slavePath;
  auto direct = makePort(10);
  EXPECT_EQ(direct->open(115200, 100, report), 5);
  first->close();
  EXPECT_EQ(second->open(115200, 100, report), 0);
}

// A pseudo-terminal keeps the speed but forces 8 bits without parity whatever is set, so the
// parity choice is followed through the recording backend of com_port_test.
TEST_F(PtyPort, SpeedReachesTheLine) {
  struct Case {
    std::uint32_t baud;
    speed_t speed;
  };
  const Case cases[] = {{9600, B9600}, {115200, B115200}, {600, B600}, {38400, B38400}};
  auto port = makePort();
  for (const Case& c : cases) {
    ASSERT_EQ(port->open(c.baud, 25, report), 0);
    const termios t = masterTermios();
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.baud;
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    EXPECT_EQ(port->baud.load(), c.baud);
    port->close();
  }
}

TEST_F(PtyPort, BytesPassUnchangedBothWays) {
  auto port = makePort();
  ASSERT_EQ(port->open(115200, 2000, report), 0);
  // Raw line: no translation of CR, LF, XON/XOFF or the interrupt characters.
  const std::vector<std::uint8_t> bytes = {0x48, 0x6A, 0x0D, 0x0A, 0x11, 0x13, 0x03, 0x00, 0xFF};
  port->write(bytes.data(), bytes.size());
  EXPECT_EQ(readMaster(bytes.size()), bytes);

  ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  std::uint8_t in[16] = {};
  // Fewer bytes than asked: the read ends after the gap that follows them.
  const int n = port->read(in, sizeof in);
  ASSERT_EQ(n, static_cast<int>(bytes.size()));
  EXPECT_EQ(std::vector<std::uint8_t>(in, in + n), bytes);
}

TEST_F(PtyPort, ReadTimesOutWithNothing) {
  auto port = makePort();
  ASSERT_EQ(port->open(115200, 30, report), 0);
  std::uint8_t in[4];
  EXPECT_EQ(port->read(in, sizeof in), 0);
  EXPECT_EQ(port->read(in, 0), 0);
}

TEST_F(PtyPort, OpenPurgesWhatWaitedBefore) {
  auto port = makePort();
  ASSERT_EQ(port->open(115200, 30, report), 0);
  const std::uint8_t stale[3] = {1, 2, 3};
  ASSERT_EQ(::write(master, stale, 3), 3);
  port->close();
  ASSERT_EQ(port->open(115200, 30, report), 0);
  std::uint8_t in[4];
  EXPECT_EQ(port->read(in, sizeof in), 0);
}

TEST_F(PtyPort, CloseIsHarmlessWhenClosed) {
  auto port = makePort();
  port->close();
  ASSERT_EQ(port->open(115200, 100, report), 0);
  port->close();
  port->close();
  EXPECT_FALSE(port->isOpen());
  std::uint8_t b = 0x55;
  port->write(&b, 1);
  EXPECT_EQ(port->read(&b, 1), 0);
  port->clearErrors();
}

TEST_F(PtyPort, CloseFromAnotherThreadEndsABlockedRead) {
  auto port = makePort();
  // A read time-out far beyond the test's life: only the close can end the read.
  ASSERT_EQ(port->open(115200, 600000, report), 0);
  std::atomic<bool> reading{false};
  std::atomic<int> result{-1};
  std::thread worker([&] {
    std::uint8_t in[8];
    reading.store(true);
    result.store(port->read(in, sizeof in));
  });
  while (!reading.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the read block
  port->close();
  worker.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(port->isOpen());
  // The port opens again afterwards.
  EXPECT_EQ(port->open(115200, 30, report), 0);
}

}  // namespace
}  // namespace zq
