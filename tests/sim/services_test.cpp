// The service commands on the line (serial number, settings reset, metrology readout, the CPU
// board's clock and FRAM, HALDA-5's flash test and NAND stream), the state kept between runs,
// and the wire-rate pacing.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <thread>

#include "catalogue/device_settings.h"
#include "protocol/frames.h"
#include "tests/sim/harness.h"

namespace simtest {
namespace {

using namespace std::chrono_literals;

// A device of one model, started in its bootloader and connected.
class Connected {
 public:
  Connected(int index, std::vector<std::string> extra = {}, std::uint32_t baud = 115200)
      : index_(index) {
    std::vector<std::string> args{"serial", "--index", std::to_string(index), "--link",
                                  (dir_ / "tty").string(), "--in-bootloader",
                                  "--trace", (dir_ / "trace").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    started_ = sim_.start(args, dir_ / "err");
    if (!started_) return;
    line_ = std::make_unique<Line>(dir_ / "tty");
    line_->setSpeed(baud);
    boot_ = std::make_unique<Bootloader>(
        *line_, zq::deviceSettings().identityKey(zq::ConnectionType::Serial, index));
    auto r = boot_->exchange(burst());
    connected_ = r && commandOf(*r) == 0x0B;
  }
  bool ok() const { return started_ && connected_; }
  std::string error() const { return sim_.error(); }
  std::optional<Bytes> exchange(std::uint8_t code, const Bytes& payload = {}) {
    return boot_->exchange(toolFrame(code, payload));
  }
  int stop(int signal = SIGTERM) { return sim_.stop(signal); }
  Line& line() { return *line_; }
  const TempDir& dir() const { return dir_; }
  std::string errText() const {
    const Bytes e = readFile(dir_ / "err");
    return std::string(e.begin(), e.end());
  }

 private:
  int index_;
  TempDir dir_;
  SimProcess sim_;
  std::unique_ptr<Line> line_;
  std::unique_ptr<Bootloader> boot_;
  bool started_ = false;
  bool connected_ = false;
};

Bytes u24(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16)};
}

Bytes dataOf(const Bytes& reply, std::size_t at) {
  if (reply.size() < at + 1024 + 2) return {};
  return Bytes(reply.begin() + static_cast<long>(at), reply.begin() + static_cast<long>(at) + 1024);
}

Bytes dumped(const std::filesystem::path& state, const char* what, const TempDir& dir) {
  const auto out = dir / (std::string(what) + ".bin");
  const auto r = runZqsim({"dump", "--state", state.string(), std::string("--") + what, out.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return readFile(out);
}

TEST(Services, SerialNumberIsWrittenOnceAndKept) {
  TempDir keep;
  const auto state = keep / "state";
  {
    Connected d(0, {"--state", state.string()});
    ASSERT_TRUE(d.ok()) << d.error();
    auto r = d.exchange(zq::cmd::kWriteSerial, {0x78, 0x56, 0x34, 0x12});
    ASSERT_TRUE(r);
    EXPECT_EQ(hex(payloadOf(*r)), "00");
    r = d.exchange(zq::cmd::kWriteSerial, {1, 2, 3, 4});
    ASSERT_TRUE(r);
    EXPECT_EQ(hex(payloadOf(*r)), "01") << "already written";
    EXPECT_EQ(d.stop(), 0);
  }
  Connected d(0, {"--state", state.string(), "--serial", "99"});
  ASSERT_TRUE(d.ok()) << d.error();
  auto r = d.exchange(zq::cmd::kReadSerial);
  ASSERT_TRUE(r);
  EXPECT_EQ(hex(payloadOf(*r)), "78563412");
}

TEST(Services, FreshSerialNumberFromTheCommandLine) {
  Connected d(15, {"--serial", "0x01020304"});
  ASSERT_TRUE(d.ok()) << d.error();
  auto r = d.exchange(zq::cmd::kReadSerial);
  ASSERT_TRUE(r);
  EXPECT_EQ(hex(payloadOf(*r)), "04030201");
}

TEST(Services, CommandsOutsideTheModelsProcedureAreRefused) {
  struct Probe {
    int index;
    std::uint8_t code;
    Bytes payload;
    bool served;
  };
  const Probe probes[] = {
      {0, zq::cmd::kResetSettings, {}, true},     {15, zq::cmd::kResetSettings, {}, false},
      {23, zq::cmd::kWriteSerial, {1, 0, 0, 0}, false}, {16, zq::cmd::kWriteSerial, {1, 0, 0, 0}, true},
      {23, zq::cmd::kErase, {0x10, 0}, false},     // ORVEL-2 (V1) Ethernet: plain erase only
      {0, 0x04, {0, 0, 0}, false},                 // no metrology area
      {0, zq::cmd::kClockRead, {}, false},         {30, zq::cmd::kClockRead, {}, false},
      {22, 0x05, {}, true},                        {0, 0x07, {}, false},
  };
  for (const auto& p : probes) {
    const std::uint32_t baud = p.index == 25 || p.index == 30 ? 38400 : 115200;
    Connected d(p.index, {}, baud);
    ASSERT_TRUE(d.ok()) << d.error();
    auto r = d.exchange(p.code, p.payload);
    ASSERT_TRUE(r);
    EXPECT_EQ(commandOf(*r) != zq::cmd::kRefused, p.served)
        << "model " << p.index << " command " << int(p.code);
  }
}

TEST(Services, MetrologyAreaReadsOutAsSaved) {
  TempDir keep;
  const auto state = keep / "state";
  Connected d(10, {"--state", state.string()});
  ASSERT_TRUE(d.ok()) << d.error();
  Bytes area;
  for (std::uint32_t i = 0; i < 32; ++i) {
    auto r = d.exchange(0x04, u24(i * 1024));
    ASSERT_TRUE(r);
    ASSERT_EQ(commandOf(*r), 0x04);
    const Bytes block = dataOf(*r, 8);
    ASSERT_EQ(block.size(), 1024u);
    area.insert(area.end(), block.begin(), block.end());
  }
  auto r = d.exchange(0x04, u24(32 * 1024));
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), zq::cmd::kRefused);
  EXPECT_EQ(d.stop(), 0);
  EXPECT_EQ(dumped(state, "metrology", keep), area);
}

TEST(Services, CpuBoardClockAndFram) {
  TempDir keep;
  const auto state = keep / "state";
  Connected d(25, {"--state", state.string()}, 38400);
  ASSERT_TRUE(d.ok()) << d.error();
  // 26.12.2026 09:07:12, a Saturday.
  auto r = d.exchange(zq::cmd::kClockSet, {0x12, 0x07, 0x09, 0x06, 0x26, 0x12, 0x26});
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), zq::cmd::kClockSet);
  r = d.exchange(zq::cmd::kClockRead);
  ASSERT_TRUE(r);
  ASSERT_EQ(commandOf(*r), zq::cmd::kClockRead);
  Bytes t = payloadOf(*r);
  ASSERT_EQ(t.size(), 7u);
  EXPECT_EQ(hex(Bytes(t.begin() + 1, t.end())), "070906261226");  // the seconds go on
  r = d.exchange(zq::cmd::kClockSet, {0x12, 0x07, 0x09, 0x06, 0x31, 0x02, 0x26});  // 31 February
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), zq::cmd::kRefused);
  r = d.exchange(zq::cmd::kClockSet, {0x1A, 0x07, 0x09, 0x06, 0x26, 0x12, 0x26});  // not BCD
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), zq::cmd::kRefused);

  r = d.exchange(zq::cmd::kFramFill, {0x1F});
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), zq::cmd::kFramFill);
  Bytes block(1024);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i ^ 0x5C);
  Bytes write = u24(3 * 1024);
  write.reserve(3 + block.size());
  for (auto b : block) write.push_back(b);
  r = d.exchange(zq::cmd::kFramWrite, write);
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), zq::cmd::kFramWrite);
  r = d.exchange(zq::cmd::kFramRead, u24(3 * 1024));
  ASSERT_TRUE(r);
  EXPECT_EQ(dataOf(*r, 8), block);
  r = d.exchange(zq::cmd::kFramRead, u24(4 * 1024));
  ASSERT_TRUE(r);
  EXPECT_EQ(dataOf(*r, 8), Bytes(1024, 0x1F));
  r = d.exchange(zq::cmd::kFramRead, u24(32 * 1024));
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), zq::cmd::kRefused);
  EXPECT_EQ(d.stop(), 0);

  Bytes fram(32 * 1024, 0x1F);
  std::copy(block.begin(), block.end(), fram.begin() + 3 * 1024);
  EXPECT_EQ(dumped(state, "fram", keep), fram);
  // The clock offset is kept: a new run still reads 2026.
  Connected again(25, {"--state", state.string()}, 38400);
  ASSERT_TRUE(again.ok()) << again.error();
  r = again.exchange(zq::cmd::kClockRead);
  ASSERT_TRUE(r);
  t = payloadOf(*r);
  ASSERT_EQ(t.size(), 7u);
  EXPECT_EQ(hex(Bytes(t.begin() + 3, t.end())), "06261226");
}

TEST(Services, Halda5FlashTestAndNandStream) {
  TempDir keep;
  const auto state = keep / "state";
  Connected d(22, {"--state", state.string()});
  ASSERT_TRUE(d.ok()) << d.error();
  auto r = d.exchange(0x07);
  ASSERT_TRUE(r);
  EXPECT_EQ(hex(*r).substr(8, 4), "0700");
  r = d.exchange(0x04, {0x00, 1, 2, 3});  // data before the start frame
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), zq::cmd::kRefused);
  r = d.exchange(0x05);
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), 0x05);
  Bytes stream;
  auto data = [&](std::uint8_t code, std::size_t n, std::uint8_t seed) {
    Bytes p{0x00};
    for (std::size_t i = 0; i < n; ++i) {
      p.push_back(static_cast<std::uint8_t>(seed + i * 3));
      stream.push_back(p.back());
    }
    return d.exchange(code, p);
  };
  r = data(0x04, 512, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), 0x04);
  r = d.exchange(0x04, {0x04});  // a new address segment
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), 0x04);
  r = data(0x06, 488, 9);
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), 0x06);
  r = data(0x06, 513, 9);  // more than a chunk
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), zq::cmd::kRefused);
  stream.resize(stream.size() - 513);
  r = d.exchange(0x06, {0x05});
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), 0x06);
  r = data(0x06, 4, 0);  // after the end frame
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), zq::cmd::kRefused);
  stream.resize(stream.size() - 4);
  EXPECT_EQ(d.stop(), 0);
  EXPECT_EQ(dumped(state, "nand", keep), stream);
}

// A killed simulator still leaves the state of its last batch of commands.
TEST(State, SurvivesAKill) {
  TempDir keep;
  const auto state = keep / "state";
  Connected d(15, {"--state", state.string()});
  ASSERT_TRUE(d.ok()) << d.error();
  Bytes p{0, 0, 0};
  p.reserve(3 + 1024);
  for (int i = 0; i < 1024; ++i) p.push_back(static_cast<std::uint8_t>(i * 5));
  auto r = d.exchange(zq::cmd::kProgram, p);
  ASSERT_TRUE(r);
  ASSERT_EQ(commandOf(*r), zq::cmd::kProgram);
  ASSERT_GE(TraceFile(d.dir() / "trace").waitFor("tx 115200-8N1 boot frame 486504000300"), 0);
  // Wait for the save that follows the batch.
  Bytes flash;
  for (int i = 0; i < 400; ++i) {
    if (std::filesystem::exists(state)) {
      flash = dumped(state, "flash", keep);
      if (flash.size() == 32 * 1024 && flash[4 * 1024 + 1] == 5) break;
    }
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(d.stop(SIGKILL), -SIGKILL);
  flash = dumped(state, "flash", keep);
  ASSERT_EQ(flash.size(), 32u * 1024);
  EXPECT_EQ(Bytes(flash.begin() + 4 * 1024, flash.begin() + 5 * 1024), Bytes(p.begin() + 3, p.end()));
  EXPECT_EQ(flash[0], 0xFF);
}

// A state that cannot reach the disk does not hold the device up, but it fails the run, once
// said, however many saves failed.
TEST(State, ThatCannotBeSavedFailsTheRunWithOneMessage) {
  TempDir keep;
  const auto state = keep / "no-such-folder" / "state";
  Connected d(15, {"--state", state.string()});
  ASSERT_TRUE(d.ok()) << d.error();
  Bytes p(3 + 1024, 0x5A);
  p[0] = p[1] = p[2] = 0;  // the address of sector 0
  for (int round = 0; round < 2; ++round) {
    auto r = d.exchange(zq::cmd::kProgram, p);
    ASSERT_TRUE(r);
    EXPECT_EQ(commandOf(*r), zq::cmd::kProgram);
    std::this_thread::sleep_for(400ms);  // past the save that follows a batch
  }
  EXPECT_EQ(d.stop(SIGINT), 1);
  const std::string err = d.errText();
  const auto first = err.find("zqsim: ");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find(state.filename().string(), first), std::string::npos) << err;
  EXPECT_EQ(err.find("zqsim: ", first + 1), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(state));
}

TEST(State, BelongsToOneModel) {
  TempDir keep;
  const auto state = keep / "state";
  {
    Connected d(15, {"--state", state.string()});
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d.stop(), 0);
  }
  const auto r = runZqsim({"serial", "--index", "16", "--link", (keep / "tty").string(), "--state",
                           state.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("holds serial model 15"), std::string::npos) << r.err;
  const auto bad = runZqsim({"dump", "--state", (keep / "missing").string(), "--flash", (keep / "x").string()});
  EXPECT_NE(bad.status, 0);
}

TEST(Lifecycle, StopRemovesTheLinkAndReportsTheWireTime) {
  TempDir keep;
  Connected d(15);
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_TRUE(std::filesystem::is_symlink(d.dir() / "tty"));
  EXPECT_EQ(d.stop(SIGINT), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(d.dir() / "tty")));
  const std::string err = d.errText();
  const auto at = err.find("wire time: ");
  ASSERT_NE(at, std::string::npos) << err;
  double ms = 0;
  unsigned long long received = 0, sent = 0;
  ASSERT_EQ(std::sscanf(err.c_str() + at, "wire time: %lf ms (%llu bytes received, %llu sent)", &ms,
                        &received, &sent),
            3)
      << err;
  // Everything went at 115200 baud, 10 bits a character.
  EXPECT_NEAR(ms, static_cast<double>(received + sent) * 10 * 1000 / 115200, 0.01);
  EXPECT_EQ(received, 3825u + 11);  // the burst and the identity answer
}

// Paced, the burst takes its wire time before the device can answer it: the simulator's own
// clock in the trace shows the answer going out no earlier than the last burst byte arrives.
TEST(Pacing, BurstTakesItsWireTime) {
  Connected d(15, {"--pace"});
  ASSERT_TRUE(d.ok()) << d.error();
  const auto lines = TraceFile(d.dir() / "trace").lines();
  double burstAt = -1, answerAt = -1;
  for (const auto& l : lines) {
    if (burstAt < 0 && l.find(" rx 115200-8N1 boot burst ") != std::string::npos) burstAt = std::atof(l.c_str());
    if (answerAt < 0 && l.find(" tx 115200-8N1 boot frame 48650500") != std::string::npos)
      answerAt = std::atof(l.c_str());
  }
  ASSERT_GE(burstAt, 0);
  ASSERT_GE(answerAt, 0);
  EXPECT_GE(answerAt - burstAt, 3824 * 10 * 1000.0 / 115200);
}

}  // namespace
}  // namespace simtest
