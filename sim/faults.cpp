#include "sim/faults.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace sim {

namespace {

// The links a kind is carried out on.
constexpr unsigned kSerial = 1u << static_cast<unsigned>(FaultLink::Serial);
constexpr unsigned kUdp = 1u << static_cast<unsigned>(FaultLink::Udp);
constexpr unsigned kTcp = 1u << static_cast<unsigned>(FaultLink::Tcp);
constexpr unsigned kUsb = 1u << static_cast<unsigned>(FaultLink::Usb);
constexpr unsigned kEvery = kSerial | kUdp | kTcp | kUsb;

struct KindName {
  std::string_view name;
  FaultKind kind;
  bool takesValue;
  bool needsValue;
  int defaultCommand;  // -2: every frame
  unsigned links;
};

constexpr KindName kKinds[] = {
    {"silent", FaultKind::Silent, false, false, -2, kEvery},
    {"vanish", FaultKind::Vanish, false, false, -2, kEvery},
    {"drop-reply", FaultKind::DropReply, false, false, -2, kEvery},
    {"corrupt-crc", FaultKind::CorruptCrc, false, false, -2, kEvery},
    {"truncate", FaultKind::Truncate, false, false, -2, kEvery},
    {"noise", FaultKind::Noise, true, false, -2, kSerial | kUsb},
    {"refuse", FaultKind::Refuse, false, false, -2, kEvery},
    {"challenge", FaultKind::Challenge, true, false, -2, kEvery},
    {"wrong-key", FaultKind::WrongKey, false, false, -2, kEvery},
    {"verify-flip", FaultKind::VerifyFlip, true, false, 0x02, kEvery},
    {"program-code", FaultKind::ProgramCode, true, false, 0x03, kEvery},
    {"delay-ms", FaultKind::Delay, true, true, -2, kEvery},
    {"duplicate", FaultKind::Duplicate, false, false, -2, kUdp | kTcp},
    {"reorder", FaultKind::Reorder, false, false, -2, kUdp | kTcp},
    {"foreign", FaultKind::Foreign, false, false, -2, kUdp},
    {"hang-up", FaultKind::HangUp, false, false, -2, kTcp},
    {"bad-number", FaultKind::BadNumber, false, false, 0x02, kUsb},
    {"bad-length", FaultKind::BadLength, true, true, -2, kUsb},
};

std::uint64_t number(std::string_view text, std::string_view what, int base = 10) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size())
    throw std::invalid_argument("bad " + std::string(what) + " \"" + std::string(text) + "\"");
  return v;
}

const KindName& kindName(FaultKind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k;
  return kKinds[0];
}

}  // namespace

std::string_view faultLinkName(FaultLink link) {
  switch (link) {
    case FaultLink::Serial: return "serial";
    case FaultLink::Udp: return "udp";
    case FaultLink::Tcp: return "tcp";
    case FaultLink::Usb: return "usb";
  }
  return "?";
}

bool faultApplies(FaultKind kind, FaultLink link) {
  return (kindName(kind).links & (1u << static_cast<unsigned>(link))) != 0;
}

void FaultPlan::requireLink(FaultLink link) const {
  auto refuse = [&](std::string_view rule) {
    throw std::invalid_argument("fault \"" + std::string(rule) + "\" is not carried out on the " +
                                std::string(faultLinkName(link)) + " link");
  };
  if (silent_ && !faultApplies(FaultKind::Silent, link)) refuse("silent");
  for (std::size_t i = 0; i < rules_.size(); ++i)
    if (!faultApplies(rules_[i].kind, link)) refuse(names_[i]);
}

void FaultPlan::add(std::string_view text) {
  const std::string whole(text);
  std::string_view rest = text;
  std::string_view cmd;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    cmd = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  std::string_view where;
  bool hasWhere = false;
  if (auto at = rest.find('@'); at != std::string_view::npos) {
    where = rest.substr(at + 1);
    rest = rest.substr(0, at);
    hasWhere = true;
  }
  std::string_view value;
  bool hasValue = false;
  if (auto eq = rest.find('='); eq != std::string_view::npos) {
    value = rest.substr(eq + 1);
    rest = rest.substr(0, eq);
    hasValue = true;
  }
  const KindName* kind = nullptr;
  for (const auto& k : kKinds)
    if (k.name == rest) kind = &k;
  if (kind == nullptr) throw std::invalid_argument("unknown fault \"" + whole + "\"");
  if (hasValue && !kind->takesValue)
    throw std::invalid_argument("fault \"" + std::string(rest) + "\" takes no value");
  if (!hasValue && kind->needsValue)
    throw std::invalid_argument("fault \"" + std::string(rest) + "\" needs =VALUE");

  FaultRule rule;
  rule.kind = kind->kind;
  rule.command = kind->defaultCommand;
  if (hasValue) rule.value = static_cast<int>(number(value, "value"));
  if (hasWhere) {
    std::string_view count;
    if (auto colon = where.find(':'); colon != std::string_view::npos) {
      count = where.substr(colon + 1);
      where = where.substr(0, colon);
      rule.count = number(count, "count");
      if (rule.count == 0) throw std::invalid_argument("fault count 0 in \"" + whole + "\"");
    } else {
      rule.count = 1;
    }
    rule.first = number(where, "frame number");
    if (rule.first == 0) throw std::invalid_argument("frames count from 1 in \"" + whole + "\"");
  }
  if (!cmd.empty()) {
    rule.command = cmd == "burst" ? kBurstCommand : static_cast<int>(number(cmd, "command", 16));
    if (rule.command > 0xFF) throw std::invalid_argument("bad command in \"" + whole + "\"");
  }
  if (rule.kind == FaultKind::Challenge && rule.value == 0)
    throw std::invalid_argument("challenge=0 asks for nothing");
  if (rule.kind == FaultKind::VerifyFlip && rule.value > 1023)
    throw std::invalid_argument("verify-flip index above 1023");
  if (rule.kind == FaultKind::BadLength && rule.value > 0xFFFF)
    throw std::invalid_argument("bad-length above 0xFFFF");
  if (rule.kind == FaultKind::ProgramCode && rule.value > 0xFF)
    throw std::invalid_argument("program-code above 0xFF");
  if (rule.kind == FaultKind::Silent) {
    silent_ = true;
    return;
  }
  rules_.push_back(rule);
  names_.push_back(whole);
}

FrameFaults FaultPlan::next(int command) {
  FrameFaults f;
  for (auto& r : rules_) {
    if (r.command != -2 && r.command != command) continue;
    ++r.seen;
    const bool hit = r.kind == FaultKind::Vanish
                         ? r.seen >= r.first
                         : r.seen >= r.first && (r.count == 0 || r.seen < r.first + r.count);
    if (!hit) continue;
    switch (r.kind) {
      case FaultKind::Silent: break;
      case FaultKind::Vanish: f.vanish = true; break;
      case FaultKind::DropReply: f.drop = true; break;
      case FaultKind::CorruptCrc: f.corrupt = true; break;
      case FaultKind::Truncate: f.truncate = true; break;
      case FaultKind::Noise: f.noise += r.value < 0 ? 16 : r.value; break;
      case FaultKind::Refuse: f.refuse = true; break;
      case FaultKind::Challenge: f.challenges = std::max(f.challenges, 0) + (r.value < 0 ? 1 : r.value); break;
      case FaultKind::WrongKey: f.wrongKey = true; break;
      case FaultKind::VerifyFlip: f.verifyFlip = r.value < 0 ? 5 : r.value; break;
      case FaultKind::ProgramCode: f.programCode = r.value < 0 ? 0x02 : r.value; break;
      case FaultKind::Delay: f.delayMs += r.value; break;
      case FaultKind::Duplicate: f.duplicate = true; break;
      case FaultKind::Reorder: f.reorder = true; break;
      case FaultKind::Foreign: f.foreign = true; break;
      case FaultKind::HangUp: f.hangUp = true; break;
      case FaultKind::BadNumber: f.badNumber = true; break;
      case FaultKind::BadLength: f.badLength = r.value; break;
    }
  }
  // A wrong key needs a challenge to be checked against: the frame gets one, on every link.
  if (f.wrongKey && f.challenges <= 0) f.challenges = 1;
  return f;
}

std::string_view faultHelp() {
  return R"(Faults (--fault RULE, repeatable):
  RULE = KIND[=VALUE][@FIRST[:COUNT]][/CMD]
  Frames are counted from 1 in the order the bootloader takes them in: every entry burst and
  every command frame counts, identity answers do not (an answer the tool repeats after a
  refusal counts as the refused frame again). /CMD counts only frames of that command code
  (two hex digits, e.g. /03) or only bursts (/burst). Without @ the rule hits every frame it
  counts; @FIRST hits the FIRST-th, @FIRST:COUNT the COUNT frames from the FIRST-th on.
  silent            no answer at all, to anything (application and bootloader)
  vanish@N          power loss at frame N: it and everything after go unanswered, for good
  drop-reply        the frame is carried out but its replies are not sent
  corrupt-crc       the (first) reply goes out with a broken CRC
  truncate          the (first) reply goes out cut to half its length
  noise[=K]         K bytes of line noise without 0x65 before the reply (default 16)
  refuse            the frame is answered with 0x1F instead of being carried out
  challenge[=K]     K identity challenges (default 1) before the frame is carried out;
                    the tool gives up after its 15th answer, so challenge=16 is one too many
  wrong-key         challenges are checked against another key: no answer is accepted
  verify-flip[=I]   data byte I (default 5) of the reply comes back changed (counts 0x02 frames)
  program-code[=C]  the reply carries command code C (default 0x02) (counts 0x03 frames)
  delay-ms=MS       the replies wait MS ms before they go out
  On Ethernet (zqsim udp, zqsim tcp) frames are the bootloader's datagrams or TCP frames, the
  connect requests and "startup" included (/CMD: the UDP command code's low byte); besides:
  duplicate         the reply goes out twice
  reorder           the reply is held back and goes out behind the next one
  foreign           UDP: the reply comes from another address of the machine
  hang-up           TCP: the device closes the connection instead of answering
  bad-number        USB: the reply's second report carries packet number 2 (counts 0x02)
  bad-length=L      USB: the reply's first report announces L bytes in all (e.g. 4, 2049)
  On USB (zqsim usb) frames are the bootloader frames put together from reports; truncate
  sends the reports of the first half of the reply only (its first report still announces the
  whole), noise sends K bytes of noise in stray input reports before the reply, delay-ms holds
  the reply's reports back.
  A link refuses a rule that it does not carry out: noise is for serial and usb, duplicate and
  reorder for udp and tcp, foreign for udp, hang-up for tcp, bad-number and bad-length for usb.
  Examples: --fault drop-reply@5  --fault corrupt-crc@3  --fault refuse@2:4
            --fault challenge=16@1  --fault verify-flip@1  --fault vanish@20
            --fault delay-ms=300  --fault drop-reply@2/03  --fault silent
)";
}

}  // namespace sim
