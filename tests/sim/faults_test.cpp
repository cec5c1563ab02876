// Each fault class, shown on the line: a TIBOR-1 (no entry frames, bootloader at 115200) with
// one --fault rule, driven frame by frame. Frame 1 is the entry burst.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "catalogue/device_settings.h"
#include "protocol/frames.h"
#include "sim/faults.h"
#include "tests/sim/harness.h"

namespace simtest {
namespace {

using namespace std::chrono_literals;

constexpr int kTibor = 15;

class FaultLine : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra) {
    std::vector<std::string> args{"serial", "--index", std::to_string(kTibor), "--link",
                                  (dir_ / "tty").string(), "--trace", (dir_ / "trace").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(sim_.start(args, dir_ / "err")) << sim_.error();
    line_ = std::make_unique<Line>(dir_ / "tty");
    ASSERT_TRUE(line_->ok());
    line_->setSpeed(115200);
    boot_ = std::make_unique<Bootloader>(*line_, key());
  }
  static std::optional<std::uint32_t> key() {
    return zq::deviceSettings().identityKey(zq::ConnectionType::Serial, kTibor);
  }
  // Frame 1: the entry burst and its answer.
  void connect() {
    auto r = boot_->exchange(burst());
    ASSERT_TRUE(r);
    ASSERT_EQ(commandOf(*r), 0x0B);
  }
  Bytes answerTo(const Bytes& challenge, std::uint32_t k) {
    std::uint8_t a[11];
    zq::buildIdentityAnswerFrame(a, zq::IdentityAnswer(zq::getU32(challenge.data() + 5), k));
    return Bytes(a, a + 11);
  }
  Bytes sector(std::uint8_t seed) {
    Bytes b(1024);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return b;
  }
  Bytes programAt0(const Bytes& data) {
    Bytes p{0, 0, 0};
    p.reserve(3 + data.size());
    for (auto b : data) p.push_back(b);
    return toolFrame(zq::cmd::kProgram, p);
  }
  TraceFile trace() const { return TraceFile(dir_ / "trace"); }

  TempDir dir_;
  SimProcess sim_;
  std::unique_ptr<Line> line_;
  std::unique_ptr<Bootloader> boot_;
};

TEST_F(FaultLine, SilentDeviceAnswersNothing) {
  start({"--fault", "silent"});
  line_->write(burst());
  ASSERT_GE(trace().waitFor("boot dead ADEAEE"), 0);
  EXPECT_TRUE(line_->quiet(300ms));
  line_->write(toolFrame(zq::cmd::kReadSerial));
  EXPECT_TRUE(line_->quiet(300ms));
  EXPECT_EQ(trace().count(" tx "), 0);
}

TEST_F(FaultLine, VanishedDeviceStaysGone) {
  start({"--fault", "vanish@3"});
  connect();
  ASSERT_TRUE(boot_->exchange(toolFrame(zq::cmd::kReadSerial)));  // frame 2
  line_->write(toolFrame(zq::cmd::kReadSerial));                  // frame 3: power lost
  ASSERT_GE(trace().waitFor("-- power lost at frame 3"), 0);
  EXPECT_TRUE(line_->quiet(300ms));
  line_->write(burst());
  line_->write(toolFrame(zq::cmd::kReadSerial));
  ASSERT_GE(trace().waitFor("boot dead"), 0);
  EXPECT_TRUE(line_->quiet(300ms));
}

TEST_F(FaultLine, DroppedReplyThenTheRetryIsAnswered) {
  start({"--fault", "drop-reply@2"});
  connect();
  line_->write(toolFrame(zq::cmd::kReadSerial));
  ASSERT_GE(trace().waitFor("-- reply dropped"), 0);
  EXPECT_TRUE(line_->quiet(300ms));
  auto r = boot_->exchange(toolFrame(zq::cmd::kReadSerial));
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), zq::cmd::kReadSerial);
}

TEST_F(FaultLine, CorruptedTruncatedAndNoisyReplies) {
  start({"--fault", "corrupt-crc@2", "--fault", "truncate@3", "--fault", "noise=20@4"});
  connect();
  // Frame 2: a whole frame whose CRC does not check.
  auto r = boot_->exchange(toolFrame(zq::cmd::kReadSerial));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 11u);
  EXPECT_FALSE(crcOk(*r));
  // Frame 3: half a frame.
  line_->write(toolFrame(zq::cmd::kReadSerial));
  const Bytes half = line_->read(11, 500ms);
  EXPECT_EQ(half.size(), 5u);
  EXPECT_EQ(hex(Bytes(half.begin(), half.begin() + 2)), "4865");
  // Frame 4: twenty noise bytes without 0x65, then the reply.
  line_->write(toolFrame(zq::cmd::kReadSerial));
  const Bytes noisy = line_->read(31, 2s);
  ASSERT_EQ(noisy.size(), 31u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_NE(noisy[i], 0x65) << i;
  const Bytes tail(noisy.begin() + 20, noisy.end());
  EXPECT_EQ(hex(Bytes(tail.begin(), tail.begin() + 5)), "4865050009");
  EXPECT_TRUE(crcOk(tail));
}

TEST_F(FaultLine, RefusalsUntilTheCountIsUsedUp) {
  start({"--fault", "refuse@2:2"});
  connect();
  for (int i = 0; i < 2; ++i) {
    auto r = boot_->exchange(toolFrame(zq::cmd::kReadSerial));
    ASSERT_TRUE(r);
    EXPECT_EQ(commandOf(*r), zq::cmd::kRefused);
  }
  auto r = boot_->exchange(toolFrame(zq::cmd::kReadSerial));
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), zq::cmd::kReadSerial);
}

TEST_F(FaultLine, ChallengesBeforeTheReply) {
  start({"--no-challenge", "--fault", "challenge=3@2"});
  connect();
  EXPECT_EQ(boot_->challengesAnswered(), 0);
  auto r = boot_->exchange(toolFrame(zq::cmd::kReadSerial));
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), zq::cmd::kReadSerial);
  EXPECT_EQ(boot_->challengesAnswered(), 3);
}

TEST_F(FaultLine, MoreChallengesThanTheToolAnswers) {
  // The tool's receiver gives up when a sixteenth challenge comes; the device sends it.
  start({"--fault", "challenge=16@1"});
  line_->write(burst());
  for (int i = 0; i < 16; ++i) {
    auto c = line_->frame();
    ASSERT_TRUE(c) << "challenge " << i + 1;
    ASSERT_EQ(commandOf(*c), zq::cmd::kIdentity);
    line_->write(answerTo(*c, *key()));
  }
  auto r = line_->frame();
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), 0x0B);
}

TEST_F(FaultLine, WrongKeyAcceptsNoAnswer) {
  start({"--fault", "wrong-key@2"});
  connect();
  line_->write(toolFrame(zq::cmd::kReadSerial));
  for (int i = 0; i < 20; ++i) {
    auto c = line_->frame();
    ASSERT_TRUE(c);
    ASSERT_EQ(commandOf(*c), zq::cmd::kIdentity) << "answer " << i << " was taken";
    line_->write(answerTo(*c, *key()));
  }
  // The tool has moved on: its next frame is served.
  line_->discardInput();
  line_->write(toolFrame(zq::cmd::kReadSerial));
  auto r = line_->frame();
  ASSERT_TRUE(r);
  while (commandOf(*r) == zq::cmd::kIdentity) {
    r = line_->frame();
    ASSERT_TRUE(r);
  }
  EXPECT_EQ(commandOf(*r), zq::cmd::kReadSerial);
}

TEST_F(FaultLine, RepeatedAnswerAfterARefusalRetriesTheFrame) {
  // The tool answers a refusal that follows an identity answer with the answer again.
  start({"--fault", "challenge@2", "--fault", "refuse@2"});
  connect();
  line_->write(toolFrame(zq::cmd::kReadSerial));
  auto c = line_->frame();
  ASSERT_TRUE(c);
  ASSERT_EQ(commandOf(*c), zq::cmd::kIdentity);
  const Bytes answer = answerTo(*c, *key());
  line_->write(answer);
  auto r = line_->frame();
  ASSERT_TRUE(r);
  ASSERT_EQ(commandOf(*r), zq::cmd::kRefused);
  line_->write(answer);
  r = line_->frame();
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), zq::cmd::kReadSerial);
}

TEST_F(FaultLine, VerifyFlipAndProgramCodeCountTheirOwnCommand) {
  start({"--fault", "verify-flip=9@1", "--fault", "program-code@2"});
  connect();
  const Bytes data = sector(3);
  auto r = boot_->exchange(programAt0(data));  // program 1
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), zq::cmd::kProgram);
  r = boot_->exchange(programAt0(data));  // program 2: the reply carries another code
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), zq::cmd::kVerify);
  for (int pass = 0; pass < 2; ++pass) {
    r = boot_->exchange(toolFrame(zq::cmd::kVerify, {0, 0, 0}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 8u + 1024 + 2);
    ASSERT_TRUE(crcOk(*r));
    for (std::size_t i = 0; i < 1024; ++i) {
      const std::uint8_t want = pass == 0 && i == 9 ? data[i] ^ 0x01 : data[i];
      ASSERT_EQ((*r)[8 + i], want) << "pass " << pass << " byte " << i;
    }
  }
}

TEST_F(FaultLine, CommandFilterCountsOnlyThatCommand) {
  start({"--fault", "drop-reply@1/03"});
  connect();
  ASSERT_TRUE(boot_->exchange(toolFrame(zq::cmd::kReadSerial)));
  line_->write(programAt0(sector(1)));
  ASSERT_GE(trace().waitFor("-- reply dropped"), 0);
  EXPECT_TRUE(line_->quiet(300ms));
  auto r = boot_->exchange(programAt0(sector(1)));
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), zq::cmd::kProgram);
}

// The delay is read from the simulator's own clock in the trace, not measured here.
TEST_F(FaultLine, DelayedReply) {
  start({"--fault", "delay-ms=300@2"});
  connect();
  auto r = boot_->exchange(toolFrame(zq::cmd::kReadSerial), 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(commandOf(*r), zq::cmd::kReadSerial);
  const auto lines = trace().lines();
  double rx = -1, tx = -1;
  for (const auto& l : lines) {
    if (l.find(" rx ") != std::string::npos && l.find("486A010009D10C") != std::string::npos)
      rx = std::atof(l.c_str());
    if (l.find(" tx ") != std::string::npos && l.find("4865050009") != std::string::npos)
      tx = std::atof(l.c_str());
  }
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  EXPECT_GE(tx - rx, 300.0);
}

TEST_F(FaultLine, FramesBeforeTheBurstAreNotTaken) {
  start({});
  line_->write(toolFrame(zq::cmd::kReadSerial));
  ASSERT_GE(trace().waitFor("-- frame before the entry burst"), 0);
  EXPECT_TRUE(line_->quiet());
  connect();
  auto r = boot_->exchange(toolFrame(0x33));
  ASSERT_TRUE(r);
  EXPECT_EQ(hex(*r), hex(zq::buildSerialFrame(zq::kMarkerDevice, zq::cmd::kRefused, std::vector<std::uint8_t>{0x33})));
}

// ---- the rule syntax -------------------------------------------------------------------------

struct Hits {
  const char* rule;
  std::vector<int> frames;  // command of each frame fed (-1 burst)
  std::string hit;          // '1' where the rule hit
};

class FaultRules : public ::testing::TestWithParam<Hits> {};

bool hits(const sim::FrameFaults& f) {
  return f.vanish || f.drop || f.corrupt || f.truncate || f.refuse || f.wrongKey || f.noise > 0 ||
         f.delayMs > 0 || f.challenges > 0 || f.verifyFlip >= 0 || f.programCode >= 0;
}

TEST_P(FaultRules, HitTheNamedFrames) {
  sim::FaultPlan plan;
  plan.add(GetParam().rule);
  std::string got;
  for (int c : GetParam().frames) got += hits(plan.next(c)) ? '1' : '0';
  EXPECT_EQ(got, GetParam().hit);
}

INSTANTIATE_TEST_SUITE_P(
    Counting, FaultRules,
    ::testing::Values(Hits{"refuse@2:3", {-1, 9, 9, 9, 9, 9}, "011100"},
                      Hits{"drop-reply", {-1, 9, 3}, "111"},
                      Hits{"corrupt-crc@2/03", {-1, 3, 9, 3, 3}, "00010"},
                      Hits{"noise=4@1/burst", {9, -1, -1}, "010"},
                      Hits{"vanish@3", {-1, 9, 9, 9, 3}, "00111"},
                      Hits{"verify-flip@2", {2, 3, 2, 2}, "0010"},
                      Hits{"program-code", {3, 2, 3}, "101"},
                      Hits{"delay-ms=5@2:2", {1, 1, 1, 1}, "0110"}));

TEST(FaultRuleSyntax, RefusesBadRules) {
  for (const char* bad : {"bogus", "delay-ms", "refuse=3", "drop-reply@0", "refuse@2:0",
                          "challenge=0", "drop-reply/zz", "noise=x", "verify-flip=1024",
                          "drop-reply@1/100"}) {
    sim::FaultPlan plan;
    EXPECT_THROW(plan.add(bad), std::invalid_argument) << bad;
  }
  const auto r = runZqsim({"serial", "--index", "15", "--link", "/nonexistent/x", "--fault", "bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unknown fault"), std::string::npos) << r.err;
}

TEST(FaultRuleSyntax, HelpDocumentsEveryKind) {
  const auto r = runZqsim({"--help"});
  ASSERT_EQ(r.status, 0);
  for (const char* kind : {"silent", "vanish", "drop-reply", "corrupt-crc", "truncate", "noise",
                           "refuse", "challenge", "wrong-key", "verify-flip", "program-code",
                           "delay-ms"})
    EXPECT_NE(r.out.find(std::string("  ") + kind), std::string::npos) << kind;
}

}  // namespace
}  // namespace simtest
