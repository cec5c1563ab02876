// The serial line of a simulated device: a pseudo-terminal whose slave side the tool opens as
// its COM port. The front-end reads the line speed that the tool set whenever bytes arrive and
// hands the device only the bytes its UART would take at that moment (the application's speed
// in the application, the bootloader's in the bootloader); it frames the bootloader's commands,
// answers the entry burst, puts identity challenges, applies the faults, paces bytes at the wire
// rate on demand and writes the trace. One thread, one poll loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/device_settings.h"
#include "sim/device.h"
#include "sim/entry_frames.h"
#include "sim/faults.h"
#include "sim/link_front_end.h"
#include "sim/trace.h"

namespace sim {

struct SerialOptions {
  std::filesystem::path link;      // symbolic link made to the slave side
  std::uint32_t appBaud = 19200;   // application line settings
  Parity appParity = Parity::None;
  std::uint8_t address = 0;
  AppProtocol protocol = AppProtocol::Any;
  bool pace = false;               // deliver bytes at the wire rate
  bool challengeOnConnect = true;  // one identity challenge before the answer to the burst
  std::uint32_t seed = 1;          // challenges and noise
  std::string tracePath;
};

// The nine bytes of the bootloader-entry burst, and how many times the tool sends them.
inline constexpr std::uint8_t kBurstGroup[9] = {0xAD, 0xEA, 0xEE, 0xA0, 0xA4,
                                                0xA7, 0xB3, 0x93, 0x47};
inline constexpr std::size_t kBurstBytes = 9 * 425;

// Bits of one character on the line: start, 8 data, parity, stop.
int characterBits(Parity parity);

class SerialFrontEnd final : public LinkFrontEnd {
 public:
  using Clock = std::chrono::steady_clock;

  SerialFrontEnd(Device& device, const zq::DeviceSettings& settings, SerialOptions options,
                 FaultPlan faults);
  ~SerialFrontEnd() override;
  SerialFrontEnd(const SerialFrontEnd&) = delete;
  SerialFrontEnd& operator=(const SerialFrontEnd&) = delete;

  // Creates the pseudo-terminal, puts it in raw mode and makes the link. Throws
  // std::runtime_error.
  void open() override;
  const std::string& slaveName() const { return slaveName_; }
  // "serial index=N name="..." link=PATH pty=... mode=... app=...-8N1 address=A boot=BAUD"
  std::string readyText() const override;

  // Serves until stopFd is readable. persist gets the state whenever it should be saved: after
  // a batch of modifying commands, after a run command and at the end.
  void run(int stopFd, const Persist& persist) override;

  // Removes the link (only if it still points at this pseudo-terminal) and closes the pty.
  void close() override;
  // "wire time: X ms (R bytes received, S sent)"
  std::string summary() const override;

  // Line time of every byte received and sent so far, at the line settings in force.
  double wireTimeMs() const { return wireMs_; }
  std::uint64_t bytesReceived() const { return rxBytes_; }
  std::uint64_t bytesSent() const { return txBytes_; }

 private:
  struct RxByte {
    std::uint8_t value;
    std::uint32_t baud;
    Clock::time_point due;
  };
  struct TxChunk {
    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0;
    Clock::time_point notBefore;
    Clock::time_point nextDue;  // paced: when the next byte has left the wire
    std::uint32_t baud = 0;
    Parity parity = Parity::None;
    const char* mode = "boot";
    const char* kind = "frame";
    bool traced = false;  // its trace line is written
  };
  struct Collected {
    const char* kind = nullptr;
    const char* mode = nullptr;
    std::uint32_t baud = 0;
    Parity parity = Parity::None;
    std::vector<std::uint8_t> bytes;
    Clock::time_point first;
    Clock::time_point last;
  };
  struct HeldFrame {
    bool burst = false;
    std::uint8_t code = 0;
    std::vector<std::uint8_t> payload;
  };
  struct Challenge {
    bool active = false;
    HeldFrame frame;
    FrameFaults faults;
    int left = 0;
    int wrongAnswers = 0;
    std::uint32_t value = 0;
  };

  void readMaster(Clock::time_point now);
  void deliverDue(Clock::time_point now);
  void deliver(const RxByte& byte, Clock::time_point now);
  void appByte(std::uint8_t b, std::uint32_t baud, Clock::time_point now);
  void bootByte(std::uint8_t b, std::uint32_t baud, Clock::time_point now);
  void bootStep(std::uint8_t b, std::uint32_t baud, Clock::time_point now);
  void burstStep(std::uint8_t b, std::uint32_t baud, Clock::time_point now);
  void frameFailed(std::uint32_t baud, Clock::time_point now);
  void endBurst(Clock::time_point now);
  void resetBootloaderLine();
  void timers(Clock::time_point now);
  void writeTx(Clock::time_point now);
  std::optional<Clock::time_point> nextTxDue() const;

  void onBootFrame(std::vector<std::uint8_t> frame, Clock::time_point now);
  void onCounted(HeldFrame frame, Clock::time_point now);
  void onAnswer(std::uint32_t answer, Clock::time_point now);
  void execute(HeldFrame frame, const FrameFaults& faults, Clock::time_point now);
  void sendChallenge(Clock::time_point now);
  void sendReplies(std::vector<Reply> replies, const FrameFaults& faults, int command,
                   Clock::time_point now);
  void queueTx(std::vector<std::uint8_t> bytes, std::uint32_t baud, Parity parity,
               const char* mode, const char* kind, Clock::time_point notBefore);

  void collect(const char* kind, const char* mode, std::uint32_t baud, Parity parity,
               std::uint8_t b, Clock::time_point now);
  void flushCollected();
  void event(Clock::time_point now, const std::string& text);
  void markDirty(Clock::time_point now);
  void persistNow();
  std::uint32_t random();
  Clock::duration byteTime(std::uint32_t baud, Parity parity) const;
  Parity modeParity() const;

  Device& device_;
  const zq::DeviceSettings& settings_;
  SerialOptions options_;
  FaultPlan faults_;
  EntryMatcher matcher_;
  std::optional<std::uint32_t> key_;
  Trace trace_;
  const Persist* persist_ = nullptr;

  int master_ = -1;
  int slave_ = -1;
  std::string slaveName_;
  bool linkMade_ = false;

  std::deque<RxByte> rx_;
  Clock::time_point rxWireFree_{};
  std::deque<TxChunk> tx_;
  Clock::time_point txWireFree_{};
  bool txBlocked_ = false;

  // Bootloader line state.
  std::vector<std::uint8_t> frame_;
  std::deque<std::uint8_t> refeed_;
  Clock::time_point lastBootByte_{};
  std::size_t burstRun_ = 0;  // bytes in a row that follow the burst pattern
  int burstNext_ = 0;
  Clock::time_point lastBurstByte_{};
  bool connected_ = false;  // the bootloader has answered an entry burst
  Challenge challenge_;
  std::optional<HeldFrame> lastRefused_;

  bool dead_ = false;
  std::uint64_t frames_ = 0;
  Collected collected_;
  bool dirty_ = false;
  Clock::time_point lastModified_{};
  Clock::time_point dirtySince_{};
  std::uint32_t rng_ = 1;

  double wireMs_ = 0;
  std::uint64_t rxBytes_ = 0;
  std::uint64_t txBytes_ = 0;
};

}  // namespace sim
