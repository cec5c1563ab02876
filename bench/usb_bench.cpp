// Program and verify of 512 sectors over the paced simulated HID bus (one 64-byte report per
// millisecond each way, as a full-speed interrupt endpoint), beside the floor of that pace plus
// the 10-ms pause before every frame: a 1-KiB write is 17 reports out and 1 in, a read-back 1
// out and 17 in, so each pass is at least 512 x (18 + 10) ms, about 14.3 s.
#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "catalogue/device_settings.h"
#include "link/hid_backend.h"
#include "link/usb_device.h"
#include "protocol/usb_steps.h"
#include "sim/usb_front_end.h"
#include "tests/support/recording_hooks.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kSectors = 512;
constexpr std::size_t kFirst = 64;  // the large board's programmable area starts here
constexpr double kFloorSeconds = kSectors * (18 + 10) / 1000.0;

void BM_UsbProgramVerify512(benchmark::State& st) {
  const zq::DeviceSettings& settings = zq::deviceSettings();
  sim::UsbBusOptions options;
  options.pace = true;
  std::vector<sim::UsbDeviceSpec> specs{sim::parseUsbDeviceSpec("orvel2m2eth,serial=1,bootloader", settings)};
  sim::UsbFrontEnd front(std::move(specs), settings, options, {});
  front.open();
  const int stopFd = ::eventfd(0, EFD_CLOEXEC);
  std::thread serve([&] { front.run(stopFd, {}); });

  auto backend = zq::makeSimulatedHidBackend("127.0.0.1", front.port());
  zq::Tusb usb(*backend, settings);
  usb.enumerateDevices();
  zq::SessionState state;
  zq::testing::RecordingHooks hooks(state);
  zq::FrameBuffers frames;
  zq::SectorMap sectors;
  zq::LinkSettings link;
  link.usbKind = 2;
  zq::UsbContext ctx{{state, hooks, frames, sectors, settings, link}, usb};
  state.connectionType.store(static_cast<int>(zq::ConnectionType::Usb));
  state.image = std::make_unique<zq::FirmwareImage>(2048);
  for (std::size_t s = kFirst; s < kFirst + kSectors; ++s) {
    sectors.mark(s);
    for (std::size_t i = 0; i < 1024; ++i) (*state.image)[s * 1024 + i] = static_cast<std::uint8_t>(s ^ i);
  }

  double programS = 0, verifyS = 0;
  for (auto _ : st) {
    state.workerRun.store(true);
    state.commandMask.store(zq::mask::kAuto);
    if (!usb.selectDevice(0) || !usb.probeBootloader()) {
      st.SkipWithError("no device on the simulated bus");
      break;
    }
    const auto t0 = Clock::now();
    const bool programmed = zq::usbProgram(ctx, 2048);
    const auto t1 = Clock::now();
    const bool verified = zq::usbVerify(ctx, 2048);
    const auto t2 = Clock::now();
    if (!programmed || !verified || !hooks.errors.empty()) {
      st.SkipWithError(hooks.errors.empty() ? "program or verify failed" : hooks.errors.front().c_str());
      break;
    }
    programS = std::chrono::duration<double>(t1 - t0).count();
    verifyS = std::chrono::duration<double>(t2 - t1).count();
    usb.closeDevice();
  }
  st.counters["program_s"] = programS;
  st.counters["verify_s"] = verifyS;
  st.counters["floor_s"] = kFloorSeconds;
  st.counters["program_ratio"] = programS / kFloorSeconds;
  st.counters["verify_ratio"] = verifyS / kFloorSeconds;

  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(stopFd, &one, sizeof one);
  serve.join();
  ::close(stopFd);
  front.close();
}
BENCHMARK(BM_UsbProgramVerify512)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
