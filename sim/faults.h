// Faults on demand. A fault rule names what goes wrong and for which frames:
//
//   KIND[=VALUE][@FIRST[:COUNT]][/CMD]
//
// Frames are counted from 1 in the order the bootloader takes them in: every entry burst and
// every command frame counts, identity answers do not (an answer that repeats a refused frame
// counts as that frame again). With /CMD only the frames of that command code (two hex digits,
// or "burst") are counted for the rule. Without @ the rule hits every frame it counts; @FIRST hits
// the FIRST-th one, @FIRST:COUNT the COUNT frames from the FIRST-th on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class FaultKind {
  Silent,       // the device takes in nothing and answers nothing, from the start
  Vanish,       // power lost: from the hit frame on nothing is carried out or answered
  DropReply,    // the frame is carried out, its replies are not sent
  CorruptCrc,   // the first reply goes out with a broken CRC
  Truncate,     // the first reply goes out cut to half its length
  Noise,        // VALUE bytes of line noise (without 0x65) before the first reply; 16 by default
  Refuse,       // answered with 0x1F instead of being carried out
  Challenge,    // VALUE identity challenges (default 1) before the frame is carried out
  WrongKey,     // challenges are checked against another key, so no answer is accepted
  VerifyFlip,   // data byte VALUE (default 5) of the reply comes back changed; counts 0x02 frames
  ProgramCode,  // the replies carry command code VALUE (default 0x02); counts 0x03 frames
  Delay,        // replies wait VALUE ms before they go out ("delay-ms=VALUE")
  Duplicate,    // Ethernet: the reply goes out twice
  Reorder,      // Ethernet: the reply is held back and goes out behind the next one
  Foreign,      // UDP: the reply comes from another address of the machine
  HangUp,       // TCP: the device closes the connection instead of answering
  BadNumber,    // USB: the second report of the reply carries packet number 2; counts 0x02
  BadLength,    // USB: the first report of the reply announces VALUE bytes in all
};

struct FaultRule {
  FaultKind kind = FaultKind::Silent;
  int value = -1;              // -1: the kind's default
  std::uint64_t first = 1;
  std::uint64_t count = 0;     // 0: no end
  int command = -2;            // -2: every frame, -1: bursts only, else the command code
  std::uint64_t seen = 0;      // frames counted so far
};

// What the faults do to one frame.
struct FrameFaults {
  bool vanish = false;
  bool drop = false;
  bool corrupt = false;
  bool truncate = false;
  bool refuse = false;
  bool wrongKey = false;
  int noise = 0;
  int delayMs = 0;
  int challenges = -1;   // -1: none asked for by a fault
  int verifyFlip = -1;   // data index to change
  int programCode = -1;  // reply code to put in
  bool duplicate = false;
  bool reorder = false;
  bool foreign = false;
  bool hangUp = false;
  bool badNumber = false;
  int badLength = -1;    // total length to announce
};

inline constexpr int kBurstCommand = -1;

// The links of zqsim; a rule is taken only by the links that carry it out.
enum class FaultLink { Serial, Udp, Tcp, Usb };
std::string_view faultLinkName(FaultLink link);
// Whether the link carries the kind out.
bool faultApplies(FaultKind kind, FaultLink link);

class FaultPlan {
 public:
  // Parses one rule and adds it; throws std::invalid_argument with the reason.
  void add(std::string_view text);
  bool silent() const { return silent_; }
  bool empty() const { return rules_.empty() && !silent_; }
  // Counts one frame (command code, or kBurstCommand) and gives the faults that hit it.
  FrameFaults next(int command);
  const std::vector<FaultRule>& rules() const { return rules_; }
  // Refuses the plan for a link that would not carry out one of its rules: throws
  // std::invalid_argument naming the rule and the link.
  void requireLink(FaultLink link) const;

 private:
  std::vector<FaultRule> rules_;
  std::vector<std::string> names_;  // of rules_, as given
  bool silent_ = false;
};

// The help text describing the fault syntax and kinds.
std::string_view faultHelp();

}  // namespace sim
