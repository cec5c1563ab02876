/*
 * Plays a serial device on a pseudo-terminal whose slave side the tool reaches through a symbolic
 * link. The loop in run takes received bytes through rx_ to deliver, which sends them to the
 * entry-frame matcher or to the bootloader's burst and frame parser, depending on the mode the
 * device is in. A finished burst or frame draws its faults in onCounted, may wait there for an
 * identity answer, and then goes through execute and sendReplies into the queue that writeTx
 * empties. Gaps, pacing and delayed saves are points in time, and run sleeps until the earliest
 * one. open has to come before run.
 */
#include "sim/serial_front_end.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "catalogue/catalogue.h"
#include "protocol/frames.h"
#include "link/termios_speed.h"
#include "sim/memory_log.h"

namespace sim {

// A result of 0 means that the speed could not be read; such bytes are not paced and add no wire
// time.
std::uint32_t readLineSpeed(int fd);  // pty_speed.cpp

namespace {

using namespace std::chrono_literals;

constexpr auto kBurstGap = 20ms;      // a burst has ended when the line is quiet this long
constexpr auto kFrameGap = 100ms;     // a frame cut off for this long is given up
constexpr auto kCollectGap = 30ms;    // trace lines of loose bytes end after this pause
constexpr auto kSaveIdle = 50ms;      // save once commands pause this long...
constexpr auto kSaveAtMost = 1000ms;  // ...or at the latest this long after a change
constexpr int kMaxWrongAnswers = 64;
// Not zero, so the key XORed with it always differs from the real one.
constexpr std::uint32_t kOtherKey = 0xA5A5A5A5u;
constexpr std::uint8_t kConnectAnswer = 0x0B;

// The first match wins, so the order check in burstStep relies on the nine bytes of the group
// being different.
int burstIndex(std::uint8_t b) {
  for (int i = 0; i < 9; ++i)
    if (kBurstGroup[i] == b) return i;
  return -1;
}

}  // namespace

// A start bit, eight data bits and a stop bit make 10; a parity bit makes 11.
int characterBits(Parity parity) { return parity == Parity::None ? 10 : 11; }

SerialFrontEnd::SerialFrontEnd(Device& device, const zq::DeviceSettings& settings,
                               SerialOptions options, FaultPlan faults)
    : device_(device),
      settings_(settings),
      options_(std::move(options)),
      faults_(std::move(faults)),
      matcher_(device.model(), settings, options_.address, options_.protocol),
      key_(settings.identityKey(zq::ConnectionType::Serial, device.model().index)) {
  // Spreads small seeds over the whole word. The state must not be 0: the generator in random
  // would then give 0 for ever, and sendChallenge would never find a value to send.
  rng_ = options_.seed * 2654435761u + 0x9E3779B9u;
  if (rng_ == 0) rng_ = 1;
  // A silent plan starts the device dead: the line opens and bytes are traced, but nothing is
  // answered.
  dead_ = faults_.silent();
}

SerialFrontEnd::~SerialFrontEnd() { close(); }

void SerialFrontEnd::open() {
  const auto start = Clock::now();
  if (!options_.tracePath.empty()) trace_.open(options_.tracePath, start);

  char name[256] = {};
  struct termios raw {};
  ::cfmakeraw(&raw);
  // CLOCAL ignores modem control lines, which a pseudo-terminal does not have, and CREAD enables
  // reception. If termiosSpeed has no value for the application speed, the terminal starts at
  // 9600.
  raw.c_cflag |= CLOCAL | CREAD;
  ::cfsetspeed(&raw, zq::termiosSpeed(options_.appBaud).value_or(B9600));
  if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0)
    throw std::runtime_error(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
  // The slave stays open on this side too, so the master sees no hang-up when the tool closes its
  // port. The master must not block, because readMaster reads until nothing is left and writeTx
  // expects EAGAIN when the terminal is full.
  slaveName_ = name;
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  ::tcsetattr(slave_, TCSANOW, &raw);

  const std::string link = options_.link.string();
  struct stat st {};
  // lstat looks at the link itself, so one left behind whose target is gone is still found and
  // replaced. Anything other than a link is left alone and ends the start.
  if (::lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode))
      throw std::runtime_error(link + " exists and is not a symbolic link");
    ::unlink(link.c_str());
  }
  if (::symlink(slaveName_.c_str(), link.c_str()) != 0)
    throw std::runtime_error("cannot make the link " + link + ": " + std::strerror(errno));
  linkMade_ = true;
}

// Also run by the destructor; a second call finds the flag and descriptors reset and does nothing.
void SerialFrontEnd::close() {
  if (linkMade_) {
    const std::string link = options_.link.string();
    char target[512] = {};
    // The link is removed only while it still points to this pseudo-terminal, since another
    // process may have put its own in the same place. readlink adds no terminating zero, so the
    // length it returns bounds the comparison.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && slaveName_ == std::string(target, static_cast<std::size_t>(n)))
      ::unlink(link.c_str());
    linkMade_ = false;
  }
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = slave_ = -1;
}

std::string SerialFrontEnd::readyText() const {
  const int index = device_.model().index;
  const auto name = zq::deviceNames(zq::ConnectionType::Serial)[static_cast<std::size_t>(index)];
  char text[512];
  std::snprintf(text, sizeof text,
                "serial index=%d name=\"%.*s\" link=%s pty=%s mode=%s app=%u-8%c1 address=%u "
                "boot=%u",
                index, static_cast<int>(name.size()), name.data(), options_.link.c_str(),
                slaveName_.c_str(), device_.inBootloader() ? "bootloader" : "application",
                options_.appBaud, parityLetter(options_.appParity), options_.address,
                device_.model().bootBaud);
  return text;
}

// The wire time is worked out from byte counts and line speeds, not measured, so it also means
// something when pacing is off.
std::string SerialFrontEnd::summary() const {
  char text[160];
  std::snprintf(text, sizeof text, "wire time: %.3f ms (%llu bytes received, %llu sent)", wireMs_,
                static_cast<unsigned long long>(rxBytes_), static_cast<unsigned long long>(txBytes_));
  return text;
}

// ---- the loop ------------------------------------------------------------------------------

void SerialFrontEnd::run(int stopFd, const Persist& persist) {
  // Borrowed from the caller for the length of this call; persistNow saves nothing once it is null
  // again.
  persist_ = &persist;
  for (;;) {
    auto now = Clock::now();
    // Received bytes go first, so that a byte due within a gap extends it before timers judges the
    // gap. Output goes last, so that replies made by the first two steps can leave in the same
    // pass.
    deliverDue(now);
    timers(now);
    writeTx(now);

    // The earliest moment at which something must happen without new input. With none, ppoll waits
    // for a descriptor alone.
    std::optional<Clock::time_point> deadline;
    auto consider = [&deadline](Clock::time_point t) {
      if (!deadline || t < *deadline) deadline = t;
    };
    if (!rx_.empty()) consider(rx_.front().due);
    // While the terminal is full, the head of the queue is already overdue; counting it would make
    // ppoll return at once, over and over. POLLOUT wakes the loop instead.
    if (!txBlocked_) {
      if (auto t = nextTxDue()) consider(*t);
    }
    if (burstRun_ > 0) consider(lastBurstByte_ + kBurstGap);
    if (!frame_.empty()) consider(lastBootByte_ + kFrameGap);
    if (!collected_.bytes.empty()) consider(collected_.last + kCollectGap);
    if (dirty_) consider(std::min(lastModified_ + kSaveIdle, dirtySince_ + kSaveAtMost));

    pollfd fds[2] = {{master_, static_cast<short>(POLLIN | (txBlocked_ ? POLLOUT : 0)), 0},
                     {stopFd, POLLIN, 0}};
    // Nanoseconds matter here: a character at 115200 baud lasts about 87 µs, far below the
    // millisecond steps of poll.
    timespec ts{};
    timespec* timeout = nullptr;
    if (deadline) {
      // The clock is read again because the work above took time. A deadline already past becomes
      // a zero wait, as ppoll rejects a negative one.
      now = Clock::now();
      const auto left = std::max<Clock::duration>(*deadline - now, Clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &ts;
    }
    const int r = ::ppoll(fds, 2, timeout, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    // Any event on the stop descriptor ends the loop, and bytes still queued in either direction
    // are left there.
    if (fds[1].revents != 0) break;
    now = Clock::now();
    if (fds[0].revents & POLLOUT) txBlocked_ = false;
    if (fds[0].revents & POLLIN) readMaster(now);
    if ((fds[0].revents & (POLLHUP | POLLERR)) && !(fds[0].revents & POLLIN)) {
      // Cannot happen while the slave side is held open here; do not spin if it does.
      ::usleep(10000);
    }
  }
  // No timer runs after the loop, so the open trace line and an unsaved change are written out
  // here.
  flushCollected();
  if (dirty_) persistNow();
  persist_ = nullptr;
}

// Queues everything waiting on the master, stamped with one speed and one arrival time. On Linux
// the master reports the terminal settings of the slave, which is how the tool's speed is seen
// here.
void SerialFrontEnd::readMaster(Clock::time_point now) {
  // The speed in force when the bytes arrived: sampled before they are taken, as close to the
  // tool's write as this side can get.
  const std::uint32_t baud = readLineSpeed(master_);
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      RxByte b{buf[i], baud, now};
      // Bytes read together are spread out as a wire would deliver them: three bytes on an idle
      // line at 115200 baud without parity fall due about 87, 174 and 260 µs after now. Unpaced
      // bytes are due at once.
      if (options_.pace && baud > 0) {
        b.due = std::max(now, rxWireFree_) + byteTime(baud, modeParity());
        rxWireFree_ = b.due;
      }
      rx_.push_back(b);
    }
  }
}

void SerialFrontEnd::deliverDue(Clock::time_point now) {
  while (!rx_.empty() && rx_.front().due <= now) {
    const RxByte b = rx_.front();
    rx_.pop_front();
    // The byte is handled at the time it arrived (paced: when its stop bit ended).
    deliver(b, b.due);
  }
}

Parity SerialFrontEnd::modeParity() const {
  return device_.inBootloader() ? Parity::None : options_.appParity;
}

// At 115200 baud without parity: 10 × 1000000000 / 115200 = 86805 ns. With parity at 9600 baud it
// is 1145833 ns. The product does not fit 32 bits, hence the 64-bit cast.
SerialFrontEnd::Clock::duration SerialFrontEnd::byteTime(std::uint32_t baud, Parity parity) const {
  if (baud == 0) return Clock::duration::zero();
  const auto ns = static_cast<std::int64_t>(characterBits(parity)) * 1000000000LL / baud;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns));
}

// Routes one byte by the device's mode and the speed it came at. It is counted before any check,
// so ignored bytes and those sent to a dead device are in the totals too.
void SerialFrontEnd::deliver(const RxByte& b, Clock::time_point now) {
  ++rxBytes_;
  const Parity parity = modeParity();
  if (b.baud > 0) wireMs_ += characterBits(parity) * 1000.0 / b.baud;
  const char* mode = device_.inBootloader() ? "boot" : "app";
  if (dead_) {
    collect("dead", mode, b.baud, parity, b.value, now);
    return;
  }
  const DeviceModel& model = device_.model();
  if (!device_.inBootloader()) {
    if (model.entry == EntryKind::None && b.baud == model.bootBaud && burstIndex(b.value) >= 0) {
      // A model without entry frames gets back into its bootloader only by a power cycle, and
      // its bootloader then waits for the burst; the burst stands in for the power cycle here.
      flushCollected();
      // Control then falls through to bootByte below, so the byte that caused the restart still
      // counts as the first of the burst.
      device_.restartIntoBootloader();
      resetBootloaderLine();
      event(now, "power cycle: the bootloader starts");
    } else if (b.baud != options_.appBaud) {
      collect("ignored", mode, b.baud, parity, b.value, now);
      return;
    } else {
      appByte(b.value, b.baud, now);
      return;
    }
  }
  // A byte at another speed is only traced; it neither breaks a burst nor enters a frame.
  if (b.baud != model.bootBaud) {
    collect("ignored", "boot", b.baud, Parity::None, b.value, now);
    return;
  }
  bootByte(b.value, b.baud, now);
}

// ---- application -----------------------------------------------------------------------------

void SerialFrontEnd::appByte(std::uint8_t b, std::uint32_t baud, Clock::time_point now) {
  // Collected before matching, because the entry frame is cut from the end of collected_ and must
  // include this byte.
  collect("bytes", "app", baud, options_.appParity, b, now);
  const auto match = matcher_.feed(b);
  if (!match) return;
  // The last bytes collected are the entry frame: give them a line of their own.
  std::vector<std::uint8_t> entry;
  // A pause may already have flushed the start of the frame to a trace line of its own, so no more
  // is taken than is still there.
  const std::size_t take = std::min(match->length, collected_.bytes.size());
  entry.assign(collected_.bytes.end() - static_cast<std::ptrdiff_t>(take), collected_.bytes.end());
  collected_.bytes.resize(collected_.bytes.size() - take);
  flushCollected();
  trace_.line(now, "rx", baud, options_.appParity, "app", "entry", entry);
  // The chunk carries its own speed and parity, so the echo leaves with the application's settings
  // although the device is in its bootloader by then.
  if (match->echo) queueTx(entry, options_.appBaud, options_.appParity, "app", "echo", now);
  device_.restartIntoBootloader();
  resetBootloaderLine();
  event(now, std::string("entry frame ") + std::string(match->kind) +
                 ": the application restarts into the bootloader");
}

// ---- bootloader line -------------------------------------------------------------------------

void SerialFrontEnd::resetBootloaderLine() {
  // Forgets everything that belongs to one stay in the bootloader. Replies already queued are kept
  // and still go out. When execute calls this from inside the loop in bootByte, emptying refeed_
  // also ends that loop.
  frame_.clear();
  refeed_.clear();
  burstRun_ = 0;
  connected_ = false;
  challenge_ = {};
  lastRefused_.reset();
  matcher_.reset();
}

void SerialFrontEnd::bootByte(std::uint8_t b, std::uint32_t baud, Clock::time_point now) {
  // Bytes can be handled later than they came, before timers has seen the gap, so it is checked
  // here against the byte's own time as well.
  if (!frame_.empty() && now - lastBootByte_ > kFrameGap) {
    for (auto x : frame_) collect("junk", "boot", baud, Parity::None, x, now);
    frame_.clear();
  }
  lastBootByte_ = now;
  refeed_.push_back(b);
  while (!refeed_.empty()) {
    // Checked for every byte, since the one before may have completed a frame that took the power
    // away or started the application.
    if (!device_.inBootloader() || dead_) {
      for (auto x : refeed_) collect(dead_ ? "dead" : "ignored", "app", baud, Parity::None, x, now);
      refeed_.clear();
      break;
    }
    const std::uint8_t x = refeed_.front();
    refeed_.pop_front();
    bootStep(x, baud, now);
  }
}

// A frame is two marker bytes, a 16-bit length n, the command code, n - 1 payload bytes and a
// 16-bit CRC, n + 6 bytes in all. An identity answer has n = 5 and is 11 bytes long.
void SerialFrontEnd::bootStep(std::uint8_t b, std::uint32_t baud, Clock::time_point now) {
  if (frame_.empty()) {
    if (b == zq::kMarker) {
      if (burstRun_ > 0) endBurst(now);
      frame_.push_back(b);
      return;
    }
    burstStep(b, baud, now);
    return;
  }
  frame_.push_back(b);
  const std::size_t size = frame_.size();
  if (size == 2) {
    if (b != zq::kMarkerTool) frameFailed(baud, now);
    return;
  }
  if (size < 4) return;
  const std::size_t n = zq::getU16(frame_.data() + 2);
  // A bad length is turned down as soon as it is known, so noise cannot hold the line while
  // thousands of bytes are awaited. n = 0 would leave no command code for onBootFrame to read.
  if (n == 0 || n > zq::kMaxSerialLength) {
    frameFailed(baud, now);
    return;
  }
  if (size < n + 6) return;
  // Run over the frame together with its own CRC, the check gives 0 for an intact frame.
  if (zq::BootCrc16(frame_.data(), size) != 0) {
    frameFailed(baud, now);
    return;
  }
  std::vector<std::uint8_t> frame;
  frame.swap(frame_);
  onBootFrame(std::move(frame), now);
}

// Not a frame after all: its first byte is line noise, the rest is looked at again.
void SerialFrontEnd::frameFailed(std::uint32_t baud, Clock::time_point now) {
  collect("junk", "boot", baud, Parity::None, frame_.front(), now);
  // A stray marker right before a frame fails at the second byte; the real marker then goes back
  // to the front and starts the frame properly. Each failure uses up one byte, so the loop in
  // bootByte comes to an end.
  refeed_.insert(refeed_.begin(), frame_.begin() + 1, frame_.end());
  frame_.clear();
}

// A burst may start anywhere in the group, but must then follow its order round and round. If 100
// bytes arrive at once at 115200 baud, the last is placed 99 × 87 µs, about 8.6 ms, after the
// first, so the burst is over some 28.6 ms after arrival.
void SerialFrontEnd::burstStep(std::uint8_t b, std::uint32_t baud, Clock::time_point now) {
  const int idx = burstIndex(b);
  // A pause ends the burst, also when the bytes after it are already here.
  if (burstRun_ > 0 && now - lastBurstByte_ >= kBurstGap) endBurst(now);
  if (idx < 0) {
    if (burstRun_ > 0) endBurst(now);
    collect("junk", "boot", baud, Parity::None, b, now);
    return;
  }
  // A group byte out of order ends the burst and begins a new one.
  if (burstRun_ > 0 && idx != burstNext_) endBurst(now);
  // A pause is one on the line: the bytes received so far leave it one after the other (paced,
  // they come at that rate anyway). A writer that stops for a moment in the middle of the 425
  // groups, while what it wrote before is still going out, has not paused the burst; on a
  // pseudo-terminal, where the bytes arrive as written, it would otherwise look like two.
  lastBurstByte_ = burstRun_ > 0 ? std::max(now, lastBurstByte_ + byteTime(baud, Parity::None)) : now;
  ++burstRun_;
  burstNext_ = (idx + 1) % 9;
  collect("burst", "boot", baud, Parity::None, b, now);
  if (burstRun_ >= kBurstBytes) endBurst(now);
}

// One answer per burst, when it is over: by its full length, a pause or another byte.
void SerialFrontEnd::endBurst(Clock::time_point now) {
  const bool whole = burstRun_ >= 9;  // at least one complete group
  burstRun_ = 0;
  flushCollected();
  // Fewer than nine bytes are traced, but get no answer and use up no step of the fault plan.
  if (whole) onCounted(HeldFrame{true, 0, {}}, now);
}

// Ends by the clock what no further byte will end. The gaps and the >= must agree with the
// deadlines in run: a timer that did not fire at its own deadline would keep the loop spinning.
void SerialFrontEnd::timers(Clock::time_point now) {
  if (burstRun_ > 0 && now - lastBurstByte_ >= kBurstGap) endBurst(now);
  if (!frame_.empty() && now - lastBootByte_ >= kFrameGap) {
    for (auto x : frame_) collect("junk", "boot", device_.model().bootBaud, Parity::None, x, now);
    frame_.clear();
  }
  if (!collected_.bytes.empty() && now - collected_.last >= kCollectGap) flushCollected();
  if (dirty_ && (now - lastModified_ >= kSaveIdle || now - dirtySince_ >= kSaveAtMost))
    persistNow();
}

// ---- frames ----------------------------------------------------------------------------------

void SerialFrontEnd::onBootFrame(std::vector<std::uint8_t> frame, Clock::time_point now) {
  flushCollected();
  trace_.line(now, "rx", device_.model().bootBaud, Parity::None, "boot", "frame", frame);
  const std::size_t n = zq::getU16(frame.data() + 2);
  const std::uint8_t code = frame[4];
  // Identity answers are neither counted nor given faults. One with another length is treated as
  // an ordinary command.
  if (code == zq::cmd::kIdentity && n == 5) {
    onAnswer(zq::getU32(frame.data() + 5), now);
    return;
  }
  challenge_.active = false;  // the tool has moved on
  lastRefused_.reset();
  std::vector<std::uint8_t> payload(frame.begin() + 5,
                                    frame.begin() + 4 + static_cast<std::ptrdiff_t>(n));
  onCounted(HeldFrame{false, code, std::move(payload)}, now);
}

void SerialFrontEnd::onCounted(HeldFrame frame, Clock::time_point now) {
  if (dead_) return;
  ++frames_;
  // Each counted burst or frame takes the next step of the fault plan, whether or not the device
  // will accept it.
  const FrameFaults f = faults_.next(frame.burst ? kBurstCommand : frame.code);
  if (f.vanish) {
    dead_ = true;
    challenge_ = {};
    event(now, "power lost at frame " + std::to_string(frames_));
    return;
  }
  // A negative count means the plan says nothing, and the option then decides for bursts. A wrong
  // key needs at least one challenge to show.
  int challenges = f.challenges >= 0 ? f.challenges
                                     : (frame.burst && options_.challengeOnConnect ? 1 : 0);
  if (f.wrongKey && challenges <= 0) challenges = 1;
  if (!key_) challenges = 0;  // a model without a key does not check identities
  if (challenges > 0) {
    // The frame waits here with its faults, and the device sees it only after the last right
    // answer. onAnswer uses *key_ unchecked, which holds because a challenge is never started
    // without a key.
    challenge_ = Challenge{true, std::move(frame), f, challenges, 0, 0};
    sendChallenge(now);
    return;
  }
  execute(std::move(frame), f, now);
}

// Each challenge draws a new value, also after a wrong answer.
void SerialFrontEnd::sendChallenge(Clock::time_point now) {
  do challenge_.value = random();
  while (challenge_.value == 0);  // every key answers 0 with 0
  std::vector<std::uint8_t> payload(4);
  zq::putU32(payload.data(), challenge_.value);
  auto bytes = zq::buildSerialFrame(zq::kMarkerDevice, zq::cmd::kIdentity, payload);
  queueTx(std::move(bytes), device_.model().bootBaud, Parity::None, "boot", "frame", now);
}

void SerialFrontEnd::onAnswer(std::uint32_t answer, Clock::time_point now) {
  if (challenge_.active) {
    const std::uint32_t key = challenge_.faults.wrongKey ? (*key_ ^ kOtherKey) : *key_;
    if (answer == zq::IdentityAnswer(challenge_.value, key)) {
      // With three challenges asked for, the first two right answers each bring another challenge
      // and the third runs the frame.
      if (--challenge_.left > 0) {
        sendChallenge(now);
        return;
      }
      Challenge done = std::move(challenge_);
      challenge_ = {};
      execute(std::move(done.frame), done.faults, now);
      return;
    }
    if (++challenge_.wrongAnswers >= kMaxWrongAnswers) {
      challenge_ = {};
      event(now, "identity: too many wrong answers, the frame is dropped");
      return;
    }
    sendChallenge(now);
    return;
  }
  if (lastRefused_) {
    // The tool repeats its identity answer after a refusal: it asks for the refused frame again.
    HeldFrame again = *lastRefused_;
    if (dead_) return;
    // The repeat counts as a frame and draws faults of its own, but the number of challenges in
    // them is not used here.
    ++frames_;
    const FrameFaults f = faults_.next(again.burst ? kBurstCommand : again.code);
    if (f.vanish) {
      dead_ = true;
      event(now, "power lost at frame " + std::to_string(frames_));
      return;
    }
    execute(std::move(again), f, now);
    return;
  }
  event(now, "identity answer without a challenge: ignored");
}

void SerialFrontEnd::execute(HeldFrame frame, const FrameFaults& f, Clock::time_point now) {
  // The device never sees a frame refused by the plan, so its state is unchanged; the frame is
  // kept for onAnswer to run again.
  if (f.refuse) {
    const std::uint8_t code = frame.burst ? 0 : frame.code;
    lastRefused_ = std::move(frame);
    sendReplies({Reply{zq::cmd::kRefused, {code}}}, f, -1, now);
    return;
  }
  Outcome o;
  // Stays -1 for a burst, which keeps sendReplies from flipping data in the connect answer.
  int command = -1;
  if (frame.burst) {
    connected_ = true;
    o.replies.push_back(Reply{kConnectAnswer, {}});
  } else {
    if (!connected_) {
      event(now, "frame before the entry burst: not taken");
      return;
    }
    command = frame.code;
    o = device_.handle(frame.code, frame.payload);
    if (o.readBack >= 0) event(now, readBackEvent(static_cast<std::uint32_t>(o.readBack)));
    if (o.refused) lastRefused_ = std::move(frame);
  }
  sendReplies(std::move(o.replies), f, command, now);
  if (o.modified) markDirty(now);
  // The reply is already queued at the bootloader's speed and still goes out. The state is saved
  // at once instead of waiting for a pause.
  if (o.run) {
    event(now, "run: the application starts");
    resetBootloaderLine();
    persistNow();
  }
}

void SerialFrontEnd::sendReplies(std::vector<Reply> replies, const FrameFaults& f, int command,
                                 Clock::time_point now) {
  // Only the answer is lost: the command has been carried out, and a repeat from the tool meets
  // the changed state.
  if (f.drop) {
    event(now, "reply dropped");
    return;
  }
  const auto notBefore = now + std::chrono::milliseconds(f.delayMs);
  const std::uint32_t baud = device_.model().bootBaud;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    Reply& r = replies[i];
    if (i == 0 && f.verifyFlip >= 0 && command >= 0 && r.code == command) {
      // The data offset counts from the start of the frame and the payload begins at byte 5, so
      // offset 8 and flip 2 change payload[5]. An offset of 0 changes nothing.
      const std::size_t at = device_.dataOffset(static_cast<std::uint8_t>(command));
      const std::size_t index = at - 5 + static_cast<std::size_t>(f.verifyFlip);
      if (at > 0 && index < r.payload.size()) r.payload[index] ^= 0x01;
    }
    if (f.programCode >= 0) r.code = static_cast<std::uint8_t>(f.programCode);
    // The CRC is computed after the changes above, so the tool gets a valid frame and can notice
    // them only from its contents.
    auto bytes = zq::buildSerialFrame(zq::kMarkerDevice, r.code, r.payload);
    if (i == 0) {
      if (f.noise > 0) {
        std::vector<std::uint8_t> noise;
        while (noise.size() < static_cast<std::size_t>(f.noise)) {
          const auto x = static_cast<std::uint8_t>(random() >> 24);
          // Leaving out the device marker keeps the noise from looking like the start of a reply.
          if (x != zq::kMarkerDevice) noise.push_back(x);
        }
        queueTx(std::move(noise), baud, Parity::None, "boot", "noise", notBefore);
      }
      // Changing the last byte breaks the CRC; truncation keeps the first half, 5 bytes of 11.
      if (f.corrupt) bytes.back() ^= 0x01;
      if (f.truncate) bytes.resize(bytes.size() / 2);
    }
    queueTx(std::move(bytes), baud, Parity::None, "boot", "frame", notBefore);
  }
}

// ---- output ----------------------------------------------------------------------------------

void SerialFrontEnd::queueTx(std::vector<std::uint8_t> bytes, std::uint32_t baud, Parity parity,
                             const char* mode, const char* kind, Clock::time_point notBefore) {
  // With pacing on, an empty chunk would never have a byte due and would block the queue behind
  // it.
  if (bytes.empty()) return;
  TxChunk c;
  c.bytes = std::move(bytes);
  c.notBefore = notBefore;
  c.baud = baud;
  c.parity = parity;
  c.mode = mode;
  c.kind = kind;
  tx_.push_back(std::move(c));
}

// Must give the same time as writeTx uses, or run would wake too early or too late. A paced byte
// is due when its last bit would have left the wire. Chunks go strictly in order, so a delayed one
// holds back those behind it.
std::optional<SerialFrontEnd::Clock::time_point> SerialFrontEnd::nextTxDue() const {
  if (tx_.empty()) return std::nullopt;
  const TxChunk& c = tx_.front();
  if (!options_.pace) return c.notBefore;
  if (c.sent > 0) return c.nextDue;
  return std::max(c.notBefore, txWireFree_) + byteTime(c.baud, c.parity);
}

void SerialFrontEnd::writeTx(Clock::time_point now) {
  while (!tx_.empty() && !txBlocked_) {
    TxChunk& c = tx_.front();
    if (now < c.notBefore) return;
    std::size_t want = c.bytes.size() - c.sent;
    const auto step = byteTime(c.baud, c.parity);
    if (options_.pace) {
      if (c.sent == 0) c.nextDue = std::max(c.notBefore, txWireFree_) + step;
      std::size_t due = 0;
      // Counts the characters whose time has passed. With a step of 87 µs, the first due at 87 and
      // now at 300, those at 87, 174 and 261 are written together.
      for (auto t = c.nextDue; due < want && t <= now; t += step) ++due;
      if (due == 0) return;
      want = due;
    }
    // The trace line goes first: whoever has read the bytes finds them in the trace.
    if (!c.traced) trace_.line(now, "tx", c.baud, c.parity, c.mode, c.kind, c.bytes);
    // Set before the write, so a chunk sent in pieces or tried again has one trace line.
    c.traced = true;
    const ssize_t n = ::write(master_, c.bytes.data() + c.sent, want);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) txBlocked_ = true;
      else tx_.pop_front();  // the line is gone; drop what was to be sent
      return;
    }
    c.sent += static_cast<std::size_t>(n);
    txBytes_ += static_cast<std::uint64_t>(n);
    if (c.baud > 0) wireMs_ += static_cast<double>(n) * characterBits(c.parity) * 1000.0 / c.baud;
    if (options_.pace) {
      // Counted from the planned times and not from now, so a late wake-up does not slow the line:
      // after the three bytes above the wire is free at 261 and the next byte is due at 348.
      txWireFree_ = c.nextDue + step * (n - 1);
      c.nextDue = txWireFree_ + step;
    }
    if (c.sent == c.bytes.size()) tx_.pop_front();
    else if (!options_.pace) txBlocked_ = true;  // the pty is full: wait until it drains
  }
}

// ---- bookkeeping -----------------------------------------------------------------------------

void SerialFrontEnd::collect(const char* kind, const char* mode, std::uint32_t baud,
                             Parity parity, std::uint8_t b, Clock::time_point now) {
  // Neighbouring bytes of the same kind, mode and speed share one trace line, stamped with the
  // time of the first. The names are compared as text, since equal literals need not share an
  // address.
  Collected& c = collected_;
  if (!c.bytes.empty() &&
      (std::strcmp(c.kind, kind) != 0 || std::strcmp(c.mode, mode) != 0 || c.baud != baud))
    flushCollected();
  if (c.bytes.empty()) {
    c.kind = kind;
    c.mode = mode;
    c.baud = baud;
    c.parity = parity;
    c.first = now;
  }
  c.bytes.push_back(b);
  c.last = now;
}

void SerialFrontEnd::flushCollected() {
  Collected& c = collected_;
  if (c.bytes.empty()) return;
  trace_.line(c.first, "rx", c.baud, c.parity, c.mode, c.kind, c.bytes);
  c.bytes.clear();
}

void SerialFrontEnd::event(Clock::time_point now, const std::string& text) {
  // Loose bytes that came before the event are written first, which keeps the trace in order.
  flushCollected();
  trace_.event(now, text);
}

void SerialFrontEnd::markDirty(Clock::time_point now) {
  // Holds the time of the first unsaved change. Changes every 30 ms never leave the 50 ms pause,
  // so they are saved 1000 ms after that first one.
  if (!dirty_) dirtySince_ = now;
  dirty_ = true;
  lastModified_ = now;
}

void SerialFrontEnd::persistNow() {
  // Cleared even when there is no callback, otherwise the save deadline would keep waking the
  // loop.
  dirty_ = false;
  if (persist_ != nullptr && *persist_) (*persist_)(device_.state());
}

// A 32-bit xorshift step, which never turns a nonzero state into 0. The same seed gives the same
// sequence of challenges and noise for the same run of calls.
std::uint32_t SerialFrontEnd::random() {
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 17;
  rng_ ^= rng_ << 5;
  return rng_;
}

}  // namespace sim
