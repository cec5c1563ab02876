// The USB frame receiver: the input, cut into 64-byte reports, is what the device sends; the
// receiver must never read or write outside its buffers, and what it accepts must be a whole,
// correct device frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "protocol/frames.h"
#include "protocol/usb_steps.h"
#include "tests/support/recording_hooks.h"

namespace {

using namespace zq;

// Drives receiveUsbFrame through a fake HID stack: Bus opens a Handle, and the Handle's reads
// drain the report queue of the Device that Bus holds. The target opens the device first and
// queues the input afterwards, so opening never consumes fuzz data. An accepted frame is checked
// field by field, a refused one must have left an error in the hooks, and a breach of either rule
// aborts.
struct Device {
  std::deque<HidReport> input;
};

class Handle final : public HidHandle {
 public:
  explicit Handle(Device& d) : d_(d) {}
  std::optional<HidAttributes> attributes() override { return HidAttributes{0xF1A7, 0xE101}; }
  std::optional<HidCaps> caps(HidCapsError&) override { return HidCaps{64, 64}; }
  std::optional<std::string> productString() override { return "KARDO1-1W Module"; }
  bool write(const HidReport& r, std::chrono::milliseconds) override {
    // Replies only while nothing is queued, so a write made while input reports wait slips no
    // extra report between them.
    if (r[1] == 0xFF && r[2] == 0x01 && d_.input.empty()) {
      HidReport id{};
      id[0] = 1;
      id[1] = 0xFF;
      id[2] = 1;
      d_.input.push_back(id);
    }
    return true;
  }
  HidRead read(HidReport& r, std::chrono::milliseconds) override {
    if (d_.input.empty()) return HidRead::TimedOut;
    r = d_.input.front();
    d_.input.pop_front();
    return HidRead::Report;
  }
  void cancel() override {}

 private:
  Device& d_;
};

class Bus final : public HidBackend {
 public:
  bool listInterfaces(std::vector<HidInterfaceInfo>& out, int&) override {
    out = {{"/dev/hidraw0", 0xF1A7, 0xE101}};
    return true;
  }
  std::unique_ptr<HidHandle> open(const std::string&, HidOpenResult&) override {
    return std::make_unique<Handle>(device);
  }
  bool watch(std::function<void(HidChange)>) override { return false; }
  void unwatch() override {}
  Device device;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static DeviceSettings settings = [] {
    DeviceSettings s = parseDeviceSettings(kDefaultDevicesToml, nullptr);
    s.usbVendorId = 0xF1A7;
    return s;
  }();
  // The opened Handle keeps a reference to bus.device, so bus must outlive usb; declaring it first
  // ensures that.
  Bus bus;
  Tusb usb(bus, settings);
  usb.enumerateDevices();
  if (!usb.selectDevice(0) || !usb.openDevice()) std::abort();
  SessionState state;
  state.workerRun.store(true);
  state.connectionType.store(static_cast<int>(ConnectionType::Usb));
  zq::testing::RecordingHooks hooks(state);
  FrameBuffers frames;
  SectorMap sectors;
  LinkSettings link;
  link.usbKind = 7;
  UsbContext ctx{{state, hooks, frames, sectors, settings, link}, usb};
  for (std::size_t at = 0; at < size; at += 64) {
    HidReport r{};
    // The last report keeps its zeros after the input ends: 70 bytes give two reports, the second
    // with 6 input bytes.
    std::memcpy(r.data(), data + at, std::min<std::size_t>(64, size - at));
    bus.device.input.push_back(r);
  }
  if (receiveUsbFrame(ctx, std::chrono::milliseconds(0))) {
    const std::size_t n = frames.count();
    // The length is tested first, so the later operands look only at bytes the receiver counted.
    if (n < 7 || n > FrameBuffers::kSize || frames.rx[0] != kMarker || frames.rx[1] != kMarkerDevice ||
        BootCrc16(frames.rx.data(), n) != 0 || frames.rx[4] == cmd::kRefused || !hooks.errors.empty())
      std::abort();
  } else if (hooks.errors.empty()) {
    std::abort();  // every failure is reported
  }
  return 0;
}
