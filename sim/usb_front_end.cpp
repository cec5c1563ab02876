/*
 * Simulates a bus of USB HID devices behind a loopback TCP socket. The first message of a
 * connection makes it a one-off list or plug request, a watcher of changes, or an open handle on a
 * device. Reports from a handle queue up until pump() takes them, are joined into frames and run
 * on the Device; replies are cut into reports and queued on each handle open on that device. One
 * thread does all this and only state files are written elsewhere, so the bus takes no locks.
 * Failed connections are marked dead first and closed later, which keeps references to them valid.
 */
#include "sim/usb_front_end.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "catalogue/catalogue.h"
#include "link/hid_backend.h"
#include "protocol/frames.h"
#include "sim/memory_log.h"
#include "sim/serve.h"
#include "sim/state_file.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;
using Report = std::array<std::uint8_t, 64>;
// With pacing on, a handle moves at most 64 bytes per millisecond in each direction.
constexpr auto kReportTime = std::chrono::milliseconds(1);
// A changed device is saved once no modifying command has come for this long, so a run of writes
// costs one save rather than one each.
constexpr auto kSaveAfterIdle = std::chrono::milliseconds(200);
// Fifteen wrong answers in a row each bring a new challenge; the sixteenth ends the exchange
// without a reply.
constexpr int kMaxWrongAnswers = 16;
// Answered by the front-end with an empty reply; the Device never sees it.
constexpr std::uint8_t kFirstCommand = 0xAA;
// After a reply the bootloader needs a few milliseconds before it takes the next frame: a
// frame whose first report comes sooner is lost (the tool waits 10 ms before every frame).
constexpr auto kReadyAfterReply = std::chrono::milliseconds(8);

// The position of a row in the table is its USB kind. metrology adds a service to the model, large
// selects the bigger flash and a second window.
struct KindRow {
  std::string_view product;
  std::uint16_t productId;
  bool metrology;
  bool large;
};

// By UsbKind.
constexpr KindRow kKinds[zq::kUsbKindCount] = {
    {"ORVEL-2 (V2)", 0xE202, true, false},
    {"ORVEL-2-BC", 0xE203, true, false},
    {"ORVEL-2 (V2) 2-Ethernet", 0xE2E2, true, true},
    {"ORVEL-2 (V1)", 0xE201, false, false},
    {"FELK120", 0x1201, false, false},
    {"VOSK I/O Module", 0x1001, false, false},
    {"LOMAR-3M", 0xE305, false, false},
    {"KARDO1-1W Module", 0xE101, false, false},
    {"KARDO-3", 0xE313, true, false},
    {"KARDO1-24/0", 0xD240, false, false},
    {"KARDO1-0/22", 0xD022, false, false},
    {"KARDO1-16/3R", 0xD163, false, false},
    {"KARDO1-16/6", 0xD166, false, false},
    {"RAVI-A", 0xEA01, true, false},
};

std::array<DeviceModel, zq::kUsbKindCount> makeModels() {
  std::array<DeviceModel, zq::kUsbKindCount> models{};
  for (int k = 0; k < zq::kUsbKindCount; ++k) {
    DeviceModel& m = models[static_cast<std::size_t>(k)];
    const KindRow& row = kKinds[k];
    // Kind 4 gets index 104; the product lookups below take the 100 off again.
    m.index = 100 + k;  // apart from the serial list in state files
    m.entry = EntryKind::None;
    m.flashKiB = row.large ? 2048 : 512;
    m.window[0] = row.large ? SectorSpan{64, 1024} : SectorSpan{64, 512};
    if (row.large) m.window[1] = SectorSpan{1088, 2048};
    m.addressing = Addressing::Absolute;
    m.eraseForms = erase::kBlock;
    m.blockKiB = 8;
    m.verifyDataOffset = 8;
    m.services = service::kWriteSerial | service::kResetConfig | (row.metrology ? service::kMetrology : 0u);
  }
  return models;
}

// Accepts the same forms as parseNumber() but throws std::invalid_argument, like the other errors
// of a device spec.
std::uint64_t number(std::string_view text, std::string_view what) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size())
    throw std::invalid_argument("bad " + std::string(what) + " \"" + std::string(text) + "\"");
  return v;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Room for the space, two digits and the terminating null. The space precedes all bytes but the
  // first: 01 and AB give "01 AB".
  char b[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
    out += b;
  }
  return out;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the reference may be
// kept.
const DeviceModel& usbModel(int kind) {
  static const auto models = makeModels();
  if (kind < 0 || kind >= zq::kUsbKindCount) throw std::out_of_range("USB kind " + std::to_string(kind));
  return models[static_cast<std::size_t>(kind)];
}

// Going through usbModel() makes a bad kind throw instead of reading outside the table.
std::string_view usbProductString(int kind) { return kKinds[usbModel(kind).index - 100].product; }
std::uint16_t usbProductNumber(int kind) { return kKinds[usbModel(kind).index - 100].productId; }

// The first item names the kind, as "kind=4" or as a key; the rest are options in any order, a
// repeated one overriding the earlier. "kind=4,serial=0x10,busy" gives a FELK120 with serial
// number 16 that refuses to open. Items are cut at each comma, so a value cannot hold one.
UsbDeviceSpec parseUsbDeviceSpec(const std::string& text, const zq::DeviceSettings& settings) {
  UsbDeviceSpec spec;
  spec.vendorId = settings.usbVendorId;
  std::string_view rest = text;
  bool first = true;
  // The second condition sends even an empty text through the kind check once, rather than
  // returning a default spec.
  while (!rest.empty() || first) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const auto eq = item.find('=');
    // Without an equals sign eq is npos, and substr then yields the whole item as the key.
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    const bool hasValue = eq != std::string_view::npos;
    if (first) {
      first = false;
      if (key == "kind" && hasValue) {
        const auto k = number(value, "kind");
        // Compared as 64 bits, before the cast to int could make a huge number look valid.
        if (k >= static_cast<std::uint64_t>(zq::kUsbKindCount)) throw std::invalid_argument("kind is 0..13");
        spec.kind = static_cast<int>(k);
      } else {
        spec.kind = zq::keyToUsbKind(item);
        if (spec.kind < 0) throw std::invalid_argument("unknown USB key \"" + std::string(item) + "\"");
      }
      continue;
    }
    // Range check ahead of the narrowing, shared by the 16-bit options; 0x10000 is refused instead
    // of becoming 0.
    auto u16 = [&](std::string_view what) {
      const auto v = number(value, what);
      if (v > 0xFFFF) throw std::invalid_argument(std::string(what) + " above 0xFFFF");
      return static_cast<std::uint16_t>(v);
    };
    if (key == "serial" && hasValue) {
      const auto v = number(value, "serial number");
      if (v > 0xFFFFFFFFu) throw std::invalid_argument("serial number above 0xFFFFFFFF");
      spec.serial = static_cast<std::uint32_t>(v);
    } else if (key == "product" && hasValue) spec.product = std::string(value);
    else if (key == "vid" && hasValue) spec.vendorId = u16("vid");
    else if (key == "pid" && hasValue) spec.productId = u16("pid");
    else if (key == "in" && hasValue) spec.inputLength = u16("in");
    else if (key == "out" && hasValue) spec.outputLength = u16("out");
    else if (key == "state" && hasValue) spec.statePath = std::string(value);
    else if (item == "busy") spec.busy = true;
    else if (item == "bootloader") spec.inBootloader = true;
    else if (item == "unplugged") spec.plugged = false;
    else if (item == "same-path") spec.samePath = true;
    else if (item == "denied") spec.denied = true;
    else if (item == "no-descriptor") spec.noDescriptor = true;
    else if (item == "lost-on-switch") spec.lostOnSwitch = true;
    else throw std::invalid_argument("unknown device option \"" + std::string(item) + "\"");
  }
  // Left to the end because the default depends on the kind. An empty "product=" gets the default
  // as well.
  if (spec.product.empty()) spec.product = std::string(usbProductString(spec.kind));
  return spec;
}

// Connections name their device by index. The devices vector is filled in the constructor and does
// not change size afterwards, so an index stays good; the connections vector grows and shrinks
// only in run() and close().
struct UsbFrontEnd::Bus {
  struct Connection {
    // List and plug requests and refused opens stay New: they get their reply and are marked dead.
    enum class Role { New, Watch, Device };
    int fd = -1;
    zq::hidsim::MessageReader reader;
    Role role = Role::New;
    // Meaningful only in the Device role.
    std::size_t device = 0;
    std::deque<Report> taking;   // output reports not yet taken by the device
    struct Outgoing {
      Report report;
      Clock::time_point notBefore;
      std::uint64_t number = 0;  // of the device's input reports; its copies share it
    };
    std::deque<Outgoing> sending;  // input reports not yet delivered
    // Earliest times for the next report in each direction; they hold reports back only when
    // pacing is on.
    Clock::time_point nextTake{};
    Clock::time_point nextSend{};
    // The frame being put together from transport reports.
    std::vector<std::uint8_t> frame;
    // Frame length announced by the first report; the frame is complete when that many bytes are
    // in.
    std::size_t expected = 0;
    std::uint8_t nextNumber = 0;
    // While false, continuation reports are dropped until a report numbered 0 starts a new frame.
    bool collecting = false;
    // Set wherever a connection ends, even in the middle of a loop over connections; run() closes
    // the descriptor and erases the entry later.
    bool dead = false;
  };

  // A command waiting for its identity challenge, with the faults already drawn for it, so that
  // they are not drawn a second time.
  struct Held {
    std::uint8_t code = 0;
    std::vector<std::uint8_t> payload;
    FrameFaults faults;
  };

  struct SimDevice {
    UsbDeviceSpec spec;
    std::unique_ptr<Device> device;
    // Last part of the path. Raising it makes the old path unknown to a later open.
    int generation = 0;
    bool plugged = true;
    bool restartPending = false;  // re-enumerate once the replies are out
    std::optional<Clock::time_point> lastReplyOut;  // when the first copy of a report went
    // Running numbers of input reports queued and first sent; a number above reportsOut marks the
    // first copy to leave.
    std::uint64_t reportsQueued = 0;
    std::uint64_t reportsOut = 0;
    bool dirty = false;
    Clock::time_point lastChange{};
    // Without a key the device puts no challenges, whatever the faults ask for.
    std::optional<std::uint32_t> key;
    // Identity challenge in progress.
    bool challenging = false;
    int challengesLeft = 0;
    int wrongAnswers = 0;
    std::uint32_t challenge = 0;
    Held held;
  };

  const zq::DeviceSettings& settings;
  UsbBusOptions options;
  FaultPlan faults;
  std::vector<SimDevice> devices;
  std::vector<Connection> connections;
  int listenFd = -1;
  Trace trace;
  std::uint32_t rng = 1;
  std::uint64_t reportsTaken = 0;
  Clock::time_point epoch = Clock::now();
  StateWriter writer{[](const std::string& error) { std::fprintf(stderr, "zqsim: %s\n", error.c_str()); }};

  Bus(const zq::DeviceSettings& s, UsbBusOptions o, FaultPlan f)
      : settings(s), options(std::move(o)), faults(std::move(f)), rng(options.seed ? options.seed : 1) {}

  // The start of the first bus frame after `t`: frames begin every millisecond from the
  // epoch, and an interrupt endpoint moves one report per frame.
  Clock::time_point nextFrame(Clock::time_point t) const {
    // Whole milliseconds since the epoch plus one: 2.3 ms gives 3 ms, and exactly 3 ms gives 4 ms,
    // so the result lies after t.
    const auto since = t - epoch;
    return epoch + (since / kReportTime + 1) * kReportTime;
  }

  std::uint32_t random() {
    // Xorshift: the same seed repeats the same run. A state of 0 would stay 0 forever, which is
    // why the constructor turns seed 0 into 1.
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return rng;
  }

  std::string path(std::size_t i) const {
    const SimDevice& d = devices[i];
    char text[96];
    // The number after the product id counts from 1 and tells devices of one kind apart. The first
    // device, with product id 1201, ends in "pid_1201#1&0" and after one restart in
    // "pid_1201#1&1".
    std::snprintf(text, sizeof text, "sim#vid_%04x&pid_%04x#%zu&%d", d.spec.vendorId,
                  d.spec.productId.value_or(usbProductNumber(d.spec.kind)), i + 1, d.generation);
    return text;
  }

  void event(const std::string& text) {
    if (trace.enabled()) trace.event(Clock::now(), text);
  }

  // Loops because send() may take only part of the bytes. A failure marks the connection dead
  // instead of closing it, since callers still hold a reference.
  void sendTo(Connection& c, std::uint8_t type, std::span<const std::uint8_t> payload) {
    if (c.dead) return;
    const auto bytes = zq::hidsim::encode(type, payload);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(c.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        c.dead = true;
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }

  // Tells the watchers that a device went ('R') or came ('A'); they have to ask for a new list to
  // learn which.
  void broadcast(char change) {
    const std::uint8_t payload[1] = {static_cast<std::uint8_t>(change)};
    for (Connection& c : connections)
      if (c.role == Connection::Role::Watch) sendTo(c, zq::hidsim::kChange, payload);
  }

  void dropConnectionsOf(std::size_t i) {
    for (Connection& c : connections)
      if (c.role == Connection::Role::Device && c.device == i) c.dead = true;
  }

  // Hands the state to the writer: the bus goes on taking and delivering reports while the
  // file is written.
  void save(SimDevice& d) {
    // Cleared even when there is no state file, or pump() would come back to this device on every
    // pass.
    d.dirty = false;
    if (d.spec.statePath.empty()) return;
    writer.save(d.spec.statePath, d.device->state());
  }

  // The device leaves the bus and returns in its new mode. Its open handles end here, so the tool
  // has to open it again.
  void reenumerate(std::size_t i) {
    SimDevice& d = devices[i];
    d.restartPending = false;
    d.challenging = false;
    dropConnectionsOf(i);
    // The quiet time after a reply belongs to the old session and must not swallow the first frame
    // of the new one.
    d.lastReplyOut.reset();
    if (d.spec.lostOnSwitch && d.device->inBootloader()) {
      // The device stays in its bootloader but off the bus until a plug message brings it back,
      // and that starts the firmware.
      d.plugged = false;
      event("dev" + std::to_string(i + 1) + " restarts into the bootloader and does not come back");
      broadcast('R');
      return;
    }
    // With same-path the old path opens the restarted device again, though the old handles are
    // dropped all the same.
    if (!d.spec.samePath) ++d.generation;
    event("dev" + std::to_string(i + 1) + " restarts into the " +
          (d.device->inBootloader() ? "bootloader" : "firmware") + " as " + path(i));
    broadcast('R');
    broadcast('A');
  }

  void plug(std::size_t i, bool plugged) {
    SimDevice& d = devices[i];
    // Repeating the present state does nothing, so watchers hear only of real changes.
    if (d.plugged == plugged) return;
    d.plugged = plugged;
    // A held command and a pending restart do not survive the loss of power.
    d.challenging = false;
    d.restartPending = false;
    if (!plugged) {
      dropConnectionsOf(i);
      if (d.dirty) save(d);
      event("dev" + std::to_string(i + 1) + " unplugged");
      broadcast('R');
    } else {
      // Power comes back: the firmware starts.
      d.device->startApplication();
      // A plug-in gives a new path even with same-path, which covers restarts only.
      ++d.generation;
      event("dev" + std::to_string(i + 1) + " plugged in as " + path(i));
      broadcast('A');
    }
  }

  // The first message of a connection.
  void begin(Connection& c, const zq::hidsim::Message& m) {
    using namespace zq::hidsim;
    switch (m.type) {
      case kList: {
        std::vector<std::uint8_t> out;
        std::vector<std::size_t> listed;
        for (std::size_t i = 0; i < devices.size(); ++i)
          if (devices[i].plugged) listed.push_back(i);
        putU8(out, static_cast<std::uint8_t>(std::min<std::size_t>(listed.size(), 255)));
        for (std::size_t i : listed) {
          const SimDevice& d = devices[i];
          putU16(out, d.spec.vendorId);
          putU16(out, d.spec.productId.value_or(usbProductNumber(d.spec.kind)));
          putText(out, path(i));
        }
        sendTo(c, kListReply, out);
        c.dead = true;
        return;
      }
      // No reply; the connection stays open and receives the change letters.
      case kWatch: c.role = Connection::Role::Watch; return;
      case kPlug: {
        // The device number in the message counts from 0, unlike the paths and events. A malformed
        // message changes nothing but is still answered.
        if (m.payload.size() == 2 && m.payload[0] < devices.size()) plug(m.payload[0], m.payload[1] != 0);
        sendTo(c, kPlugReply, {});
        c.dead = true;
        return;
      }
      case kOpen: {
        const std::string wanted(m.payload.begin(), m.payload.end());
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < devices.size(); ++i)
          if (devices[i].plugged && path(i) == wanted) found = i;
        std::vector<std::uint8_t> out;
        // An unknown path wins over the options, and denied wins over busy when both are set.
        if (!found || devices[*found].spec.busy || devices[*found].spec.denied) {
          const bool denied = found && devices[*found].spec.denied;
          putU8(out, static_cast<std::uint8_t>(!found  ? zq::HidOpenError::NotFound
                                               : denied ? zq::HidOpenError::Denied
                                                        : zq::HidOpenError::Busy));
          putU32(out, !found ? ENOENT : denied ? EACCES : EBUSY);
          // Zeros keep a refusal in the same field order as a success, so one parser reads both.
          putU16(out, 0);
          putU16(out, 0);
          putU16(out, 0);
          putU16(out, 0);
          putText(out, "");
          sendTo(c, kOpenReply, out);
          c.dead = true;
          return;
        }
        const SimDevice& d = devices[*found];
        putU8(out, static_cast<std::uint8_t>(zq::HidOpenError::None));
        putU32(out, 0);
        putU16(out, d.spec.vendorId);
        putU16(out, d.spec.productId.value_or(usbProductNumber(d.spec.kind)));
        // A device without a descriptor reports a marker in place of its input length.
        putU16(out, d.spec.noDescriptor ? zq::hidsim::kNoDescriptor : d.spec.inputLength);
        putU16(out, d.spec.outputLength);
        putText(out, d.spec.product);
        sendTo(c, kOpenReply, out);
        // Any number of handles can be open on one device: busy is an option of the spec, not a
        // count of handles.
        c.role = Connection::Role::Device;
        c.device = *found;
        return;
      }
      default: c.dead = true; return;
    }
  }

  void onMessage(Connection& c, const zq::hidsim::Message& m) {
    // The first message settles the role. After that only handles are listened to, and only for
    // reports of exactly 64 bytes; anything else is dropped without a reply.
    if (c.role == Connection::Role::New) return begin(c, m);
    if (c.role != Connection::Role::Device) return;
    if (m.type != zq::hidsim::kReport || m.payload.size() != 64) return;
    Report r;
    std::copy(m.payload.begin(), m.payload.end(), r.begin());
    // Paced, a report that finds the endpoint idle goes in the next 1-ms bus frame.
    if (options.pace && c.taking.empty()) c.nextTake = std::max(c.nextTake, nextFrame(Clock::now()));
    // Only queued here. pump() takes it, which keeps the order and the pace.
    c.taking.push_back(r);
  }

  // An input report of the device goes to every handle that has it open, as on a real HID
  // stack; not before `notBefore`.
  void queueReport(std::size_t device, const Report& r, Clock::time_point notBefore = {}) {
    const auto now = Clock::now();
    // Numbered once per report, not per handle: with two handles open both copies carry the same
    // number, and only the first to leave sets lastReplyOut.
    const std::uint64_t number = ++devices[device].reportsQueued;
    for (Connection& c : connections) {
      if (c.dead || c.role != Connection::Role::Device || c.device != device) continue;
      // An idle handle starts again at the next bus frame; a busy one keeps its running schedule.
      if (options.pace && c.sending.empty()) c.nextSend = std::max(c.nextSend, nextFrame(now));
      c.sending.push_back({r, notBefore, number});
    }
  }

  // Cuts a device frame into input reports, with the report faults.
  void queueFrame(std::vector<std::uint8_t> frame, const FrameFaults& f, std::size_t device, const char* what) {
    const std::string dev = "dev" + std::to_string(device + 1);
    event(dev + " tx " + what + " " + hex(frame));
    const Clock::time_point notBefore = Clock::now() + std::chrono::milliseconds(std::max(f.delayMs, 0));
    if (f.delayMs > 0) event(dev + " reply held back " + std::to_string(f.delayMs) + " ms");
    // Noise goes ahead of the frame, up to 63 bytes a report: 100 bytes make two reports with 63
    // and 37.
    for (int left = f.noise; left > 0; left -= 63) {
      Report r{};
      r[0] = 0x01;
      for (int k = 1; k <= std::min(left, 63); ++k) r[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(random());
      if (r[1] == 0) r[1] = 0x5A;  // never a first report
      queueReport(device, r, notBefore);
    }
    if (f.noise > 0) event(dev + " noise " + std::to_string(f.noise) + " bytes");
    const std::size_t total = frame.size();
    // Cut short, the reports stop half-way through the frame; the first still announces it all.
    const std::size_t end = f.truncate ? total / 2 : total;
    if (f.truncate) event(dev + " reply cut after " + std::to_string(end) + " of " + std::to_string(total) + " bytes");
    std::size_t at = 0;
    std::uint8_t number = 0;
    // The first report holds 60 frame bytes after its 4-byte head, later ones 62 after 2 bytes, so
    // a 100-byte frame goes out as 60 and 40. The second condition sends a first report even when
    // no bytes are left to carry.
    while (at < end || number == 0) {
      Report r{};
      r[0] = 0x01;
      std::size_t from = 2;
      if (number == 0) {
        // Only the announced length is falsified; the bytes of the frame follow unchanged.
        const std::size_t announced = f.badLength >= 0 ? static_cast<std::size_t>(f.badLength) : total;
        r[2] = static_cast<std::uint8_t>(announced);
        r[3] = static_cast<std::uint8_t>(announced >> 8);
        from = 4;
      }
      r[1] = number;
      // Shows only when more than 60 bytes are sent, as shorter frames have no second report.
      if (f.badNumber && number == 1) r[1] = 2;
      for (std::size_t k = from; k < 64 && at < end; ++k) r[k] = frame[at++];
      queueReport(device, r, notBefore);
      ++number;
    }
  }

  void sendChallenge(SimDevice& d, std::size_t i) {
    do d.challenge = random();
    while (d.challenge == 0);
    std::uint8_t payload[4];
    zq::putU32(payload, d.challenge);
    // Sent with no faults: delay, noise and cuts apply to the reply of the held command, not to
    // the challenge.
    queueFrame(zq::buildSerialFrame(zq::kMarkerDevice, zq::cmd::kIdentity, payload), {}, i, "challenge");
  }

  // Runs a command that needs no further challenge and queues its replies. The refuse fault
  // answers without calling the device, so its state stays as it was; the faults on replies act
  // after the device has done the work.
  void execute(std::size_t i, std::uint8_t code, std::span<const std::uint8_t> payload,
               const FrameFaults& f) {
    SimDevice& d = devices[i];
    Outcome o;
    if (f.refuse) {
      o.replies.push_back({zq::cmd::kRefused, {code}});
    } else if (code == kFirstCommand) {
      o.replies.push_back({kFirstCommand, {}});
    } else if (code == zq::cmd::kReadSerial || code == zq::cmd::kResetSettings) {
      // Four data bytes that the tool does not set.
      o = d.device->handle(code, {});
    } else if (code == zq::cmd::kWriteSerial && payload.size() >= 4) {
      // Bytes beyond the four of the serial number are cut off before the device sees them.
      o = d.device->handle(code, payload.first(4));
    } else {
      o = d.device->handle(code, payload);
    }
    if (o.readBack >= 0) event(readBackEvent(static_cast<std::uint32_t>(o.readBack)));
    for (Reply& reply : o.replies) {
      std::uint8_t replyCode = reply.code;
      // The device has already programmed its flash; only the code in the reply is replaced.
      if (f.programCode >= 0 && code == zq::cmd::kProgram) replyCode = static_cast<std::uint8_t>(f.programCode);
      auto frame = zq::buildSerialFrame(zq::kMarkerDevice, replyCode, reply.payload);
      if (f.verifyFlip >= 0 && code == zq::cmd::kVerify && replyCode == zq::cmd::kVerify) {
        const std::size_t at = d.device->dataOffset(code) + static_cast<std::size_t>(f.verifyFlip);
        // Keeps the flip off the two checksum bytes: in a 20-byte frame the last position allowed
        // is 17.
        if (at + 2 < frame.size()) {
          frame[at] ^= 0x5A;
          frame.resize(frame.size() - 2);
          // The checksum is made anew, high byte first, so the tool gets a valid frame with one
          // wrong data byte rather than a damaged frame.
          const std::uint16_t crc = zq::BootCrc16(frame.data(), frame.size());
          frame.push_back(static_cast<std::uint8_t>(crc >> 8));
          frame.push_back(static_cast<std::uint8_t>(crc));
        }
      }
      // Comes after the checksum is final, so that the frame fails its check.
      if (f.corrupt) frame.back() ^= 0x01;
      // A dropped reply does not undo the command.
      if (!f.drop) queueFrame(std::move(frame), f, i, "frame");
    }
    if (o.modified) {
      d.dirty = true;
      d.lastChange = Clock::now();
    }
    if (o.run) {
      // Saved at once instead of after the idle time, because the device is about to restart. The
      // restart itself waits in pump() until the replies are out.
      save(d);
      d.restartPending = true;
    }
  }

  // Checks a complete frame, then either judges an identity answer or starts a command, with a
  // challenge first if one is due. A bad frame is traced and gets no reply.
  void onFrame(std::size_t i, std::vector<std::uint8_t> frame) {
    SimDevice& d = devices[i];
    const std::string dev = "dev" + std::to_string(i + 1);
    if (zq::checkSerialFrame(frame.data(), frame.size(), zq::kMarkerTool) != zq::FrameCheck::Ok) {
      event(dev + " rx bad frame " + hex(frame));
      return;
    }
    event(dev + " rx frame " + hex(frame));
    const std::uint8_t code = frame[4];
    // Five bytes stand before the payload and two checksum bytes after it, so an 11-byte frame has
    // 4. onReport() passes on nothing shorter than 7 bytes, so the size cannot go below zero.
    const std::span<const std::uint8_t> payload(frame.data() + 5, frame.size() - 7);
    if (code == zq::cmd::kIdentity) {
      if (!d.challenging || payload.size() < 4) {
        event(dev + " identity answer without a challenge: ignored");
        return;
      }
      // challenging is set only for a device with a key, so the key exists here. With the wrongKey
      // fault the device checks against an altered key and turns down the right answer.
      const std::uint32_t key = d.held.faults.wrongKey ? (*d.key ^ 0x5A5A5A5Au) : *d.key;
      if (zq::getU32(payload.data()) == zq::IdentityAnswer(d.challenge, key)) {
        d.wrongAnswers = 0;
        // A right answer may be followed by more challenges; the held command runs after the last
        // of them.
        if (--d.challengesLeft > 0) return sendChallenge(d, i);
        d.challenging = false;
        // Moved out first, so the command runs on its own copy with the challenge already over.
        Held held = std::move(d.held);
        return execute(i, held.code, held.payload, held.faults);
      }
      if (++d.wrongAnswers >= kMaxWrongAnswers) {
        // The held command is given up without being run.
        d.challenging = false;
        return;
      }
      return sendChallenge(d, i);
    }
    // The command held until now is forgotten, and the new frame goes through faults and
    // challenges of its own.
    if (d.challenging) d.challenging = false;  // the tool moved on
    // Drawn once per command; bad frames and identity answers have returned above and do not use
    // up a fault.
    const FrameFaults f = faults.next(code);
    if (f.vanish) {
      // Pulled out before the command runs, so the device's memories are unchanged.
      plug(i, false);
      return;
    }
    int challenges = f.challenges;
    // A wrong key can show only in a challenge, so the fault brings at least one.
    if (f.wrongKey && challenges <= 0) challenges = 1;
    if (!d.key) challenges = 0;
    if (challenges > 0) {
      d.challenging = true;
      d.challengesLeft = challenges;
      d.wrongAnswers = 0;
      d.held = Held{code, std::vector<std::uint8_t>(payload.begin(), payload.end()), f};
      return sendChallenge(d, i);
    }
    execute(i, code, payload, f);
  }

  // Handles one report taken from a handle. A second byte of 0xFF marks a control report, answered
  // in both modes; any other value there is the number of a report within a bootloader frame.
  void onReport(Connection& c, const Report& r) {
    const std::size_t i = c.device;
    SimDevice& d = devices[i];
    // The write itself was already confirmed in pump(), so the tool sees its reports accepted but
    // gets no answer.
    if (faults.silent()) return;
    if (r[1] == 0xFF) {
      Report out{};
      out[0] = 0x01;
      out[1] = 0xFF;
      if (r[2] == 0x01) {  // identify
        out[2] = 0x01;
        zq::putU32(out.data() + 3, d.device->state().serial);
        queueReport(i, out);
      } else if (r[2] == 0x02) {  // mode query
        out[2] = 0x02;
        out[3] = d.device->inBootloader() ? 0x55 : 0x00;
        queueReport(i, out);
      } else if (r[2] == 0xFF && r[3] == 0x5A && r[4] == 0x51 && !d.device->inBootloader()) {
        // The switch has no reply. pump() re-enumerates the device once nothing is queued for it,
        // and that closes the handle.
        d.device->restartIntoBootloader();
        d.restartPending = true;
      }
      return;
    }
    if (!d.device->inBootloader()) return;  // the firmware takes only control reports
    if (r[1] == 0) {
      // Measured from the first copy of the device's latest input report: a frame after 5 ms is
      // lost, one after 10 ms is taken. Collecting stops too, so the rest of a lost frame is
      // dropped as out of order.
      if (d.lastReplyOut && Clock::now() - *d.lastReplyOut < kReadyAfterReply) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *d.lastReplyOut);
        c.collecting = false;
        event("dev" + std::to_string(i + 1) + " rx frame " + std::to_string(us.count()) +
              " us after its reply, before the bootloader is ready: lost");
        return;
      }
      // Low byte first: 0x64 then 0x00 announces 100 bytes.
      const std::size_t total = r[2] | (static_cast<std::size_t>(r[3]) << 8);
      if (total < 7 || total > 2048) {
        c.collecting = false;
        event("dev" + std::to_string(i + 1) + " rx header with length " + std::to_string(total) + ": dropped");
        return;
      }
      // The smaller of 60 and the total, so the padding of a short frame is left out.
      c.frame.assign(r.begin() + 4, r.begin() + 4 + std::min<std::size_t>(60, total));
      c.expected = total;
      c.nextNumber = 1;
      c.collecting = true;
    } else if (c.collecting && r[1] == c.nextNumber) {
      // Limits the last report to what is still missing: for a 100-byte frame the second report
      // gives 40 of its 62 bytes.
      const std::size_t take = std::min<std::size_t>(62, c.expected - c.frame.size());
      c.frame.insert(c.frame.end(), r.begin() + 2, r.begin() + 2 + static_cast<std::ptrdiff_t>(take));
      ++c.nextNumber;
    } else {
      // One report out of order spoils the whole frame; the tool has to start again from number 0.
      c.collecting = false;
      event("dev" + std::to_string(i + 1) + " rx report out of order: dropped");
      return;
    }
    if (c.frame.size() >= c.expected) {
      c.collecting = false;
      // The frame may unplug the device, which only marks this connection dead, so c can still be
      // used afterwards.
      onFrame(i, std::move(c.frame));
      c.frame.clear();
    }
  }

  // Takes and delivers what is due; the time of the next thing due, if any.
  std::optional<Clock::time_point> pump(Clock::time_point now) {
    std::optional<Clock::time_point> next;
    // Keeps the earliest time put to it; run() sleeps until then.
    auto due = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    for (std::size_t k = 0; k < connections.size(); ++k) {
      Connection& c = connections[k];
      if (c.dead || c.role != Connection::Role::Device) continue;
      while (!c.taking.empty() && !c.dead) {
        if (options.pace && now < c.nextTake) {
          due(c.nextTake);
          break;
        }
        const Report r = c.taking.front();
        c.taking.pop_front();
        // Steps from the planned time and not from now, so a late pass catches up: with reports
        // due at 10, 11 and 12 ms, a pass at 12.4 ms takes all three.
        c.nextTake += kReportTime;
        ++reportsTaken;
        if (options.unplugAtReport != 0 && reportsTaken == options.unplugAtReport) {
          // Pulled out before the report was taken: the write does not complete.
          event("report " + std::to_string(reportsTaken) + ": unplug");
          // Marks this connection dead, so no write confirmation follows.
          plug(c.device, false);
          break;
        }
        // Confirms the write before the report is acted on, so the confirmation precedes any reply
        // to it on this handle.
        sendTo(c, zq::hidsim::kWritten, {});
        onReport(c, r);
      }
      while (!c.sending.empty() && !c.dead) {
        const Clock::time_point at = options.pace ? std::max(c.nextSend, c.sending.front().notBefore)
                                                  : c.sending.front().notBefore;
        if (now < at) {
          // The front report holds up those behind it, so a delayed reply cannot be overtaken.
          due(at);
          break;
        }
        // Stamped before its first copy goes: no handle can have it any earlier.
        SimDevice& d = devices[c.device];
        if (c.sending.front().number > d.reportsOut) {
          d.reportsOut = c.sending.front().number;
          d.lastReplyOut = Clock::now();
        }
        sendTo(c, zq::hidsim::kReport, c.sending.front().report);
        c.sending.pop_front();
        // Counts on from the time this report was due: one held back until 500 ms lets the next go
        // at 501 ms when paced.
        c.nextSend = std::max(c.nextSend, at) + kReportTime;
      }
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
      SimDevice& d = devices[i];
      if (d.restartPending) {
        // Dead handles do not count, so a tool that closed its handle early cannot hold up the
        // restart.
        const bool out = std::none_of(connections.begin(), connections.end(), [&](const Connection& c) {
          return !c.dead && c.role == Connection::Role::Device && c.device == i && !c.sending.empty();
        });
        if (out) reenumerate(i);
      }
      if (d.dirty) {
        if (now - d.lastChange >= kSaveAfterIdle) save(d);
        else due(d.lastChange + kSaveAfterIdle);
      }
    }
    return next;
  }
};

// Loads or creates the state of each device and starts it in the mode its spec asks for. An
// unusable state file throws here, before any socket is opened.
UsbFrontEnd::UsbFrontEnd(std::vector<UsbDeviceSpec> devices, const zq::DeviceSettings& settings,
                         UsbBusOptions options, FaultPlan faults)
    : bus_(std::make_unique<Bus>(settings, std::move(options), std::move(faults))) {
  for (UsbDeviceSpec& spec : devices) {
    Bus::SimDevice d;
    const DeviceModel& model = usbModel(spec.kind);
    // Only these two fields are read by loadDeviceState(); the others keep their defaults.
    ServeOptions load;
    load.serial = spec.serial;
    load.statePath = spec.statePath;
    d.device = std::make_unique<Device>(model, loadDeviceState(model, load));
    if (spec.inBootloader) d.device->restartIntoBootloader();
    else d.device->startApplication();
    d.plugged = spec.plugged;
    d.key = settings.identityKey(zq::ConnectionType::Usb, spec.kind);
    // Moved last, since the lines above still read the spec.
    d.spec = std::move(spec);
    bus_->devices.push_back(std::move(d));
  }
}

UsbFrontEnd::~UsbFrontEnd() { close(); }

void UsbFrontEnd::open() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(bus_->options.port);
  // Loopback only, so other machines cannot reach the bus.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(bus_->options.port));
  }
  // Port 0 lets the system choose one, so the real number is read back for readyText().
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  bus_->listenFd = fd;
  if (!bus_->options.tracePath.empty()) bus_->trace.open(bus_->options.tracePath, Clock::now());
}

// Needs open() first for the port. One free FELK120 with serial number 16 gives: usb port=5000
// devices=1 dev1="FELK120"/16.
std::string UsbFrontEnd::readyText() const {
  std::string text = "usb port=" + std::to_string(port_) + " devices=" + std::to_string(bus_->devices.size());
  for (std::size_t i = 0; i < bus_->devices.size(); ++i) {
    const auto& d = bus_->devices[i];
    text += " dev" + std::to_string(i + 1) + "=\"" + d.spec.product + "\"/" +
            std::to_string(d.device->state().serial) + (d.spec.busy ? "/busy" : "");
  }
  return text;
}

// The persist callback is left aside: a bus has several devices, each with a state file of its
// own, saved through the writer in Bus.
void UsbFrontEnd::run(int stopFd, const Persist&) {
  Bus& bus = *bus_;
  std::vector<pollfd> fds;
  for (;;) {
    const auto now = Clock::now();
    // Runs before the poll because it yields the time to sleep until, and it may mark connections
    // dead for the cleanup below.
    const auto next = bus.pump(now);
    // Forget the connections that ended.
    for (auto& c : bus.connections)
      if (c.dead && c.fd >= 0) {
        ::close(c.fd);
        c.fd = -1;
      }
    // Erasing moves the other entries, so it happens here, where no reference to a connection is
    // held.
    std::erase_if(bus.connections, [](const Bus::Connection& c) { return c.fd < 0; });

    fds.clear();
    // Fixed places: 0 is the stop descriptor, 1 the listener, and connections start at 2.
    fds.push_back({stopFd, POLLIN, 0});
    fds.push_back({bus.listenFd, POLLIN, 0});
    for (const auto& c : bus.connections) fds.push_back({c.fd, POLLIN, 0});
    // Waits to the microsecond: the pace is one report per millisecond.
    timespec wait{};
    // Stays null when nothing is due, and the poll then waits for a descriptor alone.
    timespec* timeout = nullptr;
    if (next) {
      // Work already overdue gives 0, since ppoll() rejects a negative time.
      const auto left = std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(*next - Clock::now()).count());
      wait.tv_sec = static_cast<time_t>(left / 1000000000);
      wait.tv_nsec = static_cast<long>(left % 1000000000);
      timeout = &wait;
    }
    const int rc = ::ppoll(fds.data(), fds.size(), timeout, nullptr);
    if (rc < 0 && errno != EINTR) break;
    // A timeout or an interrupting signal leads back to pump().
    if (rc <= 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(bus.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // Without this the system may hold back small messages to join them, which would spoil
        // millisecond timing.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Bus::Connection c;
        c.fd = fd;
        bus.connections.push_back(std::move(c));
      }
    }
    for (std::size_t k = 2; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      // Looked up by descriptor, because the accept above may have moved the vector.
      auto it = std::find_if(bus.connections.begin(), bus.connections.end(),
                             [&](const Bus::Connection& c) { return c.fd == fds[k].fd; });
      if (it == bus.connections.end()) continue;
      std::uint8_t buffer[8192];
      const ssize_t n = ::recv(it->fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes mean that the other side closed; errors other than an interruption end the
        // connection as well.
        it->dead = true;
        continue;
      }
      it->reader.feed(buffer, static_cast<std::size_t>(n));
      // TCP keeps no message borders: one read may bring several messages or part of one, and the
      // reader keeps the remainder.
      while (auto m = it->reader.next()) {
        // begin() may act on other connections; the vector does not grow here.
        bus.onMessage(*it, *m);
        if (it->dead) break;
      }
    }
  }
  // Saves unchanged devices too, so a fresh device with a state path gets its file even if nothing
  // was written to it.
  for (auto& d : bus.devices) bus.save(d);
  bus.writer.flush();
}

// Can be called again, as the destructor does after an explicit close: the connections are gone
// and the listener is -1 by then.
void UsbFrontEnd::close() {
  if (!bus_) return;
  for (auto& c : bus_->connections)
    if (c.fd >= 0) ::close(c.fd);
  bus_->connections.clear();
  if (bus_->listenFd >= 0) ::close(bus_->listenFd);
  bus_->listenFd = -1;
}

std::size_t UsbFrontEnd::deviceCount() const { return bus_->devices.size(); }
// at() throws std::out_of_range for a bad index.
const Device& UsbFrontEnd::device(std::size_t i) const { return *bus_->devices.at(i).device; }

}  // namespace sim
