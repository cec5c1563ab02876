// ComPort: its open rules over a recording backend.
#include "link/com_port.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "catalogue/device_settings.h"
#include "catalogue/system_port_path.h"
#include "image/report.h"

namespace zq {
namespace {

// Remembers what ComPort asked of the port and answers opens from a list.
class RecordingBackend : public SerialBackend {
 public:
  struct Open {
    std::string path;
    std::uint32_t baud;
    int parity;
    std::uint32_t timeout;
  };
  int open(const std::string& path, std::uint32_t baud, int parity,
           std::uint32_t timeout) override {
    opens.push_back({path, baud, parity, timeout});
    int code = results.empty() ? 0 : results.front();
    if (!results.empty()) results.erase(results.begin());
    isOpen_ = code == 0;
    return code;
  }
  void close() override { isOpen_ = false; }
  bool isOpen() const override { return isOpen_; }
  void write(const std::uint8_t*, std::size_t) override {}
  int read(std::uint8_t*, std::size_t) override { return 0; }
  void clearErrors() override {}

  std::vector<Open> opens;
  std::vector<int> results;
  bool isOpen_ = false;
};

class ComPortRules : public ::testing::Test {
 protected:
  ComPortRules() {
    auto b = std::make_unique<RecordingBackend>();
    backend = b.get();
    settings.ports[3] = "/dev/zq-test-port";
    port = std::make_unique<ComPort>(settings, std::move(b));
    port->portNumber.store(3);
  }
  DeviceSettings settings;
  RecordingBackend* backend;
  std::unique_ptr<ComPort> port;
  TextReport report;
};

TEST_F(ComPortRules, ErrorCodesGiveTheirTexts) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {2, "данного COM-порта не существует"}, {5, "COM-порт занят другим приложением"},
      {31, "COM-порт не работает"},           {13, "какая-то ошибка (№13)"},
      {1167, "какая-то ошибка (№1167)"},
  };
  for (const Case& c : cases) {
    backend->results = {c.code};
    EXPECT_EQ(port->open(115200, 100, report), c.code);
    EXPECT_EQ(report.lastError(), c.text);
  }
}

TEST_F(ComPortRules, ResetWaitIsTheBurstTimeAtTheSpeed) {
  struct Case {
    std::uint32_t baud;
    std::uint32_t wait;
  };
  const Case cases[] = {{115200, 332}, {38400, 996}, {9600, 3984}, {600, 63750}};
  for (const Case& c : cases) {
    backend->results = {5};  // set by every attempt, failed ones too
    port->open(c.baud, 100, report);
    EXPECT_EQ(port->resetWaitMs.load(), c.wait) << c.baud;
    port->open(c.baud, 100, report);
    EXPECT_EQ(port->resetWaitMs.load(), c.wait) << c.baud;
  }
}

TEST_F(ComPortRules, ParityChoiceIsOneShotAndSurvivesAFailedOpen) {
  port->parityChoice.store(1);
  backend->results = {2, 0, 0};
  EXPECT_EQ(port->open(9600, 25, report), 2);
  EXPECT_EQ(port->parityChoice.load(), 1);
  EXPECT_EQ(port->open(9600, 25, report), 0);
  EXPECT_EQ(port->parityChoice.load(), 0);
  port->close();
  EXPECT_EQ(port->open(115200, 100, report), 0);
  ASSERT_EQ(backend->opens.size(), 3u);
  EXPECT_EQ(backend->opens[0].parity, 1);
  EXPECT_EQ(backend->opens[1].parity, 1);
  EXPECT_EQ(backend->opens[2].parity, 0);
  EXPECT_EQ(backend->opens[1].path, "/dev/zq-test-port");
  EXPECT_EQ(backend->opens[1].timeout, 25u);
}

TEST_F(ComPortRules, PortNumberWithoutEntryIsTheSystemsName) {
  port->portNumber.store(4);
  EXPECT_EQ(port->devicePath(), systemPortPath(4));
}

}  // namespace
}  // namespace zq
