// The simulated HID bus with the tool's simulated backend and Tusb over it: listing with the
// filters, busy devices, the control reports, the restart under a new path, plug and unplug
// as arrival and removal, and a frame cut into reports both ways.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "catalogue/device_settings.h"
#include "link/hid_backend.h"
#include "link/hid_sim_wire.h"
#include "link/usb_device.h"
#include "protocol/frames.h"
#include "sim/state_file.h"
#include "sim/usb_front_end.h"
#include "tests/sim/harness.h"

namespace sim {
namespace {

using namespace std::chrono_literals;

class Bus {
 public:
  explicit Bus(const std::vector<std::string>& specs, FaultPlan faults = {},
               UsbBusOptions options = {}) {
    std::vector<UsbDeviceSpec> devices;
    for (const auto& s : specs) devices.push_back(parseUsbDeviceSpec(s, zq::deviceSettings()));
    front_ = std::make_unique<UsbFrontEnd>(std::move(devices), zq::deviceSettings(), options,
                                           std::move(faults));
    front_->open();
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { front_->run(stopFd_, {}); });
  }
  ~Bus() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
    thread_.join();
    ::close(stopFd_);
  }
  std::uint16_t port() const { return front_->port(); }
  // After stop().
  const DeviceState& state(std::size_t i) const { return front_->device(i).state(); }

 private:
  std::unique_ptr<UsbFrontEnd> front_;
  int stopFd_ = -1;
  std::thread thread_;
};

struct Link {
  explicit Link(const Bus& bus)
      : backend(zq::makeSimulatedHidBackend("127.0.0.1", bus.port())), usb(*backend, zq::deviceSettings()) {}
  std::unique_ptr<zq::HidBackend> backend;
  zq::Tusb usb;
};

std::vector<std::string> names(const zq::Tusb& usb) {
  std::vector<std::string> out;
  for (const auto& e : usb.devices()) out.push_back(e.name);
  return out;
}

TEST(UsbBus, ListsTheMakersDevicesWithTheirSerialNumbersAndLeavesOutTheOthers) {
  Bus bus({"orvel2m,serial=1234", "kardo1-1w,serial=77,busy", "lomar3m,serial=5,in=32",
           "kardo1-24m,serial=9,vid=0x1234", "kardo1-22,serial=8,product=Unknown thing",
           "ravia,serial=3,vid=0,pid=0"});
  Link link(bus);
  link.usb.enumerateDevices();
  EXPECT_EQ(names(link.usb),
            (std::vector<std::string>{"ORVEL-2 (V2) S/N 1234", "KARDO1-1W (занят другим приложением)",
                                      "RAVI-A S/N 3"}));
  const auto entries = link.usb.devices();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].kind, 0);
  EXPECT_EQ(entries[0].serial, 1234u);
  EXPECT_TRUE(entries[1].busy);
  EXPECT_EQ(entries[2].kind, 13);

  // The busy one cannot be opened.
  ASSERT_TRUE(link.usb.selectDevice(1));
  EXPECT_FALSE(link.usb.openDevice());
  EXPECT_EQ(link.usb.lastError(), "Устройство занято другим приложением");
}

TEST(UsbBus, SwitchReportRestartsTheDeviceUnderANewPathWhereTheProbeFindsIt) {
  Bus bus({"kardo1-1w,serial=42"});
  Link link(bus);
  std::mutex m;
  std::condition_variable cv;
  std::vector<zq::HidChange> changes;
  ASSERT_TRUE(link.usb.watchChanges([&](zq::HidChange c) {
    std::lock_guard lock(m);
    changes.push_back(c);
    cv.notify_all();
  }));
  link.usb.enumerateDevices();
  ASSERT_EQ(link.usb.count(), 1u);
  ASSERT_TRUE(link.usb.selectDevice(0));
  ASSERT_FALSE(link.usb.lockDevice());
  const std::string before = link.usb.selectedPath();
  EXPECT_FALSE(link.usb.probeBootloader());  // the firmware runs
  ASSERT_TRUE(link.usb.sendSwitchToBootloader());
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return changes.size() >= 2; }));
    EXPECT_EQ(changes[0], zq::HidChange::Removal);
    EXPECT_EQ(changes[1], zq::HidChange::Arrival);
  }
  link.usb.closeDevice();
  EXPECT_TRUE(link.usb.probeBootloader());
  EXPECT_NE(link.usb.selectedPath(), before);
  EXPECT_TRUE(link.usb.lockHeld());
  link.usb.stopWatching();
  link.usb.unlockDevice();
}

TEST(UsbBus, UnplugAndPlugAreDeliveredAndTheOpenDeviceEndsAtOnce) {
  Bus bus({"kardo1-3,serial=1", "kardo1-3,serial=2"});
  Link link(bus);
  std::atomic<int> removals{0}, arrivals{0};
  ASSERT_TRUE(link.usb.watchChanges([&](zq::HidChange c) {
    (c == zq::HidChange::Removal ? removals : arrivals)++;
  }));
  link.usb.enumerateDevices();
  ASSERT_EQ(link.usb.count(), 2u);
  ASSERT_TRUE(link.usb.selectDevice(1));
  ASSERT_TRUE(link.usb.openDevice());
  ASSERT_TRUE(zq::hidsim::plugSimulatedDevice("127.0.0.1", bus.port(), 1, false));
  zq::HidReport r{};
  EXPECT_FALSE(link.usb.readReport(r, 5000ms));  // ends with the connection, not the limit
  // The rule of a device change: not rebuilt while the device is marked open.
  EXPECT_FALSE(link.usb.onDeviceChange());
  link.usb.closeDevice();
  EXPECT_TRUE(link.usb.onDeviceChange());
  EXPECT_EQ(names(link.usb), std::vector<std::string>{"KARDO-3 S/N 1"});
  ASSERT_TRUE(zq::hidsim::plugSimulatedDevice("127.0.0.1", bus.port(), 1, true));
  link.usb.enumerateDevices();
  EXPECT_EQ(link.usb.count(), 2u);
  link.usb.stopWatching();
  EXPECT_GE(removals.load(), 1);
  EXPECT_GE(arrivals.load(), 1);
}

// Sends one tool frame in reports, each through `write`.
template <class Write>
bool sendFrameReports(Write&& write, std::uint8_t code, const std::vector<std::uint8_t>& data) {
  std::this_thread::sleep_for(10ms);  // as the tool does before every frame
  const auto frame = zq::buildSerialFrame(zq::kMarkerTool, code, data);
  std::size_t at = 0;
  for (std::uint8_t number = 0; at < frame.size() || number == 0; ++number) {
    zq::HidReport r{};
    r[0] = 1;
    r[1] = number;
    std::size_t k = 2;
    if (number == 0) {
      r[2] = static_cast<std::uint8_t>(frame.size());
      r[3] = static_cast<std::uint8_t>(frame.size() >> 8);
      k = 4;
    }
    for (; k < 64 && at < frame.size(); ++k) r[k] = frame[at++];
    if (!write(r)) return false;
  }
  return true;
}

bool sendFrame(zq::Tusb& usb, std::uint8_t code, const std::vector<std::uint8_t>& data) {
  return sendFrameReports([&usb](const zq::HidReport& r) { return usb.writeReport(r); }, code, data);
}

// Sends one tool frame in reports and collects the reply frame from the reports.
std::vector<std::uint8_t> exchange(zq::Tusb& usb, std::uint8_t code, std::vector<std::uint8_t> data) {
  if (!sendFrame(usb, code, data)) return {};
  std::vector<std::uint8_t> reply;
  std::size_t total = 0;
  for (std::uint8_t number = 0;; ++number) {
    zq::HidReport r{};
    if (!usb.readReport(r, 1000ms) || r[1] != number) return {};
    std::size_t k = 2;
    if (number == 0) {
      total = r[2] | (r[3] << 8);
      k = 4;
    }
    for (; k < 64 && reply.size() < total; ++k) reply.push_back(r[k]);
    if (reply.size() >= total) return reply;
  }
}

// The first device of the bus selected and found in its bootloader.
bool selectBootloader(Link& link) {
  link.usb.enumerateDevices();
  return link.usb.selectDevice(0) && link.usb.probeBootloader();
}

// The program request for sector 64: its offset and the bytes i * 7.
std::vector<std::uint8_t> programSector64() {
  std::vector<std::uint8_t> program(3 + 1024);
  zq::putU24(program.data(), 64 * 1024);
  for (std::size_t i = 0; i < 1024; ++i) program[3 + i] = static_cast<std::uint8_t>(i * 7);
  return program;
}

TEST(UsbBus, BootloaderTakesFramesInReportsAndAnswersInReports) {
  Bus bus({"kardo1-1w,serial=42,bootloader"});
  {
    Link link(bus);
    ASSERT_TRUE(selectBootloader(link));
    const std::vector<std::uint8_t> program = programSector64();
    // 1034 bytes: one first report and 16 further ones; the reply fits one.
    const auto written = exchange(link.usb, zq::cmd::kProgram, program);
    ASSERT_GE(written.size(), 5u);
    EXPECT_EQ(written[4], zq::cmd::kProgram);
    const auto read = exchange(link.usb, zq::cmd::kVerify, {0x00, 0x00, 0x01});
    ASSERT_EQ(read.size(), 1034u);
    EXPECT_EQ(zq::checkSerialFrame(read.data(), read.size(), zq::kMarkerDevice), zq::FrameCheck::Ok);
    EXPECT_TRUE(std::equal(read.begin() + 8, read.begin() + 8 + 1024, program.begin() + 3));
  }
  bus.stop();
  EXPECT_EQ(bus.state(0).flash[64 * 1024 + 1], 7);
}

// A FIFO in place of a state file's temporary copy: a save that opens it is held until the
// test reads it, as a loaded disk holds a write for longer than a device may keep a report
// waiting.
class HeldDisk {
 public:
  explicit HeldDisk(const std::filesystem::path& state) : fifo_(state) {
    fifo_ += ".tmp" + std::to_string(::getpid());  // the name the save writes first
    if (::mkfifo(fifo_.c_str(), 0600) == 0) fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~HeldDisk() { release(); }
  bool ready() const { return fd_ >= 0; }
  // Whether a save began writing within the limit.
  bool saveBegins(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & POLLIN);
  }
  // Lets a held save end (it then renames the FIFO away); with none begun, the FIFO goes, so
  // that later saves write a file again.
  void release() {
    if (fd_ < 0) return;
    if (saveBegins(std::chrono::milliseconds(0))) {
      ::fcntl(fd_, F_SETFL, 0);
      char buffer[65536];
      while (::read(fd_, buffer, sizeof buffer) > 0) {
      }
    } else {
      std::error_code ec;
      std::filesystem::remove(fifo_, ec);
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  std::filesystem::path fifo_;
  int fd_ = -1;
};

// The bus goes on taking and answering reports while a device's state is being saved.
TEST(UsbBus, TakesAndAnswersReportsWhileTheStateFileIsBeingWritten) {
  simtest::TempDir dir;
  const std::filesystem::path state = dir / "dev.state";
  Bus bus({"kardo1-1w,serial=42,bootloader,state=" + state.string()});
  {
    HeldDisk disk(state);
    ASSERT_TRUE(disk.ready());
    Link link(bus);
    ASSERT_TRUE(selectBootloader(link));
    EXPECT_GE(exchange(link.usb, zq::cmd::kProgram, programSector64()).size(), 5u);
    // Changed, the device is saved once it has been idle a while; the save stays held.
    ASSERT_TRUE(disk.saveBegins(10s));
    // Every report of the read-back is taken within the write limit, and the answer comes.
    EXPECT_EQ(exchange(link.usb, zq::cmd::kVerify, {0x00, 0x00, 0x01}).size(), 1034u);
  }
  bus.stop();
  EXPECT_EQ(loadState(state).flash[64 * 1024 + 1], 7);
}

TEST(UsbBus, SpecsThatCannotBeUsedAreRefused) {
  for (const char* bad : {"nosuchkey", "kind=14", "orvel2m,serial=x", "orvel2m,vid=0x10000",
                          "orvel2m,colour=red"}) {
    EXPECT_THROW(parseUsbDeviceSpec(bad, zq::deviceSettings()), std::invalid_argument) << bad;
  }
  const auto spec = parseUsbDeviceSpec("kind=5,serial=0x10,busy,unplugged", zq::deviceSettings());
  EXPECT_EQ(spec.kind, 5);
  EXPECT_EQ(spec.serial, 16u);
  EXPECT_EQ(spec.product, "VOSK I/O Module");
  EXPECT_TRUE(spec.busy);
  EXPECT_FALSE(spec.plugged);
}

// The input reports that come to the handle, until none comes for 500 ms.
std::vector<zq::HidReport> collect(zq::HidHandle& h) {
  std::vector<zq::HidReport> out;
  zq::HidReport r{};
  while (h.read(r, 500ms) == zq::HidRead::Report) out.push_back(r);
  return out;
}

// One tool frame in reports, straight on the handle.
bool sendFrame(zq::HidHandle& h, std::uint8_t code, const std::vector<std::uint8_t>& data) {
  return sendFrameReports([&h](const zq::HidReport& r) { return h.write(r, 1000ms); }, code, data);
}

// The frame the reports carry (as far as they carry it).
std::vector<std::uint8_t> frameOf(const std::vector<zq::HidReport>& reports) {
  std::vector<std::uint8_t> f;
  for (std::size_t i = 0; i < reports.size(); ++i)
    f.insert(f.end(), reports[i].begin() + (i == 0 ? 4 : 2), reports[i].end());
  if (!reports.empty()) f.resize(std::min<std::size_t>(f.size(), reports[0][2] | (reports[0][3] << 8)));
  return f;
}

std::size_t announced(const zq::HidReport& first) { return first[2] | (first[3] << 8); }

struct UsbFaultCase {
  const char* rule;
  std::uint8_t command;  // sent after the bootloader has been found
  // What the reports of the reply show; `gone` when the device left the bus.
  std::function<void(const std::vector<zq::HidReport>&, bool gone)> check;
};

// Each rule that zqsim usb takes, on the reply to one frame: a verify read of sector 64 (a
// 1034-byte reply in 17 reports), or a program frame for the rule that counts those.
TEST(UsbBus, EveryFaultRuleChangesTheReplyAsItSays) {
  using Reports = std::vector<zq::HidReport>;
  const auto whole = [](const Reports& r) {
    ASSERT_EQ(r.size(), 17u);
    const auto f = frameOf(r);
    ASSERT_EQ(f.size(), 1034u);
    EXPECT_EQ(zq::checkSerialFrame(f.data(), f.size(), zq::kMarkerDevice), zq::FrameCheck::Ok);
  };
  const UsbFaultCase cases[] = {
      {"", zq::cmd::kVerify, [&](const Reports& r, bool) { whole(r); }},
      {"drop-reply", zq::cmd::kVerify, [](const Reports& r, bool gone) {
         EXPECT_TRUE(r.empty());
         EXPECT_FALSE(gone);
       }},
      {"vanish", zq::cmd::kVerify, [](const Reports& r, bool gone) {
         EXPECT_TRUE(r.empty());
         EXPECT_TRUE(gone);
       }},
      {"corrupt-crc", zq::cmd::kVerify, [](const Reports& r, bool) {
         ASSERT_EQ(r.size(), 17u);
         const auto f = frameOf(r);
         EXPECT_EQ(zq::checkSerialFrame(f.data(), f.size(), zq::kMarkerDevice), zq::FrameCheck::BadCrc);
       }},
      {"truncate", zq::cmd::kVerify, [](const Reports& r, bool) {
         ASSERT_FALSE(r.empty());
         EXPECT_EQ(announced(r[0]), 1034u);  // announced whole, cut half-way
         EXPECT_EQ(r.size(), 9u);
       }},
      {"noise=70", zq::cmd::kVerify, [&](const Reports& r, bool) {
         ASSERT_EQ(r.size(), 19u);  // two stray reports, then the reply
         EXPECT_NE(r[0][1], 0);
         EXPECT_NE(r[1][1], 0);
         whole(Reports(r.begin() + 2, r.end()));
       }},
      {"refuse", zq::cmd::kVerify, [](const Reports& r, bool) {
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(frameOf(r)[4], zq::cmd::kRefused);
       }},
      {"challenge", zq::cmd::kVerify, [](const Reports& r, bool) {
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(announced(r[0]), 11u);
         EXPECT_EQ(frameOf(r)[4], zq::cmd::kIdentity);
       }},
      {"wrong-key", zq::cmd::kVerify, [](const Reports& r, bool) {
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(frameOf(r)[4], zq::cmd::kIdentity);
       }},
      {"verify-flip", zq::cmd::kVerify, [&](const Reports& r, bool) {
         whole(r);
         const auto f = frameOf(r);
         EXPECT_NE(f[8 + 5], 0xFF);  // erased flash, one data byte changed
         EXPECT_EQ(f[8 + 4], 0xFF);
       }},
      {"program-code", zq::cmd::kProgram, [](const Reports& r, bool) {
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(frameOf(r)[4], zq::cmd::kVerify);
       }},
      {"bad-number", zq::cmd::kVerify, [](const Reports& r, bool) {
         ASSERT_EQ(r.size(), 17u);
         EXPECT_EQ(r[1][1], 2);
       }},
      {"bad-length=4", zq::cmd::kVerify, [](const Reports& r, bool) {
         ASSERT_FALSE(r.empty());
         EXPECT_EQ(announced(r[0]), 4u);
       }},
      {"silent", zq::cmd::kVerify, [](const Reports& r, bool gone) {
         EXPECT_TRUE(r.empty());
         EXPECT_FALSE(gone);
       }},
  };
  for (const UsbFaultCase& c : cases) {
    SCOPED_TRACE(c.rule);
    FaultPlan faults;
    if (*c.rule != 0) faults.add(c.rule);
    Bus bus({"kardo1-1w,serial=42,bootloader"}, std::move(faults));
    auto backend = zq::makeSimulatedHidBackend("127.0.0.1", bus.port());
    std::vector<zq::HidInterfaceInfo> present;
    int code = 0;
    ASSERT_TRUE(backend->listInterfaces(present, code));
    ASSERT_EQ(present.size(), 1u);
    zq::HidOpenResult opened;
    auto handle = backend->open(present[0].path, opened);
    ASSERT_NE(handle, nullptr);
    std::vector<std::uint8_t> data{0x00, 0x00, 0x01};  // offset of sector 64
    if (c.command == zq::cmd::kProgram) data.resize(3 + 1024, 0x00);
    ASSERT_TRUE(sendFrame(*handle, c.command, data));
    const auto reports = collect(*handle);
    ASSERT_TRUE(backend->listInterfaces(present, code));
    c.check(reports, present.empty());
  }
}

// A reply held back by delay-ms comes whole, but not at once.
TEST(UsbBus, DelayedReplyComesLate) {
  FaultPlan faults;
  faults.add("delay-ms=400");
  Bus bus({"kardo1-1w,serial=42,bootloader"}, std::move(faults));
  auto backend = zq::makeSimulatedHidBackend("127.0.0.1", bus.port());
  std::vector<zq::HidInterfaceInfo> present;
  int code = 0;
  ASSERT_TRUE(backend->listInterfaces(present, code));
  ASSERT_EQ(present.size(), 1u);
  zq::HidOpenResult opened;
  auto handle = backend->open(present[0].path, opened);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(sendFrame(*handle, zq::cmd::kVerify, {0x00, 0x00, 0x01}));
  zq::HidReport r{};
  EXPECT_EQ(handle->read(r, 150ms), zq::HidRead::TimedOut);
  const auto reports = collect(*handle);
  EXPECT_EQ(reports.size(), 17u);
}

// Every open handle of a device gets each of its input reports; a handle keeps at most 64
// that nobody reads, as hidraw does.
TEST(UsbBus, InputReportsReachEveryOpenHandleAndAHandleKeepsAtMost64) {
  Bus bus({"kardo1-1w,serial=42"});
  auto backend = zq::makeSimulatedHidBackend("127.0.0.1", bus.port());
  std::vector<zq::HidInterfaceInfo> present;
  int code = 0;
  ASSERT_TRUE(backend->listInterfaces(present, code));
  zq::HidOpenResult opened;
  auto asking = backend->open(present[0].path, opened);
  auto listening = backend->open(present[0].path, opened);
  ASSERT_NE(asking, nullptr);
  ASSERT_NE(listening, nullptr);
  zq::HidReport identify{};
  identify[0] = 1;
  identify[1] = 0xFF;
  identify[2] = 1;
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(asking->write(identify, 1000ms));
  // Every answer is in both queues (or lost) before either is read.
  std::this_thread::sleep_for(500ms);
  const auto heard = collect(*listening);
  EXPECT_EQ(heard.size(), 64u);
  for (const auto& r : heard) EXPECT_EQ(zq::getU32(r.data() + 3), 42u);
  EXPECT_EQ(collect(*asking).size(), 64u);
}

}  // namespace
}  // namespace sim
