// An automatic update of S1 (KARDO-1-12/6) against `zqsim --pace` at 115200 baud: the time of
// the erase, program and verify steps beside the wire time of their frames, as the simulator's
// trace gives it, and the simulator's own wire time of the whole session.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/device_settings.h"
#include "engine/serial_procedures.h"
#include "engine/session.h"
#include "fwbuilder/firmware_builder.h"
#include "tests/support/scripted_front_end.h"
#include "link/com_port.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kImageKiB = 64;  // programmed sectors of the benchmark image

// Step times, filled by the timing dispatch on the worker thread.
std::array<double, 256> gStepMs{};

// The serial link with each step timed, by step kind.
class TimedSerialLink final : public zq::LinkSession {
 public:
  explicit TimedSerialLink(zq::ComPort& port) : link_(port) {}
  bool takesGlobalLock() const override { return link_.takesGlobalLock(); }
  void starting(zq::SessionState& state) override { link_.starting(state); }
  bool open(const zq::Procedure& row, zq::StepContext& ctx) override { return link_.open(row, ctx); }
  void close() override { link_.close(); }
  void release() override { link_.release(); }
  zq::StepResult runStep(zq::StepContext& ctx, const zq::Step& step) override {
    const auto t0 = Clock::now();
    zq::StepResult result = link_.runStep(ctx, step);
    gStepMs[step.kind] += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return result;
  }
  bool holdsFirmware(const zq::Procedure& row, const zq::StepContext& ctx) const override {
    return link_.holdsFirmware(row, ctx);
  }
  std::string fileRefusal(const zq::Procedure& row, const zq::StepContext& ctx) const override {
    return link_.fileRefusal(row, ctx);
  }

 private:
  zq::SerialLink link_;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Wire time of the bootloader frames in the trace, by command code (requests and replies).
std::array<double, 256> wireByCommand(const std::string& trace) {
  std::array<double, 256> ms{};
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string at, dir, settings, mode, kind, hex;
    if (!(f >> at >> dir >> settings >> mode >> kind >> hex)) continue;
    if (mode != "boot" || hex.size() < 10 || hex.compare(0, 2, "48") != 0) continue;
    const unsigned baud = static_cast<unsigned>(std::stoul(settings));
    const int command = std::stoi(hex.substr(8, 2), nullptr, 16);
    ms[static_cast<std::size_t>(command)] += (hex.size() / 2) * 10 * 1000.0 / baud;
  }
  return ms;
}

void BM_SerialAutomaticUpdateS1(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("zq-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  zq::fwbuilder::FirmwareSpec firmwareSpec;
  firmwareSpec.connection = zq::ConnectionType::Serial;
  firmwareSpec.device = 0;
  firmwareSpec.version = "1.2.3";
  firmwareSpec.ranges = zq::fwbuilder::rangesForSize(zq::ConnectionType::Serial, 0, kImageKiB);
  const fs::path firmware = dir / "fw.mhx";
  zq::fwbuilder::buildFirmwareFile(firmwareSpec, firmware);

  for (auto _ : state) {
    gStepMs.fill(0);
    const fs::path link = dir / "com3", trace = dir / "trace.txt", simOut = dir / "sim.out";
    const pid_t sim = ::fork();
    if (sim == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a bench that dies takes the simulator with it
      const int out = ::open(simOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execl(ZQSIM_EXE, ZQSIM_EXE, "serial", "--model", "kardo1-12", "--link", link.c_str(),
              "--pace", "--trace", trace.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    while (readFile(simOut).find("zqsim: ready") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));

    zq::DeviceSettings settings = zq::parseDeviceSettings(zq::kDefaultDevicesToml, nullptr);
    settings.ports[3] = link.string();
    zq::SessionInputs in;
    in.connection = zq::ConnectionType::Serial;
    in.device = 0;
    in.link.portNumber = 3;
    in.link.userBaud = 19200;
    in.link.protocolIndex = 0;
    in.link.firmwarePath = firmware;
    zq::testing::ScriptedFrontEnd frontEnd(in);
    zq::ComPort port(settings, zq::makeSystemSerialBackend());
    TimedSerialLink serialLink(port);
    zq::SectorMap sectors;
    double totalMs = 0;
    bool done = false;
    {
      zq::Session session(frontEnd, zq::Links{.serial = &serialLink}, sectors, settings);
      frontEnd.attach(session);
      const auto t0 = Clock::now();
      session.pressAuto();
      while (session.state().sessionActive || session.passRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      totalMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      done = session.state().autoDone;
      session.retireWorker();
    }
    ::kill(sim, SIGTERM);
    ::waitpid(sim, nullptr, 0);
    if (!done) {
      std::string errors;
      for (const auto& e : frontEnd.errors()) errors += e + "\n";
      state.SkipWithError(("update failed: " + errors).c_str());
      break;
    }

    const std::string simText = readFile(simOut);
    double simWire = 0;
    const std::size_t at = simText.find("wire time: ");
    if (at != std::string::npos) simWire = std::stod(simText.substr(at + 11));
    const auto wire = wireByCommand(readFile(trace));
    const double erase = gStepMs[static_cast<std::size_t>(zq::SerialStepKind::EraseAutoOrPlain)];
    const double program = gStepMs[static_cast<std::size_t>(zq::SerialStepKind::Program)];
    const double verify = gStepMs[static_cast<std::size_t>(zq::SerialStepKind::Verify)];
    const double eraseWire = wire[0x21], programWire = wire[0x03], verifyWire = wire[0x02];
    std::printf("S1, %u KiB at 115200 baud, paced:\n", kImageKiB);
    std::printf("  erase   %9.1f ms  wire %9.1f ms  ratio %.3f\n", erase, eraseWire, erase / eraseWire);
    std::printf("  program %9.1f ms  wire %9.1f ms  ratio %.3f\n", program, programWire,
                program / programWire);
    std::printf("  verify  %9.1f ms  wire %9.1f ms  ratio %.3f\n", verify, verifyWire,
                verify / verifyWire);
    std::printf("  session %9.1f ms  simulator wire time %9.1f ms  ratio %.3f\n", totalMs, simWire,
                totalMs / simWire);
    state.counters["erase_ms"] = erase;
    state.counters["program_ms"] = program;
    state.counters["verify_ms"] = verify;
    state.counters["epv_wire_ms"] = eraseWire + programWire + verifyWire;
    state.counters["epv_ratio"] = (erase + program + verify) / (eraseWire + programWire + verifyWire);
    state.counters["session_ms"] = totalMs;
    state.counters["sim_wire_ms"] = simWire;
  }
  fs::remove_all(dir);
}

BENCHMARK(BM_SerialAutomaticUpdateS1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
