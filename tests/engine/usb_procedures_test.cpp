// The USB procedure rows against the session's USB table: each kind finds the row its id names,
// kind 3 has none, and the rows read the S-record image of their size and protect their sectors.
#include "engine/usb_procedures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/procedure_tables.h"
#include "link/frame_buffers.h"
#include "protocol/frames.h"
#include "tests/support/recording_hooks.h"

namespace zq {
namespace {

TEST(UsbProcedures, EveryKindFindsTheRowItsTableNames) {
  for (int kind = 0; kind < kUsbKindCount; ++kind) {
    const Procedure* row = procedureFor(ConnectionType::Usb, 0, kind);
    if (usbProcedureId(kind).empty()) {
      EXPECT_EQ(row, nullptr) << kind;
      continue;
    }
    ASSERT_NE(row, nullptr) << kind;
    EXPECT_EQ(row->id, usbProcedureId(kind)) << kind;
    EXPECT_EQ(row->link, LinkKind::Usb);
    EXPECT_EQ(row->image.reader, ReaderKind::Srecord);
    EXPECT_EQ(row->image.sizeKiB, kind == 2 ? 2048 : 512) << kind;
    ASSERT_FALSE(row->protectedSectors.empty());
    EXPECT_EQ(row->protectedSectors[0].first, 0);
    EXPECT_EQ(row->protectedSectors[0].last, 63);
    EXPECT_EQ(row->protectedSectors.size(), kind == 2 ? 2u : 1u) << kind;
  }
  EXPECT_EQ(procedureFor(ConnectionType::Usb, 0, 3), nullptr);
  EXPECT_EQ(procedureFor(ConnectionType::Usb, 0, 14), nullptr);
  EXPECT_EQ(usbProcedures().size(), 11u);
}

// The steps are tested in the row's order; the readout comes after the run where the row says so.
TEST(UsbProcedures, ReadoutIsServedWhereTheRowPutsIt) {
  auto bits = [](int kind) {
    std::vector<std::uint16_t> out;
    for (const Step& s : procedureFor(ConnectionType::Usb, 0, kind)->steps) out.push_back(s.bit);
    return out;
  };
  using namespace mask;
  const std::vector<std::uint16_t> plain{kConnect, kWriteSerial, kErase, kResetCfg, kProgram, kVerify, kRun};
  std::vector<std::uint16_t> last = plain;
  last.push_back(kMetrology);
  std::vector<std::uint16_t> beforeRun = plain;
  beforeRun.insert(beforeRun.end() - 1, kMetrology);
  EXPECT_EQ(bits(7), plain);       // H6
  EXPECT_EQ(bits(0), last);        // H1
  EXPECT_EQ(bits(2), last);        // H2
  EXPECT_EQ(bits(13), last);       // H11
  EXPECT_EQ(bits(8), beforeRun);   // H7
}

// Devices that answer identify with their serial number; the listing order can change.
class ListedBus final : public HidBackend {
 public:
  struct Dev {
    std::string path;
    std::uint32_t serial;
  };
  class Handle final : public HidHandle {
   public:
    explicit Handle(std::uint32_t serial) : serial_(serial) {}
    std::optional<HidAttributes> attributes() override { return HidAttributes{0xF1A7, 0xE101}; }
    std::optional<HidCaps> caps(HidCapsError&) override { return HidCaps{64, 64}; }
    std::optional<std::string> productString() override { return "KARDO1-1W Module"; }
    bool write(const HidReport& r, std::chrono::milliseconds) override {
      asked_ = r[1] == 0xFF && r[2] == 0x01;
      return true;
    }
    HidRead read(HidReport& r, std::chrono::milliseconds) override {
      if (!asked_) return HidRead::TimedOut;
      asked_ = false;
      r = {};
      r[1] = 0xFF;
      r[2] = 0x01;
      putU32(r.data() + 3, serial_);
      return HidRead::Report;
    }
    void cancel() override {}

   private:
    std::uint32_t serial_;
    bool asked_ = false;
  };
  bool listInterfaces(std::vector<HidInterfaceInfo>& out, int&) override {
    out.clear();
    for (const Dev& d : devices) out.push_back({d.path, 0xF1A7, 0xE101});
    return true;
  }
  std::unique_ptr<HidHandle> open(const std::string& path, HidOpenResult& result) override {
    for (const Dev& d : devices)
      if (d.path == path) return std::make_unique<Handle>(d.serial);
    result = {HidOpenError::NotFound, 2};
    return nullptr;
  }
  bool watch(std::function<void(HidChange)>) override { return false; }
  void unwatch() override {}
  std::vector<Dev> devices;
};

// The console's search found a device; when the list is rebuilt before the session starts, the
// session takes that device again by its path, else by kind and serial number, never the
// entry that now has the index the search found.
TEST(UsbLinkOpen, TakesTheSearchedDeviceAgainByPathOrKindAndSerial) {
  std::string tag = std::to_string(::getpid());
  tag.insert(tag.begin(), '-');
  DeviceSettings settings;
  settings.usbVendorId = 0xF1A7;
  ListedBus bus;
  Tusb usb(bus, settings);
  UsbLink link(usb);
  SessionState state;
  zq::testing::RecordingHooks hooks(state);
  FrameBuffers frames;
  SectorMap sectors;
  LinkSettings inputs;
  StepContext ctx{state, hooks, frames, sectors, settings, inputs};
  const Procedure& row = *usbProcedureFor(7);

  bus.devices = {{"/dev/a" + tag, 11}, {"/dev/b" + tag, 22}};
  usb.enumerateDevices();
  state.currentDevice.store(1);  // the search found "/dev/b", serial 22
  link.pickAgain("/dev/b" + tag, 7, 22);

  // A new device listed first: the index now names another one.
  bus.devices = {{"/dev/c" + tag, 33}, {"/dev/a" + tag, 11}, {"/dev/b" + tag, 22}};
  usb.enumerateDevices();
  ASSERT_TRUE(link.open(row, ctx));
  EXPECT_EQ(usb.selectedPath(), "/dev/b" + tag);
  link.close();

  // Back under another path (re-plugged): the kind and serial number find it.
  bus.devices = {{"/dev/a" + tag, 11}, {"/dev/d" + tag, 22}};
  usb.enumerateDevices();
  ASSERT_TRUE(link.open(row, ctx));
  EXPECT_EQ(usb.selectedPath(), "/dev/d" + tag);
  link.close();
}

}  // namespace
}  // namespace zq
