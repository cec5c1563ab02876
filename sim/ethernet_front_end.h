// The Ethernet front-ends of zqsim: a device's UDP bootloader (zqsim udp) and its TCP
// application firmware with the TCP bootloader behind it (zqsim tcp), on real sockets of the
// machine. On Linux every 127.x.y.z address is local, so several devices can run at once on
// loopback, each at its own address; the ports and the broadcast destination come from the
// [ethernet] device settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "catalogue/device_settings.h"
#include "sim/ethernet_device.h"
#include "sim/faults.h"
#include "sim/link_front_end.h"
#include "sim/trace.h"

namespace sim {

struct EthernetOptions {
  std::uint32_t address = 0;   // the device's IPv4 address, host byte order
  std::string password;        // the login (TCP) and connect (UDP) password
  std::string tracePath;
  std::uint32_t seed = 1;      // identity challenges
  bool challengeOnConnect = true;  // an identity challenge before the connect is accepted
  // TCP application firmware:
  bool login = true;           // greets with a login prompt; without, takes "boottcp" at once
  bool tcpUpdate = true;       // answers "boottcp" with "ok" and restarts into the bootloader
  bool switchOnBoottcp = true; // restarts at all (without, greets again after the reconnect)
  bool startInBootloader = false;  // powered up in its TCP bootloader (left there by a run)
  int piecesMs = 0;            // > 0: greeting and prompts go out in two pieces this far apart
  int trickleMs = 0;           // > 0: after the password an endless banner, a byte this often
  // UDP:
  int junkPerConnect = 0;      // junk datagrams sent in front of every answer to a connect request
  std::uint64_t lateRepeat = 0;  // the reply to this request goes out again before the next one's
};

// The login texts as the device takes them, from the text given on the command line (UTF-8):
// over TCP one byte per UTF-16 code unit, its low 8 bits; in the UDP connect request code page
// 1251 (a character it lacks is '?'), at most 32 bytes.
std::string tcpLoginBytes(std::string_view utf8);
std::string udpPasswordBytes(std::string_view utf8);

// The tool's bytes and the device's replies, as trace lines and counters.
class EthernetFrontEnd : public LinkFrontEnd {
 public:
  EthernetFrontEnd(EthernetMemory& memory, const zq::DeviceSettings& settings,
                   EthernetOptions options, FaultPlan faults);
  ~EthernetFrontEnd() override;

  std::string readyText() const override;
  std::string summary() const override;

 protected:
  using Clock = std::chrono::steady_clock;
  void trace(std::string_view dir, std::string_view kind, std::span<const std::uint8_t> bytes);
  void event(const std::string& text);
  std::uint32_t nextChallenge();
  std::uint32_t expectedAnswer(std::uint32_t challenge, bool wrongKey) const;
  bool hasKey() const { return key_.has_value(); }
  // Sleeps for a delay fault, ending early when stopFd becomes readable.
  void delay(int stopFd, int ms);

  EthernetMemory& memory_;
  const zq::DeviceSettings& settings_;
  EthernetOptions options_;
  FaultPlan faults_;
  std::optional<std::uint32_t> key_;
  Trace trace_;
  std::mt19937 random_;
  bool dirty_ = false;
  bool dead_ = false;  // power lost (vanish), or silent from the start
  std::uint64_t framesIn_ = 0;
  std::uint64_t framesOut_ = 0;
};

class UdpFrontEnd final : public EthernetFrontEnd {
 public:
  using EthernetFrontEnd::EthernetFrontEnd;
  ~UdpFrontEnd() override;
  void open() override;
  void run(int stopFd, const Persist& persist) override;
  void close() override;

 private:
  struct Peer {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
  };
  void bindUnicast(std::uint32_t address);
  // Receives one datagram of the unicast socket and handles it; false when none came.
  bool takeUnicast(int stopFd, const Persist& persist, int flags);
  void onUnicast(int stopFd, std::span<const std::uint8_t> d, Peer from, const Persist& persist);
  void onBroadcast(std::span<const std::uint8_t> d, std::uint32_t from);
  bool connectRequestValid(std::span<const std::uint8_t> d) const;
  void reply(int stopFd, std::uint16_t command, const std::vector<std::uint8_t>& payload,
             const FrameFaults& f);
  void send(const std::vector<std::uint8_t>& frame, bool foreign);
  // Carries out a command of the session; false when it is none the bootloader knows.
  void serve(int stopFd, std::uint16_t command, std::span<const std::uint8_t> payload,
             const FrameFaults& f, const Persist& persist);

  int unicast_ = -1;
  int broadcast_ = -1;
  int foreign_ = -1;
  std::optional<Peer> session_;  // the tool of the accepted connect
  // A command held back until the tool has answered the identity challenges put before it.
  struct Held {
    std::uint16_t command = 0;
    std::vector<std::uint8_t> payload;
    FrameFaults faults;
    int challenges = 0;
    std::uint32_t challenge = 0;
  };
  std::optional<Held> held_;
  std::optional<std::vector<std::uint8_t>> reordered_;
  std::uint64_t requests_ = 0;  // connect requests and command frames taken
  std::optional<std::vector<std::uint8_t>> lateCopy_;
};

class TcpFrontEnd final : public EthernetFrontEnd {
 public:
  using EthernetFrontEnd::EthernetFrontEnd;
  ~TcpFrontEnd() override;
  void open() override;
  void run(int stopFd, const Persist& persist) override;
  void close() override;
  std::string readyText() const override;

 private:
  enum class Mode { Application, Bootloader };
  enum class Login { User, Password, In };
  void accept();
  void hangUp();
  // Receives what the connection brings and handles it; false when nothing came. `flags` as
  // for recv(): MSG_DONTWAIT takes only what is there.
  bool onBytes(int stopFd, const Persist& persist, int flags);
  void onText(std::string_view text);
  void onFrame(int stopFd, const std::vector<std::uint8_t>& frame, const Persist& persist);
  void sendBytes(std::span<const std::uint8_t> bytes, std::string_view kind);
  void sendText(std::string_view text) {
    sendBytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, "text");
  }
  void reply(int stopFd, std::uint8_t command, const std::vector<std::uint8_t>& payload,
             const FrameFaults& f);
  void serve(int stopFd, std::uint8_t command, std::span<const std::uint8_t> payload,
             const FrameFaults& f, const Persist& persist);

  int listener_ = -1;
  int conn_ = -1;
  Mode mode_ = Mode::Application;
  Login login_ = Login::User;
  std::vector<std::uint8_t> in_;
  struct Held {
    std::uint8_t command = 0;
    std::vector<std::uint8_t> payload;
    FrameFaults faults;
    int challenges = 0;
    std::uint32_t challenge = 0;
  };
  std::optional<Held> held_;
  std::optional<std::vector<std::uint8_t>> reordered_;
  bool closeAfterReply_ = false;
  // Sends a prompt, in two pieces when asked to.
  void sendPrompt(std::string_view text, std::size_t split);
  Clock::time_point nextTrickle_{};
  bool trickling_ = false;
  std::size_t trickled_ = 0;
};

}  // namespace sim
