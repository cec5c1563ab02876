// Each fault class, shown on the line: a TIBOR-1 (no entry frames, bootloader at 115200) with
// one --fault rule, driven frame by frame. Frame 1 is the entry burst.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

#include "catalogue/device_settings.h"
#include "protocol/frames.h"
#include "sim/ethernet_device.h"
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

// Every rule zqsim takes is carried out on the link or refused with the link's name; the letters
// name the links that carry the rule out: s serial, u udp, t tcp, h usb. (What each rule does
// on a link: the serial line tests above, the USB bus tests, the Ethernet update tests.)
TEST(FaultLinks, EveryRuleIsCarriedOutByALinkOrRefusedWithTheLinksName) {
  const std::pair<const char*, const char*> rules[] = {
      {"silent", "suth"},       {"vanish@3", "suth"},    {"drop-reply", "suth"},   {"corrupt-crc", "suth"},
      {"truncate", "suth"},     {"noise", "s--h"},       {"refuse", "suth"},       {"challenge", "suth"},
      {"wrong-key", "suth"},    {"verify-flip", "suth"}, {"program-code", "suth"}, {"delay-ms=300", "suth"},
      {"duplicate", "-ut-"},    {"reorder", "-ut-"},     {"foreign", "-u--"},      {"hang-up", "--t-"},
      {"bad-number", "---h"},   {"bad-length=4", "---h"},
  };
  struct Link {
    char letter;
    const char* name;
    std::vector<std::string> args;  // stops at a later check when the rule is taken
    const char* later;
  };
  const Link links[] = {
      {'s', "serial", {"serial", "--link", "/nonexistent/x"}, "--model or --index is needed"},
      {'u', "udp", {"udp", "--address", "127.0.0.9"}, "--model or --index is needed"},
      {'t', "tcp", {"tcp", "--address", "127.0.0.9"}, "--model or --index is needed"},
      {'h', "usb", {"usb", "--devices", "nosuchkey"}, "unknown USB key"},
  };
  for (const auto& [rule, carriedBy] : rules) {
    for (const Link& link : links) {
      std::vector<std::string> args = link.args;
      args.insert(args.end(), {"--fault", rule});
      const auto r = runZqsim(args);
      EXPECT_EQ(r.status, 2) << rule << " " << link.name;
      const bool carried = std::string_view(carriedBy).find(link.letter) != std::string_view::npos;
      const std::string refusal = "is not carried out on the " + std::string(link.name) + " link";
      if (carried) {
        EXPECT_NE(r.err.find(link.later), std::string::npos) << rule << " " << link.name << ": " << r.err;
      } else {
        EXPECT_NE(r.err.find(refusal), std::string::npos) << rule << " " << link.name << ": " << r.err;
        EXPECT_NE(r.err.find(std::string("\"") + rule + "\""), std::string::npos) << r.err;
      }
    }
  }
}

// The tool's side of a UDP bootloader conversation: datagrams to the device's address and port
// from a socket on 127.0.0.1, and what comes back with the address it came from.
class UdpPeer {
 public:
  UdpPeer(std::uint32_t device, std::uint16_t port) : device_(device), port_(port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UdpPeer() { ::close(fd_); }
  void send(const Bytes& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(device_);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  struct Datagram {
    Bytes bytes;
    std::uint32_t from = 0;
  };
  // The datagrams that come until none comes for `quiet`.
  std::vector<Datagram> receive(std::chrono::milliseconds quiet = std::chrono::milliseconds(400)) {
    std::vector<Datagram> out;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
      std::uint8_t buffer[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return out;
      out.push_back({Bytes(buffer, buffer + n), ntohl(from.sin_addr.s_addr)});
    }
  }

 private:
  std::uint32_t device_;
  std::uint16_t port_;
  int fd_ = -1;
};

std::string ipText(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

struct UdpFaultCase {
  const char* rule;       // hits frame 2 (frame 1 is the connect request)
  std::uint8_t command;   // frame 2
  std::function<void(const std::vector<UdpPeer::Datagram>& replies, std::uint32_t device,
                     std::uint32_t modelCode, UdpPeer& peer)> check;
};

// Each rule that zqsim udp takes, on the reply to one command after the connect.
TEST(UdpFaults, EveryFaultRuleChangesTheReplyAsItSays) {
  const sim::EthernetModel* model = nullptr;
  for (const sim::EthernetModel& m : sim::ethernetModels())
    if (!m.tcp && model == nullptr) model = &m;
  ASSERT_NE(model, nullptr);
  const std::uint32_t code = model->modelCode;
  using Replies = std::vector<UdpPeer::Datagram>;
  const auto good = [](const Replies& r, std::uint32_t modelCode, std::uint8_t command) {
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(zq::checkUdpFrame(r[0].bytes.data(), r[0].bytes.size(), modelCode), zq::FrameCheck::Ok);
    EXPECT_EQ(zq::getU16(r[0].bytes.data() + 10), command);
  };
  const auto codeOf = [](const Replies& r) { return r.empty() ? -1 : int(zq::getU16(r[0].bytes.data() + 10)); };
  const UdpFaultCase cases[] = {
      {"", zq::cmd::kReadSerial, [&](const Replies& r, std::uint32_t, std::uint32_t m, UdpPeer&) { good(r, m, zq::cmd::kReadSerial); }},
      {"drop-reply@2", zq::cmd::kReadSerial, [](const Replies& r, std::uint32_t, std::uint32_t, UdpPeer&) { EXPECT_TRUE(r.empty()); }},
      {"vanish@2", zq::cmd::kReadSerial, [](const Replies& r, std::uint32_t, std::uint32_t m, UdpPeer& peer) {
         EXPECT_TRUE(r.empty());
         peer.send(zq::buildUdpFrame(m, zq::cmd::kReadSerial, {}));
         EXPECT_TRUE(peer.receive().empty());  // for good
       }},
      {"corrupt-crc@2", zq::cmd::kReadSerial, [](const Replies& r, std::uint32_t, std::uint32_t m, UdpPeer&) {
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(zq::checkUdpFrame(r[0].bytes.data(), r[0].bytes.size(), m), zq::FrameCheck::BadCrc);
       }},
      {"truncate@2", zq::cmd::kReadSerial, [](const Replies& r, std::uint32_t, std::uint32_t m, UdpPeer&) {
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0].bytes.size(), zq::buildUdpFrame(m, zq::cmd::kReadSerial, Bytes(4)).size() / 2);
       }},
      {"refuse@2", zq::cmd::kReadSerial, [&](const Replies& r, std::uint32_t, std::uint32_t, UdpPeer&) {
         EXPECT_EQ(codeOf(r), zq::cmd::kRefused);
       }},
      {"challenge@2", zq::cmd::kReadSerial, [&](const Replies& r, std::uint32_t, std::uint32_t, UdpPeer&) {
         EXPECT_EQ(codeOf(r), zq::cmd::kIdentity);
       }},
      {"wrong-key@2", zq::cmd::kReadSerial, [&](const Replies& r, std::uint32_t, std::uint32_t, UdpPeer&) {
         EXPECT_EQ(codeOf(r), zq::cmd::kIdentity);
       }},
      {"verify-flip@1", zq::cmd::kVerify, [&](const Replies& r, std::uint32_t, std::uint32_t m, UdpPeer&) {
         good(r, m, zq::cmd::kVerify);
         EXPECT_NE(r[0].bytes[12 + 4 + 5], 0xFF);  // erased flash, one byte changed
         EXPECT_EQ(r[0].bytes[12 + 4 + 4], 0xFF);
       }},
      {"program-code@1", zq::cmd::kProgram, [&](const Replies& r, std::uint32_t, std::uint32_t, UdpPeer&) {
         EXPECT_EQ(codeOf(r), zq::cmd::kVerify);
       }},
      {"delay-ms=300@2", zq::cmd::kReadSerial, [&](const Replies& r, std::uint32_t, std::uint32_t m, UdpPeer& peer) {
         EXPECT_TRUE(r.empty());  // nothing within the first 100 ms
         good(peer.receive(std::chrono::milliseconds(2000)), m, zq::cmd::kReadSerial);
       }},
      {"duplicate@2", zq::cmd::kReadSerial, [](const Replies& r, std::uint32_t, std::uint32_t, UdpPeer&) {
         ASSERT_EQ(r.size(), 2u);
         EXPECT_EQ(r[0].bytes, r[1].bytes);
       }},
      {"reorder@2", zq::cmd::kReadSerial, [&](const Replies& r, std::uint32_t, std::uint32_t m, UdpPeer& peer) {
         EXPECT_TRUE(r.empty());  // held back
         peer.send(zq::buildUdpFrame(m, zq::cmd::kKeepAlive, {}));
         const auto both = peer.receive();
         ASSERT_EQ(both.size(), 2u);
         EXPECT_EQ(zq::getU16(both[0].bytes.data() + 10), zq::cmd::kKeepAlive);
         EXPECT_EQ(zq::getU16(both[1].bytes.data() + 10), zq::cmd::kReadSerial);
       }},
      {"foreign@2", zq::cmd::kReadSerial, [&](const Replies& r, std::uint32_t device, std::uint32_t m, UdpPeer&) {
         good(r, m, zq::cmd::kReadSerial);
         EXPECT_NE(r[0].from, device);
       }},
  };
  const std::uint32_t base = 0x7F4D0000u | ((static_cast<std::uint32_t>(::getpid()) % 200u + 20u) << 8);
  std::uint32_t host = 10;
  for (const UdpFaultCase& c : cases) {
    SCOPED_TRACE(c.rule);
    const std::uint32_t device = base | host++;
    TempDir dir;
    SimProcess sim;
    std::vector<std::string> args{"udp", "--index", std::to_string(model->index), "--address", ipText(device),
                                  "--no-challenge", "--trace", (dir / "trace").string()};
    if (*c.rule != 0) args.insert(args.end(), {"--fault", c.rule});
    ASSERT_TRUE(sim.start(args, dir / "err")) << sim.error();
    UdpPeer peer(device, zq::deviceSettings().udpPort);
    Bytes connect(48, 0);
    std::memcpy(connect.data(), "boot", 4);
    zq::putU32(connect.data() + 4, code);
    zq::putU32(connect.data() + 8, 0xFFFFFFFFu);
    const std::string& password = zq::deviceSettings().defaultPassword;
    std::memcpy(connect.data() + 16, password.data(), std::min<std::size_t>(password.size(), 32));
    peer.send(connect);
    const auto accepted = peer.receive();
    ASSERT_EQ(accepted.size(), 1u);
    ASSERT_EQ(zq::getU16(accepted[0].bytes.data() + 10), zq::cmd::kAccepted);
    Bytes payload;
    if (c.command == zq::cmd::kVerify) payload = Bytes(4, 0);
    if (c.command == zq::cmd::kProgram) {
      payload = Bytes(4 + 1024, 0);
      zq::putU32(payload.data(), model->window[0].first);
    }
    peer.send(zq::buildUdpFrame(code, c.command, payload));
    const auto replies = peer.receive(std::chrono::milliseconds(100) * (std::string_view(c.rule).starts_with("delay") ? 1 : 4));
    c.check(replies, device, code, peer);
    sim.stop();
  }
}

// The tool's side of a TCP connection to a device: bytes out, bytes in until the line has been
// quiet for a while, and whether the device closed it.
class TcpPeer {
 public:
  TcpPeer(std::uint32_t device, std::uint16_t port) {
    for (int attempt = 0; attempt < 50 && fd_ < 0; ++attempt) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(device);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        fd_ = fd;
      } else {
        ::close(fd);
        ::usleep(20000);
      }
    }
  }
  ~TcpPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void send(const Bytes& d) { [[maybe_unused]] auto n = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL); }
  void send(std::string_view text) { send(Bytes(text.begin(), text.end())); }
  Bytes receive(std::chrono::milliseconds quiet = std::chrono::milliseconds(400)) {
    Bytes out;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
      std::uint8_t buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        return out;
      }
      out.insert(out.end(), buffer, buffer + n);
    }
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

struct TcpFaultCase {
  const char* rule;      // frame 1 is "startup"
  std::uint8_t command;  // frame 2
  std::function<void(const Bytes& reply, TcpPeer& peer)> check;
};

// Each rule that zqsim tcp takes, on the reply to one command in the TCP bootloader.
TEST(TcpFaults, EveryFaultRuleChangesTheReplyAsItSays) {
  const sim::EthernetModel* model = nullptr;
  for (const sim::EthernetModel& m : sim::ethernetModels())
    if (m.tcp && model == nullptr) model = &m;
  ASSERT_NE(model, nullptr);
  const std::size_t serialReply = zq::buildSerialFrame(zq::kMarkerDevice, zq::cmd::kReadSerial, Bytes(4)).size();
  const auto good = [&](const Bytes& r, std::uint8_t command, std::size_t size) {
    ASSERT_EQ(r.size(), size);
    EXPECT_TRUE(crcOk(r));
    EXPECT_EQ(commandOf(r), command);
  };
  const TcpFaultCase cases[] = {
      {"", zq::cmd::kReadSerial, [&](const Bytes& r, TcpPeer&) { good(r, zq::cmd::kReadSerial, serialReply); }},
      {"drop-reply@2", zq::cmd::kReadSerial, [](const Bytes& r, TcpPeer& peer) {
         EXPECT_TRUE(r.empty());
         EXPECT_FALSE(peer.closed());
       }},
      {"vanish@2", zq::cmd::kReadSerial, [](const Bytes& r, TcpPeer& peer) {
         EXPECT_TRUE(r.empty());
         peer.send(toolFrame(zq::cmd::kReadSerial));
         EXPECT_TRUE(peer.receive().empty());
       }},
      {"corrupt-crc@2", zq::cmd::kReadSerial, [&](const Bytes& r, TcpPeer&) {
         ASSERT_EQ(r.size(), serialReply);
         EXPECT_FALSE(crcOk(r));
       }},
      {"truncate@2", zq::cmd::kReadSerial, [&](const Bytes& r, TcpPeer&) { EXPECT_EQ(r.size(), serialReply / 2); }},
      {"refuse@2", zq::cmd::kReadSerial, [](const Bytes& r, TcpPeer&) { EXPECT_EQ(commandOf(r), zq::cmd::kRefused); }},
      {"challenge@2", zq::cmd::kReadSerial, [](const Bytes& r, TcpPeer&) { EXPECT_EQ(commandOf(r), zq::cmd::kIdentity); }},
      {"wrong-key@2", zq::cmd::kReadSerial, [](const Bytes& r, TcpPeer&) { EXPECT_EQ(commandOf(r), zq::cmd::kIdentity); }},
      {"verify-flip@1", zq::cmd::kVerify, [&](const Bytes& r, TcpPeer&) {
         good(r, zq::cmd::kVerify, 5 + 3 + 1024 + 2);
         EXPECT_NE(r[5 + 3 + 5], 0xFF);  // erased flash, one byte changed
         EXPECT_EQ(r[5 + 3 + 4], 0xFF);
       }},
      {"program-code@1", zq::cmd::kProgram, [](const Bytes& r, TcpPeer&) { EXPECT_EQ(commandOf(r), zq::cmd::kVerify); }},
      {"delay-ms=300@2", zq::cmd::kReadSerial, [&](const Bytes& r, TcpPeer& peer) {
         EXPECT_TRUE(r.empty());  // nothing within the first 100 ms
         good(peer.receive(std::chrono::milliseconds(2000)), zq::cmd::kReadSerial, serialReply);
       }},
      {"duplicate@2", zq::cmd::kReadSerial, [&](const Bytes& r, TcpPeer&) {
         ASSERT_EQ(r.size(), 2 * serialReply);
         EXPECT_TRUE(std::equal(r.begin(), r.begin() + serialReply, r.begin() + serialReply));
       }},
      {"reorder@2", zq::cmd::kReadSerial, [&](const Bytes& r, TcpPeer& peer) {
         EXPECT_TRUE(r.empty());  // held back
         peer.send(toolFrame(zq::cmd::kReadSerial));
         EXPECT_EQ(peer.receive().size(), 2 * serialReply);
       }},
      {"hang-up@2", zq::cmd::kReadSerial, [](const Bytes& r, TcpPeer& peer) {
         EXPECT_TRUE(r.empty());
         EXPECT_TRUE(peer.closed());
       }},
  };
  const std::uint32_t base = 0x7F4E0000u | ((static_cast<std::uint32_t>(::getpid()) % 200u + 20u) << 8);
  std::uint32_t host = 10;
  const std::uint16_t port = zq::deviceSettings().tcpPort;
  for (const TcpFaultCase& c : cases) {
    SCOPED_TRACE(c.rule);
    const std::uint32_t device = base | host++;
    TempDir dir;
    SimProcess sim;
    std::vector<std::string> args{"tcp", "--index", std::to_string(model->index), "--address", ipText(device),
                                  "--no-challenge", "--no-login", "--trace", (dir / "trace").string()};
    if (*c.rule != 0) args.insert(args.end(), {"--fault", c.rule});
    ASSERT_TRUE(sim.start(args, dir / "err")) << sim.error();
    {
      TcpPeer application(device, port);
      ASSERT_TRUE(application.ok());
      application.send(std::string_view("boottcp"));
      const Bytes ok = application.receive();
      ASSERT_EQ(std::string(ok.begin(), ok.end()), "ok\r\n");
    }
    TcpPeer boot(device, port);
    ASSERT_TRUE(boot.ok());
    boot.send(std::string_view("startup"));
    const Bytes accepted = boot.receive();
    ASSERT_EQ(commandOf(accepted), zq::cmd::kAccepted);
    Bytes payload;
    if (c.command == zq::cmd::kVerify) payload = Bytes(3, 0);
    if (c.command == zq::cmd::kProgram) payload = Bytes(3 + 1024, 0);
    boot.send(toolFrame(c.command, payload));
    const auto reply = boot.receive(std::chrono::milliseconds(100) * (std::string_view(c.rule).starts_with("delay") ? 1 : 4));
    c.check(reply, boot);
    sim.stop();
  }
}

}  // namespace
}  // namespace simtest
