/*
 * Plays one Ethernet device towards the update tool, over UDP datagrams or a TCP connection, and
 * spoils its replies according to a fault plan. Each run() loop polls a stop descriptor and its
 * sockets; what arrives passes the frame check, the fault plan and, if asked for, an identity
 * challenge before serve() works on the EthernetMemory and reply() sends the result. A challenged
 * command waits in held_ until it is answered correctly. Changes set dirty_, and the state is
 * persisted at the next idle poll or by the run command. open() must come before run(), since it
 * creates the sockets.
 */
#include "sim/ethernet_front_end.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "catalogue/catalogue.h"
#include "protocol/frames.h"
#include "sim/memory_log.h"

namespace sim {

namespace {

constexpr std::size_t kBlock = 1024;
constexpr int kIdlePollMs = 50;  // a batch of changes is saved once the tool pauses this long
// While the tool exchanges frame after frame, its next request is awaited in the receive call
// itself, up to kBurstWaitMs (the socket's receive timeout; the system's timer tick may add to
// it), and the other sockets, the stop signal and the idle save are looked at again after
// kBurst at the most: that saves one poll() per frame.
constexpr int kBurstWaitMs = 1;
constexpr auto kBurst = std::chrono::milliseconds(2);
constexpr std::uint8_t kConnectMagic[4] = {'b', 'o', 'o', 't'};
constexpr std::uint8_t kWorkMagic[4] = {'w', 'o', 'r', 'k'};

// Takes the address in host byte order, so the top byte is printed first: 0x7F000001 starts with
// 127.
std::string ipText(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

// Address and port come in host byte order and are swapped here, so callers keep to host order
// throughout.
sockaddr_in socketAddress(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  return sa;
}

int boundSocket(int type, std::uint32_t address, std::uint16_t port, bool reuse) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  // Lets a restarted simulator bind its port again while connections of the previous run still
  // linger in the kernel.
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in sa = socketAddress(address, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // close() may overwrite errno, so the cause of the bind failure is kept first for the message.
    const int e = errno;
    ::close(fd);
    throw std::runtime_error("cannot bind " + ipText(address) + ":" + std::to_string(port) + ": " +
                             std::strerror(e));
  }
  return fd;
}

// Setting the descriptor to -1 makes a second call harmless, so close() may run both explicitly
// and from the destructor.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Sets the receive timeout of a socket whose receive calls may block (kBurstWaitMs).
void setBurstWait(int fd) {
  timeval tv{};
  // The field holds microseconds and must stay below one million, so kBurstWaitMs has to be under
  // 1000.
  tv.tv_usec = kBurstWaitMs * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One datagram, in a buffer shared by every datagram (a fresh 64-KiB one would cost more than
// the exchange) and valid until the next receive; nothing when none came. `flags` MSG_DONTWAIT
// takes only what is there, 0 waits up to the socket's receive timeout.
std::optional<std::span<const std::uint8_t>> receiveDatagram(int fd, std::uint32_t* fromAddress,
                                                            std::uint16_t* fromPort, int flags) {
  // Larger than any UDP payload, so no datagram is cut. Payload spans in onUnicast() point into
  // this buffer, which is why a held command copies its payload: the next receive overwrites it.
  static std::array<std::uint8_t, 65536> buffer;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), flags, reinterpret_cast<sockaddr*>(&sa), &len);
  // A timeout and a socket error both end here, while an empty datagram has n equal to 0 and is
  // returned as an empty span.
  if (n < 0) return std::nullopt;
  if (fromAddress) *fromAddress = ntohl(sa.sin_addr.s_addr);
  if (fromPort) *fromPort = ntohs(sa.sin_port);
  return std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n));
}

std::vector<std::uint8_t> udpFrame(std::uint32_t modelCode, std::uint16_t command,
                                   const std::vector<std::uint8_t>& payload) {
  return zq::buildUdpFrame(modelCode, command, payload);
}

// Faults that change a reply on its way out; the frame is complete with its CRC.
void damage(std::vector<std::uint8_t>& frame, const FrameFaults& f) {
  // The XOR always changes the last byte, which breaks the frame's checksum. With both faults set,
  // the truncation that follows cuts the changed byte off again.
  if (f.corrupt && !frame.empty()) frame.back() ^= 0x5A;
  if (f.truncate) frame.resize(frame.size() / 2);
}

// The code points of a UTF-8 text; a byte that starts no valid character stands for itself.
std::vector<std::uint32_t> codePoints(std::string_view s) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    // The lead byte gives the length of the sequence: 0xD0 shifted right by 5 is 6, so two bytes.
    // 0 marks a byte that cannot start a character, such as a stray continuation byte.
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    std::uint32_t code = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
    // The length test comes before any continuation byte is read, so a character cut off at the
    // end of the text does not read past it.
    bool whole = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; whole && k < n; ++k) {
      const auto t = static_cast<std::uint8_t>(s[i + k]);
      whole = (t & 0xC0) == 0x80;
      // Each continuation byte adds six bits: 0xD0 0x90 starts with 0x10, and (0x10 << 6) | 0x10
      // gives 0x410.
      code = (code << 6) | (t & 0x3Fu);
    }
    if (!whole) {
      out.push_back(b);
      // Advances by one byte only, so the bytes after a broken lead byte are looked at again as
      // possible characters.
      ++i;
      continue;
    }
    out.push_back(code);
    i += n;
  }
  return out;
}

}  // namespace

// Keeps the low byte of each UTF-16 code unit of the text, so ASCII passes unchanged while U+0410
// becomes 0x10. Different texts can therefore give the same bytes.
std::string tcpLoginBytes(std::string_view utf8) {
  std::string out;
  for (std::uint32_t code : codePoints(utf8)) {
    if (code < 0x10000) {
      out.push_back(static_cast<char>(code & 0xFF));
      continue;
    }
    // A surrogate pair: two code units.
    const std::uint32_t v = code - 0x10000;
    // For U+1F600, v is 0xF600: the high unit 0xD83D leaves 0x3D and the low unit 0xDE00 leaves
    // 0x00.
    out.push_back(static_cast<char>((0xD800 + (v >> 10)) & 0xFF));
    out.push_back(static_cast<char>((0xDC00 + (v & 0x3FF)) & 0xFF));
  }
  return out;
}

std::string udpPasswordBytes(std::string_view utf8) {
  // Code page 1251: ASCII as it is, А..я at 0xC0..0xFF, Ё 0xA8, ё 0xB8, a few signs.
  static constexpr std::pair<std::uint32_t, std::uint8_t> kOthers[] = {
      {0x0401, 0xA8}, {0x0451, 0xB8}, {0x2116, 0xB9}, {0x00AB, 0xAB}, {0x00BB, 0xBB},
      {0x2013, 0x96}, {0x2014, 0x97}, {0x00A0, 0xA0}, {0x00A7, 0xA7}, {0x00B0, 0xB0},
      {0x0404, 0xAA}, {0x0454, 0xBA}, {0x0406, 0xB2}, {0x0456, 0xB3}, {0x0407, 0xAF},
      {0x0457, 0xBF}, {0x0490, 0xA5}, {0x0491, 0xB4}, {0x20AC, 0x88}};
  std::string out;
  for (std::uint32_t code : codePoints(utf8)) {
    // connectRequestValid() copies the result into a 32-byte array, so this limit must not exceed
    // that size. One character gives one byte here, so the cut never splits a character.
    if (out.size() == 32) break;
    // A character without a place in the table still takes one byte, which keeps the positions of
    // those after it.
    char byte = '?';
    if (code < 0x80) byte = static_cast<char>(code);
    else if (code >= 0x0410 && code <= 0x044F) byte = static_cast<char>(0xC0 + (code - 0x0410));
    else
      for (const auto& [from, to] : kOthers)
        if (from == code) byte = static_cast<char>(to);
    out.push_back(byte);
  }
  return out;
}

// ---- shared ------------------------------------------------------------------------------

EthernetFrontEnd::EthernetFrontEnd(EthernetMemory& memory, const zq::DeviceSettings& settings,
                                   EthernetOptions options, FaultPlan faults)
    : memory_(memory), settings_(settings), options_(std::move(options)), faults_(std::move(faults)),
      random_(options_.seed) {
  key_ = settings_.identityKey(zq::ConnectionType::Ethernet, memory_.model().index);
  // A device that is silent from the start still reads its sockets, but the handlers drop what
  // they read instead of answering.
  dead_ = faults_.silent();
}

EthernetFrontEnd::~EthernetFrontEnd() = default;

std::string EthernetFrontEnd::readyText() const {
  const int index = memory_.model().index;
  // The name list is indexed by the model's list position, so it must keep the same order as the
  // model table.
  const auto name = zq::deviceNames(zq::ConnectionType::Ethernet)[static_cast<std::size_t>(index)];
  return std::string(memory_.model().tcp ? "tcp" : "udp") + " index=" + std::to_string(index) +
         " name=\"" + std::string(name) + "\" address=" + ipText(options_.address) + " port=" +
         std::to_string(memory_.model().tcp ? settings_.tcpPort : settings_.udpPort) +
         " serial=" + std::to_string(memory_.serial());
}

std::string EthernetFrontEnd::summary() const {
  return "frames: " + std::to_string(framesIn_) + " received, " + std::to_string(framesOut_) + " sent";
}

void EthernetFrontEnd::trace(std::string_view dir, std::string_view kind,
                             std::span<const std::uint8_t> bytes) {
  // Leaves before any formatting, so a run without a trace file does not pay for hex dumps of
  // whole frames.
  if (!trace_.enabled()) return;
  std::string text(dir);
  text += " ";
  text += kind;
  // Room for a space, two hex digits and the terminating zero.
  char hex[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
    text += hex;
  }
  trace_.event(Clock::now(), text);
}

void EthernetFrontEnd::event(const std::string& text) {
  if (trace_.enabled()) trace_.event(Clock::now(), text);
}

// Draws again on zero, so a challenge is always nonzero. The generator is seeded from the options.
std::uint32_t EthernetFrontEnd::nextChallenge() {
  std::uint32_t c = 0;
  while (c == 0) c = static_cast<std::uint32_t>(random_());
  return c;
}

std::uint32_t EthernetFrontEnd::expectedAnswer(std::uint32_t challenge, bool wrongKey) const {
  // The wrongKey fault flips two bits of the key, so the device computes with a key other than its
  // own and a tool holding the right one is normally turned down.
  const std::uint32_t key = key_.value_or(0) ^ (wrongKey ? 0x01000001u : 0u);
  return zq::IdentityAnswer(challenge, key);
}

// Waits on the stop descriptor instead of sleeping, so a stop request cuts the delay short. poll()
// does not consume the signal, and run() still sees it afterwards.
void EthernetFrontEnd::delay(int stopFd, int ms) {
  if (ms <= 0) return;
  pollfd p{stopFd, POLLIN, 0};
  ::poll(&p, 1, ms);
}

// ---- UDP ---------------------------------------------------------------------------------

UdpFrontEnd::~UdpFrontEnd() { close(); }

// Binds the new socket before closing the old one. If the bind throws, the device keeps its
// previous socket and address.
void UdpFrontEnd::bindUnicast(std::uint32_t address) {
  const int fd = boundSocket(SOCK_DGRAM, address, settings_.udpPort, true);
  setBurstWait(fd);
  closeFd(unicast_);
  unicast_ = fd;
  options_.address = address;
}

void UdpFrontEnd::open() {
  if (!options_.tracePath.empty()) trace_.open(options_.tracePath, Clock::now());
  bindUnicast(options_.address);
  const auto dest = settings_.broadcast;
  in_addr b{};
  if (::inet_pton(AF_INET, dest.c_str(), &b) != 1) throw std::runtime_error("bad broadcast " + dest);
  // Shares the port number with the unicast socket but is bound to the broadcast address, so the
  // two kinds of request arrive on separate sockets and go to separate handlers.
  broadcast_ = boundSocket(SOCK_DGRAM, ntohl(b.s_addr), settings_.udpPort, true);
  // Another address of the machine, for replies that come from where the tool does not look.
  const std::uint32_t other = (options_.address & 0xFF000000u) == 0x7F000000u
                                  ? (options_.address ^ 0x00000001u)
                                  : 0x7F000001u;
  // Port 0 lets the system choose a free port, so a foreign reply also leaves from a port that was
  // not configured.
  foreign_ = boundSocket(SOCK_DGRAM, other == options_.address ? 0x7F000002u : other, 0, false);
}

void UdpFrontEnd::close() {
  closeFd(unicast_);
  closeFd(broadcast_);
  closeFd(foreign_);
}

void UdpFrontEnd::run(int stopFd, const Persist& persist) {
  for (;;) {
    pollfd fds[3] = {{stopFd, POLLIN, 0}, {unicast_, POLLIN, 0}, {broadcast_, POLLIN, 0}};
    const int r = ::poll(fds, 3, kIdlePollMs);
    // After an interrupted poll() the revents fields say nothing useful, so the loop starts over
    // before reading them.
    if (r < 0 && errno == EINTR) continue;
    if (fds[0].revents != 0) return;
    // Saving waits for a poll that times out with no event, so a steady stream of requests leads
    // to one save at its end rather than one per sector.
    if (r == 0 && dirty_) {
      persist(memory_.state());
      dirty_ = false;
    }
    if (fds[2].revents != 0) {
      std::uint32_t from = 0;
      // Read even when the device is dead; otherwise the waiting datagram would make poll() return
      // at once on every turn.
      const auto d = receiveDatagram(broadcast_, &from, nullptr, MSG_DONTWAIT);
      if (!dead_) onBroadcast(d.value_or(std::span<const std::uint8_t>{}), from);
    }
    if (fds[1].revents != 0) {
      // poll() has reported data, so the first read need not wait. The reads after it wait briefly
      // for the next request, and the burst ends at the first gap or once kBurst has passed.
      takeUnicast(stopFd, persist, MSG_DONTWAIT);
      const auto burstEnd = Clock::now() + kBurst;
      while (Clock::now() < burstEnd && takeUnicast(stopFd, persist, 0)) {
      }
    }
  }
}

bool UdpFrontEnd::takeUnicast(int stopFd, const Persist& persist, int flags) {
  Peer from;
  const auto d = receiveDatagram(unicast_, &from.address, &from.port, flags);
  if (!d && flags != MSG_DONTWAIT) return false;
  ++framesIn_;
  if (!dead_) onUnicast(stopFd, d.value_or(std::span<const std::uint8_t>{}), from, persist);
  return d.has_value();
}

// Fixed layout of 48 bytes: magic at 0, model code at 4, serial number at 8, address at 12 and
// password at 16. Only magic, model code and password are judged here; onBroadcast() checks the
// serial number itself.
bool UdpFrontEnd::connectRequestValid(std::span<const std::uint8_t> d) const {
  if (d.size() != 48 || std::memcmp(d.data(), kConnectMagic, 4) != 0) return false;
  if (zq::getU32(d.data() + 4) != memory_.model().modelCode) return false;
  // Filled with zeros because the whole 32-byte field is compared: a shorter password must be
  // followed by zeros up to the end of the request.
  std::uint8_t expected[32] = {};
  const std::string password = udpPasswordBytes(options_.password);
  std::memcpy(expected, password.data(), password.size());
  return std::memcmp(d.data() + 16, expected, 32) == 0;
}

// Moves the device to the address named in the request and sends no answer. A session only starts
// with a connect request on the unicast socket.
void UdpFrontEnd::onBroadcast(std::span<const std::uint8_t> d, std::uint32_t from) {
  if (d.size() != 48 || std::memcmp(d.data(), kConnectMagic, 4) != 0) return;
  const std::uint32_t serial = zq::getU32(d.data() + 8);
  // The password is never written to the trace.
  trace({"rx"}, "broadcast connect serial=" + std::to_string(serial) + " from " + ipText(from), {});
  // A device without a serial number is left out, since a request carrying kNoSerial would match
  // every such device and move them all to one address.
  if (!connectRequestValid(d) || serial != memory_.serial() || serial == kNoSerial) return;
  // The first byte is the most significant: 0A 01 02 03 gives 0x0A010203, the host order that
  // bindUnicast() expects.
  const std::uint32_t ip = (std::uint32_t{d[12]} << 24) | (std::uint32_t{d[13]} << 16) |
                           (std::uint32_t{d[14]} << 8) | d[15];
  if (ip == options_.address) return;
  try {
    // Throws when the machine does not own the address. The device then stays where it was and the
    // loop goes on.
    bindUnicast(ip);
    event("takes the address " + ipText(ip));
  } catch (const std::exception& e) {
    event(std::string("cannot take the address: ") + e.what());
  }
}

void UdpFrontEnd::send(const std::vector<std::uint8_t>& frame, bool foreign) {
  // Replies go to the peer of the last valid connect, so without a session there is nowhere to
  // send and nothing is counted.
  if (!session_) return;
  const sockaddr_in to = socketAddress(session_->address, session_->port);
  ::sendto(foreign ? foreign_ : unicast_, frame.data(), frame.size(), 0,
           reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ++framesOut_;
}

void UdpFrontEnd::reply(int stopFd, std::uint16_t command, const std::vector<std::uint8_t>& payload,
                        const FrameFaults& f) {
  std::vector<std::uint8_t> frame = udpFrame(memory_.model().modelCode, command, payload);
  // Damage is done before tracing, so the trace shows the bytes as they leave.
  damage(frame, f);
  trace("tx", f.drop ? "dropped" : "frame", frame);
  if (f.drop) return;
  delay(stopFd, f.delayMs);
  // Holds this reply back until the next one has gone out, so replies A and B reach the tool as B,
  // A. While one is held, a second reorder fault has no effect.
  if (f.reorder && !reordered_) {
    reordered_ = frame;
    return;
  }
  // A late copy of an earlier request's reply, in front of this one.
  if (lateCopy_ && requests_ > options_.lateRepeat) {
    trace("tx", "late copy", *lateCopy_);
    send(*lateCopy_, false);
    lateCopy_.reset();
  }
  send(frame, f.foreign);
  if (f.duplicate) send(frame, f.foreign);
  if (reordered_) {
    send(*reordered_, false);
    reordered_.reset();
  }
  // With lateRepeat 3, the reply to request 3 is sent and remembered, then sent again just before
  // the first reply of request 4. Identity challenges are left out because they do not answer the
  // request itself; 0 turns this off.
  if (options_.lateRepeat != 0 && requests_ == options_.lateRepeat && command != zq::cmd::kIdentity)
    lateCopy_ = frame;
}

void UdpFrontEnd::onUnicast(int stopFd, std::span<const std::uint8_t> d, Peer from,
                            const Persist& persist) {
  // Connect requests are handled before the session check, since they are what creates a session
  // and may come from a new peer.
  if (d.size() == 48 && std::memcmp(d.data(), kConnectMagic, 4) == 0) {
    trace("rx", "connect serial=" + std::to_string(zq::getU32(d.data() + 8)), {});
    ++requests_;
    // The plan is consulted before the request is validated, so a connect with a wrong password
    // also counts as a request and can trigger a fault.
    const FrameFaults f = faults_.next(zq::cmd::kAccepted);
    if (f.vanish) {
      dead_ = true;
      event("power lost");
      return;
    }
    // Another model, or the wrong password: no answer.
    if (!connectRequestValid(d)) return;
    // The newest valid connect takes over the session, and a command still waiting for an identity
    // answer is forgotten.
    session_ = from;
    held_.reset();
    // Datagrams that are no frame of this device, in front of the answer.
    for (int i = 0; i < options_.junkPerConnect; ++i) {
      // The filler differs from datagram to datagram: 0xA5 for the first, 0xA4 for the second.
      // These go through send() directly, so no reply faults apply to them.
      std::vector<std::uint8_t> junk(24, static_cast<std::uint8_t>(0xA5 ^ i));
      std::memcpy(junk.data(), kWorkMagic, 4);
      send(junk, false);
    }
    // A negative count means the plan has no opinion and the options decide; 0 in the plan
    // switches the challenge off even when the options ask for one.
    const int challenges = f.challenges >= 0 ? f.challenges : (options_.challengeOnConnect && hasKey() ? 1 : 0);
    if (challenges > 0) {
      // The faults are stored with the command and apply to its final reply. The challenge itself
      // is sent without any.
      held_ = Held{zq::cmd::kAccepted, {}, f, challenges, nextChallenge()};
      std::vector<std::uint8_t> c(4);
      zq::putU32(c.data(), held_->challenge);
      reply(stopFd, zq::cmd::kIdentity, c, {});
      return;
    }
    reply(stopFd, zq::cmd::kAccepted, {}, f);
    return;
  }
  // Both address and port must match, so a second program on the tool's machine is a stranger too.
  if (!session_ || from.address != session_->address || from.port != session_->port) {
    trace("rx", "stranger", d);
    return;
  }
  if (zq::checkUdpFrame(d.data(), d.size(), memory_.model().modelCode) != zq::FrameCheck::Ok) {
    trace("rx", "junk", d);
    return;
  }
  trace("rx", "frame", d);
  const std::uint16_t command = zq::getU16(d.data() + 10);
  // 12 bytes precede the payload and 2 follow it, so an 18-byte datagram carries 4. The
  // subtraction would wrap below 14 bytes and relies on the frame check above.
  const auto payload = d.subspan(12, d.size() - 14);
  // Identity answers belong to a request already counted, so they neither raise requests_ nor
  // consult the fault plan.
  if (command == zq::cmd::kIdentity) {
    if (!held_ || payload.size() != 4) return;
    // A wrong answer brings a new challenge and leaves the count alone; a right one lowers it.
    // With a count of 2, the command is served after two right answers, however many wrong ones
    // lie between.
    if (zq::getU32(payload.data()) != expectedAnswer(held_->challenge, held_->faults.wrongKey)) {
      held_->challenge = nextChallenge();
    } else if (--held_->challenges > 0) {
      held_->challenge = nextChallenge();
    } else {
      // Moved out first because serve() gets the payload as a span, which must not point into a
      // held_ that has been reset.
      Held h = std::move(*held_);
      held_.reset();
      serve(stopFd, h.command, h.payload, h.faults, persist);
      return;
    }
    std::vector<std::uint8_t> c(4);
    zq::putU32(c.data(), held_->challenge);
    reply(stopFd, zq::cmd::kIdentity, c, {});
    return;
  }
  ++requests_;
  const FrameFaults f = faults_.next(command & 0xFF);
  if (f.vanish) {
    dead_ = true;
    event("power lost");
    return;
  }
  if (f.challenges > 0) {
    // The payload is copied, since d lies in the shared receive buffer and the identity answer
    // will overwrite it.
    held_ = Held{command, {payload.begin(), payload.end()}, f, f.challenges, nextChallenge()};
    std::vector<std::uint8_t> c(4);
    zq::putU32(c.data(), held_->challenge);
    reply(stopFd, zq::cmd::kIdentity, c, {});
    return;
  }
  serve(stopFd, command, payload, f, persist);
}

void UdpFrontEnd::serve(int stopFd, std::uint16_t command, std::span<const std::uint8_t> p,
                        const FrameFaults& f, const Persist& persist) {
  // A refusal is sent with the request's faults as well, so it can be dropped, delayed or damaged
  // like any other reply.
  const auto refuse = [&] { reply(stopFd, zq::cmd::kRefused, {}, f); };
  if (f.refuse) return refuse();
  std::vector<std::uint8_t> out;
  switch (command) {
    case zq::cmd::kAccepted: return reply(stopFd, zq::cmd::kAccepted, {}, f);
    case zq::cmd::kReadSerial:
      out.resize(4);
      zq::putU32(out.data(), memory_.serial());
      return reply(stopFd, command, out, f);
    case zq::cmd::kWriteSerial:
      if (p.size() != 4) return refuse();
      // An already written serial number is not a refused command: the normal reply carries 1
      // instead of 0.
      out.push_back(memory_.writeSerial(zq::getU32(p.data())));
      dirty_ = true;
      return reply(stopFd, command, out, f);
    case zq::cmd::kErase: {
      if (p.size() != 2) return refuse();
      const std::uint16_t sector = zq::getU16(p.data());
      // UDP names the absolute sector. A protected one is left as it is, yet the reply is the same
      // as for an erased one.
      memory_.erase(sector);
      dirty_ = true;
      out.resize(4);
      zq::putU16(out.data(), sector);
      // The flash size is reported in KiB; the largest in the table, 2048, fits the 16-bit field.
      zq::putU16(out.data() + 2, static_cast<std::uint16_t>(memory_.model().flashKiB));
      return reply(stopFd, command, out, f);
    }
    case zq::cmd::kProgram: {
      // A 4-byte sector number and 1024 data bytes, 1028 in all. The exact test also guards the
      // fixed-size span built below.
      if (p.size() != 4 + kBlock) return refuse();
      const std::uint32_t sector = zq::getU32(p.data());
      if (!memory_.program(sector, std::span<const std::uint8_t, 1024>(p.data() + 4, kBlock)))
        return refuse();
      dirty_ = true;
      out.assign(p.begin(), p.begin() + 4);
      // The programCode fault replaces only the command code of the reply; the sector has been
      // programmed by then.
      return reply(stopFd, f.programCode >= 0 ? static_cast<std::uint16_t>(f.programCode) : command, out, f);
    }
    case zq::cmd::kVerify: {
      if (p.size() != 4) return refuse();
      out.resize(4 + kBlock);
      std::memcpy(out.data(), p.data(), 4);
      if (!memory_.read(zq::getU32(p.data()), std::span<std::uint8_t, 1024>(out.data() + 4, kBlock)))
        return refuse();
      event(readBackEvent(zq::getU32(p.data())));
      // Counted from the first data byte, after the 4-byte sector number: 0 flips out[4]. The
      // value must stay below 1024. Only the reply changes, not the flash.
      if (f.verifyFlip >= 0) out[4 + static_cast<std::size_t>(f.verifyFlip)] ^= 0xFF;
      return reply(stopFd, command, out, f);
    }
    case 0x0004: {  // metrology block
      if (p.size() != 4) return refuse();
      out.resize(4 + kBlock);
      std::memcpy(out.data(), p.data(), 4);
      if (!memory_.metrologyBlock(zq::getU32(p.data()), std::span<std::uint8_t, 1024>(out.data() + 4, kBlock)))
        return refuse();
      return reply(stopFd, command, out, f);
    }
    case zq::cmd::kKeepAlive: return reply(stopFd, command, {}, f);
    case zq::cmd::kRun:
      // Must precede the session reset, because send() drops everything once there is no session.
      reply(stopFd, command, {}, f);
      event("run: the application starts");
      session_.reset();
      // Saved at once instead of at the next idle poll, so the state is stored as soon as the
      // update ends.
      persist(memory_.state());
      dirty_ = false;
      return;
    default: return refuse();
  }
}

// ---- TCP ---------------------------------------------------------------------------------

TcpFrontEnd::~TcpFrontEnd() { close(); }

std::string TcpFrontEnd::readyText() const {
  return EthernetFrontEnd::readyText() + " mode=" + (mode_ == Mode::Application ? "application" : "bootloader");
}

void TcpFrontEnd::open() {
  if (!options_.tracePath.empty()) trace_.open(options_.tracePath, Clock::now());
  if (options_.startInBootloader) mode_ = Mode::Bootloader;
  listener_ = boundSocket(SOCK_STREAM, options_.address, settings_.tcpPort, true);
  if (::listen(listener_, 4) != 0) throw std::runtime_error("listen failed");
}

void TcpFrontEnd::close() {
  closeFd(conn_);
  closeFd(listener_);
}

// Clears what belongs to one connection, so a half-received frame or a waiting challenge does not
// leak into the next. mode_ is kept on purpose: it decides who answers the next connection.
void TcpFrontEnd::hangUp() {
  if (conn_ < 0) return;
  ::shutdown(conn_, SHUT_RDWR);
  closeFd(conn_);
  in_.clear();
  held_.reset();
  reordered_.reset();
  trickling_ = false;
  event("connection closed");
}

void TcpFrontEnd::accept() {
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // A new connection replaces the old one, as a device with one connection would.
  hangUp();
  // Set only after hangUp(), which would otherwise close the new connection instead of the old
  // one.
  conn_ = fd;
  // Without TCP_NODELAY the kernel could hold back small writes and join them, which would undo
  // the split prompts and the single-byte banner.
  const int on = 1;
  ::setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setBurstWait(conn_);
  event(std::string("connection accepted by the ") + (mode_ == Mode::Application ? "application" : "bootloader"));
  // A dead device still accepts, so the tool gets a connection on which nothing is ever said.
  if (dead_) return;
  if (mode_ == Mode::Application) {
    login_ = options_.login ? Login::User : Login::In;
    if (options_.login) sendPrompt("\r\nlogin: ", 2);
  }
}

void TcpFrontEnd::sendPrompt(std::string_view text, std::size_t split) {
  // With piecesMs set, the login prompt goes out as its line break, a pause, then the rest, which
  // makes the tool put a prompt together from two reads. The pause blocks the whole loop.
  if (options_.piecesMs <= 0 || split >= text.size()) return sendText(text);
  sendText(text.substr(0, split));
  std::this_thread::sleep_for(std::chrono::milliseconds(options_.piecesMs));
  sendText(text.substr(split));
}

void TcpFrontEnd::run(int stopFd, const Persist& persist) {
  for (;;) {
    pollfd fds[3] = {{stopFd, POLLIN, 0}, {listener_, POLLIN, 0}, {conn_, POLLIN, 0}};
    int wait = kIdlePollMs;
    if (trickling_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextTrickle_ - Clock::now());
      // Wakes up in time for the next banner byte: 20 ms if it is due in 20, but at most
      // kIdlePollMs if it is further off, and 0 if it is overdue.
      wait = static_cast<int>(std::clamp<long long>(left.count(), 0, kIdlePollMs));
    }
    // Without a connection the third entry is left out, and its revents keep the 0 they were
    // initialised with.
    const int r = ::poll(fds, conn_ >= 0 ? 3 : 2, wait);
    if (trickling_ && conn_ >= 0 && Clock::now() >= nextTrickle_) {
      // A banner that never ends, one byte at a time.
      static constexpr std::string_view kBanner = "welcome to the service console ";
      sendText(kBanner.substr(trickled_++ % kBanner.size(), 1));
      // Added to the planned time rather than to the current one, so a late byte does not slow the
      // average rate.
      nextTrickle_ += std::chrono::milliseconds(options_.trickleMs);
    }
    if (r < 0 && errno == EINTR) continue;
    if (fds[0].revents != 0) return;
    if (r == 0 && dirty_) {
      persist(memory_.state());
      dirty_ = false;
    }
    if (fds[1].revents != 0) accept();
    // accept() may just have replaced the connection that revents refers to. MSG_DONTWAIT then
    // makes the read on the new socket return at once instead of waiting.
    if (conn_ >= 0 && fds[2].revents != 0 && onBytes(stopFd, persist, MSG_DONTWAIT) && !trickling_) {
      const auto burstEnd = Clock::now() + kBurst;
      while (conn_ >= 0 && !trickling_ && Clock::now() < burstEnd && onBytes(stopFd, persist, 0)) {
      }
    }
  }
}

void TcpFrontEnd::sendBytes(std::span<const std::uint8_t> bytes, std::string_view kind) {
  // A handler may go on replying after a hang-up, for instance with a duplicate; such sends end
  // here.
  if (conn_ < 0) return;
  trace("tx", kind, bytes);
  ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ++framesOut_;
}

bool TcpFrontEnd::onBytes(int stopFd, const Persist& persist, int flags) {
  std::uint8_t buf[8192];
  const ssize_t n = ::recv(conn_, buf, sizeof buf, flags);
  if (n <= 0) {
    // 0 means the tool closed the connection. EAGAIN is merely the end of the wait, and EINTR an
    // interruption, so both keep the connection and only end the burst.
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) hangUp();
    return false;
  }
  if (dead_) return true;
  if (mode_ == Mode::Application) {
    onText(std::string_view(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n)));
    return true;
  }
  // TCP does not keep message boundaries: one read may hold half a frame or several. Bytes collect
  // in in_, and the loop takes out whatever is complete.
  in_.insert(in_.end(), buf, buf + n);
  while (conn_ >= 0 && !in_.empty()) {
    static constexpr std::string_view kStartup = "startup";
    if (in_.size() >= kStartup.size() && std::memcmp(in_.data(), kStartup.data(), kStartup.size()) == 0) {
      trace("rx", "text", std::span(in_.data(), kStartup.size()));
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(kStartup.size()));
      ++framesIn_;
      const FrameFaults f = faults_.next(zq::cmd::kAccepted);
      if (f.vanish) {
        dead_ = true;
        event("power lost");
        return true;
      }
      const int challenges = f.challenges >= 0 ? f.challenges : (options_.challengeOnConnect && hasKey() ? 1 : 0);
      if (challenges > 0) {
        held_ = Held{zq::cmd::kAccepted, {}, f, challenges, nextChallenge()};
        std::vector<std::uint8_t> c(4);
        zq::putU32(c.data(), held_->challenge);
        reply(stopFd, zq::cmd::kIdentity, c, {});
      } else {
        serve(stopFd, zq::cmd::kAccepted, {}, f, persist);
      }
      continue;
    }
    // Frames of the tool: 48 6A N N ...; anything else before a marker is junk.
    if (in_[0] != zq::kMarker || (in_.size() > 1 && in_[1] != zq::kMarkerTool)) {
      trace("rx", "junk", std::span(in_.data(), 1));
      // Drops a single byte and looks again, so a frame that follows the junk is still found.
      in_.erase(in_.begin());
      continue;
    }
    if (in_.size() < 4) return true;
    // The length field counts the command and its payload; markers, the field itself and the
    // checksum add 6. An erase request with one payload byte has length 2 and takes 8 bytes.
    const std::size_t size = std::size_t{zq::getU16(in_.data() + 2)} + 6;
    // A length this large means the marker was not a real frame start. Waiting for that many bytes
    // would block the frames behind it, so the search resumes one byte later.
    if (size > zq::kFrameBufferSize) {
      in_.erase(in_.begin());
      continue;
    }
    if (in_.size() < size) return true;
    // Copied and removed from in_ before it is handled, because onFrame() may hang up, which
    // clears in_.
    std::vector<std::uint8_t> frame(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(size));
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(size));
    onFrame(stopFd, frame, persist);
  }
  return true;
}

// Treats the bytes of one receive as one complete entry. Any user name is accepted; the password
// decides.
void TcpFrontEnd::onText(std::string_view text) {
  ++framesIn_;
  switch (login_) {
    case Login::User:
      trace("rx", "text", {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      sendPrompt("password: ", 4);
      login_ = Login::Password;
      return;
    case Login::Password:
      // The password itself is never written to the trace.
      event("rx password (" + std::to_string(text.size()) + " bytes)");
      // The comparison is exact, so a line ending sent along with the password counts as part of
      // it.
      if (text == tcpLoginBytes(options_.password)) {
        login_ = Login::In;
        if (options_.trickleMs > 0) {
          // The endless banner takes the place of the logged-in prompt, and run() sends it from
          // then on.
          trickling_ = true;
          nextTrickle_ = Clock::now();
          return;
        }
        sendText("\r\nlogged in\r\n> ");
      } else {
        sendText("\r\nLogin incorrect\r\n");
        hangUp();
      }
      return;
    case Login::In:
      trace("rx", "text", {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      if (text != "boottcp") {
        sendText("?\r\n> ");
        return;
      }
      if (!options_.tcpUpdate) {
        sendText("unknown command\r\n> ");
        return;
      }
      sendText("ok\r\n");
      // The new mode takes effect with the next connection, as this one is closed below. With the
      // option off, the tool gets its "ok" but meets the application again when it reconnects.
      if (options_.switchOnBoottcp) {
        mode_ = Mode::Bootloader;
        event("restart into the TCP bootloader");
      }
      hangUp();
      return;
  }
}

void TcpFrontEnd::onFrame(int stopFd, const std::vector<std::uint8_t>& frame, const Persist& persist) {
  ++framesIn_;
  if (zq::checkSerialFrame(frame.data(), frame.size(), zq::kMarkerTool) != zq::FrameCheck::Ok) {
    trace("rx", "junk", frame);
    return;
  }
  trace("rx", "frame", frame);
  const std::uint8_t command = frame[4];
  // Two markers, the length and the command make 5 bytes before the payload, and the checksum 2
  // after it, hence 7 in all.
  const auto payload = std::span<const std::uint8_t>(frame).subspan(5, frame.size() - 7);
  if (command == zq::cmd::kIdentity) {
    if (!held_ || payload.size() != 4) return;
    if (zq::getU32(payload.data()) != expectedAnswer(held_->challenge, held_->faults.wrongKey)) {
      held_->challenge = nextChallenge();
    } else if (--held_->challenges > 0) {
      held_->challenge = nextChallenge();
    } else {
      Held h = std::move(*held_);
      held_.reset();
      serve(stopFd, h.command, h.payload, h.faults, persist);
      return;
    }
    std::vector<std::uint8_t> c(4);
    zq::putU32(c.data(), held_->challenge);
    reply(stopFd, zq::cmd::kIdentity, c, {});
    return;
  }
  const FrameFaults f = faults_.next(command);
  if (f.vanish) {
    dead_ = true;
    event("power lost");
    return;
  }
  // Closes the connection without answering and without carrying out the command.
  if (f.hangUp) {
    hangUp();
    return;
  }
  // Here a negative count means no challenge; the challengeOnConnect option applies to "startup"
  // alone.
  if (f.challenges > 0) {
    held_ = Held{command, {payload.begin(), payload.end()}, f, f.challenges, nextChallenge()};
    std::vector<std::uint8_t> c(4);
    zq::putU32(c.data(), held_->challenge);
    reply(stopFd, zq::cmd::kIdentity, c, {});
    return;
  }
  serve(stopFd, command, payload, f, persist);
}

void TcpFrontEnd::reply(int stopFd, std::uint8_t command, const std::vector<std::uint8_t>& payload,
                        const FrameFaults& f) {
  std::vector<std::uint8_t> frame = zq::buildSerialFrame(zq::kMarkerDevice, command, payload);
  damage(frame, f);
  if (f.drop) {
    trace("tx", "dropped", frame);
    return;
  }
  delay(stopFd, f.delayMs);
  if (f.reorder && !reordered_) {
    // Kept only for this connection: hangUp() discards a reply still held back.
    reordered_ = frame;
    return;
  }
  sendBytes(frame, "frame");
  if (f.duplicate) sendBytes(frame, "frame");
  if (reordered_) {
    sendBytes(*reordered_, "frame");
    reordered_.reset();
  }
}

void TcpFrontEnd::serve(int stopFd, std::uint8_t command, std::span<const std::uint8_t> p,
                        const FrameFaults& f, const Persist& persist) {
  const auto refuse = [&] { reply(stopFd, zq::cmd::kRefused, {}, f); };
  if (f.refuse) return refuse();
  const EthernetModel& model = memory_.model();
  std::vector<std::uint8_t> out;
  switch (command) {
    case zq::cmd::kAccepted: return reply(stopFd, zq::cmd::kAccepted, {}, f);
    case zq::cmd::kReadSerial:
      out.resize(4);
      zq::putU32(out.data(), memory_.serial());
      return reply(stopFd, command, out, f);
    case zq::cmd::kWriteSerial:
      if (p.size() != 4) return refuse();
      out.push_back(memory_.writeSerial(zq::getU32(p.data())));
      dirty_ = true;
      return reply(stopFd, command, out, f);
    case zq::cmd::kErase:
      // Sector i of the programmable area.
      if (p.size() != 1) return refuse();
      // TCP counts sectors from the start of the programmable window, which is sector 8 in the TCP
      // rows, so 0 erases sector 8. A number beyond the window changes nothing but is echoed all
      // the same.
      memory_.erase(model.window[0].first + p[0]);
      dirty_ = true;
      return reply(stopFd, command, {p[0]}, f);
    case zq::cmd::kProgram: {
      if (p.size() != 3 + kBlock) return refuse();
      const std::uint32_t offset = zq::getU24(p.data());
      // The offset counts bytes from the start of the window and must lie on a sector boundary:
      // 0x2000 is 8 sectors in, so sector 16.
      if (offset % kBlock != 0) return refuse();
      const std::uint32_t sector = model.window[0].first + offset / kBlock;
      if (!memory_.program(sector, std::span<const std::uint8_t, 1024>(p.data() + 3, kBlock))) return refuse();
      dirty_ = true;
      // Unlike the UDP reply, this one does not name the sector.
      return reply(stopFd, f.programCode >= 0 ? static_cast<std::uint8_t>(f.programCode) : command, {}, f);
    }
    case zq::cmd::kVerify: {
      if (p.size() != 3) return refuse();
      const std::uint32_t offset = zq::getU24(p.data());
      if (offset % kBlock != 0) return refuse();
      out.resize(3 + kBlock);
      std::memcpy(out.data(), p.data(), 3);
      if (!memory_.read(model.window[0].first + offset / kBlock, std::span<std::uint8_t, 1024>(out.data() + 3, kBlock)))
        return refuse();
      event(readBackEvent(model.window[0].first + offset / kBlock));
      // The data starts after the 3-byte offset, so 0 flips out[3] of the reply.
      if (f.verifyFlip >= 0) out[3 + static_cast<std::size_t>(f.verifyFlip)] ^= 0xFF;
      return reply(stopFd, command, out, f);
    }
    case zq::cmd::kRun:
      // The reply has to go out before hangUp() closes the connection. With the mode changed, the
      // next connection meets the application's login instead of the bootloader.
      reply(stopFd, command, {}, f);
      event("run: the application starts");
      mode_ = Mode::Application;
      persist(memory_.state());
      dirty_ = false;
      hangUp();
      return;
    default: return refuse();
  }
}

}  // namespace sim
