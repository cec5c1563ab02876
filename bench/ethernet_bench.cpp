// Automatic updates over loopback against zqsim udp (E10, 512 sectors of data) and zqsim tcp
// (T1, the sectors 8..231): the time of the erase, program and verify steps beside the
// round-trip floor measured in the same run, a plain ping-pong of datagrams and frames of the
// same sizes and counts between two sockets of this process. Each update runs kRepeats times,
// each followed by its floors; a row reports the median of its step and of its floor, since a
// single run varies with whatever else the machine is doing, and both per exchange.
//
// The TCP program and verify steps read the firmware file themselves (the UDP ones take the
// image the session read before the first step): after each update the same reader reads the
// same file once more, timed, and those rows also show their ratio to the floor plus that read.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/device_settings.h"
#include "engine/ethernet_procedures.h"
#include "engine/session.h"
#include "fwbuilder/firmware_builder.h"
#include "image/readers.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::array<double, 256> gStepMs{};
zq::ImageSource gImage;  // the image of the procedure that ran last

// One read of the firmware file with the procedure's reader, as a TCP step makes it.
double imageReadMs(const fs::path& firmware, int device) {
  zq::ReaderCall call;
  call.kind = gImage.reader;
  call.sizeKiB = static_cast<std::size_t>(std::max(gImage.sizeKiB, 0));
  call.target = zq::ReaderTarget{zq::ConnectionType::Ethernet, device, -1};
  zq::SectorMap sectors;
  zq::SessionState report;
  const auto t0 = Clock::now();
  const auto image = zq::readFirmwareFile(firmware, call, sectors, report);
  const double ms = msSince(t0);
  return image ? ms : 0;
}

constexpr int kRepeats = 7;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A link with each step timed, by step kind; everything else goes to the link as it is.
template <class Link>
class Timed final : public zq::LinkSession {
 public:
  bool takesGlobalLock() const override { return link_.takesGlobalLock(); }
  void starting(zq::SessionState& state) override { link_.starting(state); }
  bool open(const zq::Procedure& row, zq::StepContext& ctx) override {
    gImage = row.image;
    return link_.open(row, ctx);
  }
  void close() override { link_.close(); }
  void release() override { link_.release(); }
  bool holdsFirmware(const zq::Procedure& row, const zq::StepContext& ctx) const override {
    return link_.holdsFirmware(row, ctx);
  }
  std::string fileRefusal(const zq::Procedure& row, const zq::StepContext& ctx) const override {
    return link_.fileRefusal(row, ctx);
  }
  zq::StepResult runStep(zq::StepContext& ctx, const zq::Step& step) override {
    const auto t0 = Clock::now();
    zq::StepResult result = link_.runStep(ctx, step);
    gStepMs[step.kind] += msSince(t0);
    return result;
  }
  void idle(zq::StepContext& ctx) override { link_.idle(ctx); }
  void afterPass(zq::StepContext& ctx) override { link_.afterPass(ctx); }

 private:
  Link link_;
};

class QuietFrontEnd : public zq::FrontEnd {
 public:
  QuietFrontEnd(zq::SessionInputs in, std::string password) : in_(std::move(in)), password_(std::move(password)) {}
  void attach(zq::Session& s) { session_ = &s; }
  bool consoleMode() const override { return false; }
  void consolePrint(const std::string&) override {}
  void postUiState(std::uint16_t code) override { session_->applyStateMessage(code); }
  void showError(const std::string& text) override {
    std::lock_guard l(m_);
    errors += text + "\n";
  }
  void showInformation(const std::string&) override {}
  void requestFileDialog(const zq::FileDialogRequest&) override {}
  void requestLogin() override { session_->answerLogin(zq::Credentials{"service", password_}); }
  void setEnabled(zq::Control, bool) override {}
  void hideSerialNumberField() override {}
  void hideSerialButton() override {}
  zq::SessionInputs sessionInputs() const override { return in_; }
  std::string errors;

 private:
  zq::SessionInputs in_;
  std::string password_;
  zq::Session* session_ = nullptr;
  std::mutex m_;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

sockaddr_in loopback(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  return sa;
}

std::uint16_t portOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Where the two ends run. Two threads that answer each other on one processor, or on two that
// share a cache or not, differ by more than the tool's own work: the device end (the simulator,
// the floor's echo thread) runs on the first processor this program may use, the tool end (this
// process's other threads: the session's worker, the floor's requests) on the second. With a
// single processor nothing is pinned.
struct Placement {
  cpu_set_t device, tool;
  bool pinned = false;
  Placement() {
    cpu_set_t allowed;
    CPU_ZERO(&device);
    CPU_ZERO(&tool);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    int found = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      CPU_SET(cpu, found == 0 ? &device : &tool);
      ++found;
    }
    pinned = found == 2;
  }
  // The calling thread (and the threads and processes it starts later) on the device's end.
  void deviceEnd() const {
    if (pinned) ::sched_setaffinity(0, sizeof device, &device);
  }
  void toolEnd() const {
    if (pinned) ::sched_setaffinity(0, sizeof tool, &tool);
  }
};
const Placement& placement() {
  static const Placement p;
  return p;
}

// One exchange kind of the floor: `count` requests of `request` bytes, each answered with
// `reply` bytes. One more exchange goes first, untimed: the echo thread, just started, may
// wait for a processor for a while on a busy machine, and the update's steps, too, start on a
// device that has been answering for a while.
struct Exchange {
  int count;
  std::size_t request;
  std::size_t reply;
};

// The UDP ping-pong between two sockets on loopback: milliseconds for all exchanges.
double udpFloor(const Exchange& e) {
  const int device = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int tool = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in d = loopback(0x7F0000C8, 0), t = loopback(0x7F000001, 0);
  ::bind(device, reinterpret_cast<sockaddr*>(&d), sizeof d);
  ::bind(tool, reinterpret_cast<sockaddr*>(&t), sizeof t);
  d.sin_port = htons(portOf(device));
  ::connect(tool, reinterpret_cast<sockaddr*>(&d), sizeof d);
  std::thread echo([&] {
    placement().deviceEnd();
    std::vector<std::uint8_t> in(65536), out(e.reply, 0x5A);
    for (int i = 0; i <= e.count; ++i) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ::recvfrom(device, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      ::sendto(device, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  std::vector<std::uint8_t> req(e.request, 0xA5), rep(65536);
  ::send(tool, req.data(), req.size(), 0);
  ::recv(tool, rep.data(), rep.size(), 0);
  const auto t0 = Clock::now();
  for (int i = 0; i < e.count; ++i) {
    ::send(tool, req.data(), req.size(), 0);
    ::recv(tool, rep.data(), rep.size(), 0);
  }
  const double ms = msSince(t0);
  echo.join();
  ::close(device);
  ::close(tool);
  return ms;
}

bool readAll(int fd, std::uint8_t* p, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// The TCP ping-pong over one connection with TCP_NODELAY on both sides.
double tcpFloor(const Exchange& e) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in d = loopback(0x7F0000C8, 0);
  ::bind(listener, reinterpret_cast<sockaddr*>(&d), sizeof d);
  ::listen(listener, 1);
  d.sin_port = htons(portOf(listener));
  const int tool = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(tool, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::connect(tool, reinterpret_cast<sockaddr*>(&d), sizeof d);
  const int device = ::accept(listener, nullptr, nullptr);
  ::setsockopt(device, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::thread echo([&] {
    placement().deviceEnd();
    std::vector<std::uint8_t> in(e.request), out(e.reply, 0x5A);
    for (int i = 0; i <= e.count; ++i) {
      if (!readAll(device, in.data(), in.size())) return;
      ::send(device, out.data(), out.size(), MSG_NOSIGNAL);
    }
  });
  std::vector<std::uint8_t> req(e.request, 0xA5), rep(e.reply);
  ::send(tool, req.data(), req.size(), MSG_NOSIGNAL);
  readAll(tool, rep.data(), rep.size());
  const auto t0 = Clock::now();
  for (int i = 0; i < e.count; ++i) {
    ::send(tool, req.data(), req.size(), MSG_NOSIGNAL);
    readAll(tool, rep.data(), rep.size());
  }
  const double ms = msSince(t0);
  echo.join();
  ::close(device);
  ::close(tool);
  ::close(listener);
  return ms;
}

struct Setup {
  const char* name;
  const char* command;  // zqsim udp | tcp
  const char* key;
  int device;
  bool tcp;
  std::vector<zq::fwbuilder::DataRange> ranges;
  std::uint8_t eraseKind, programKind, verifyKind;
  Exchange erase, program, verify;
  bool readsInStep;  // program and verify each read the firmware file
};

// One automatic update against a fresh simulator; the step times land in gStepMs.
bool runOnce(const Setup& s, const fs::path& firmware, const fs::path& devices, const fs::path& dir,
             double& totalMs, std::string& failure) {
  gStepMs.fill(0);
  const fs::path simOut = dir / "sim.out";
  // The ready line of the simulator before must not be taken for this one's.
  fs::remove(simOut);
  const pid_t sim = ::fork();
  if (sim == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    placement().deviceEnd();
    const int out = ::open(simOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl(ZQSIM_EXE, ZQSIM_EXE, s.command, "--model", s.key, "--address", "127.0.0.100",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  while (readFile(simOut).find("zqsim: ready") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const std::string overridePath = devices.string();
  zq::DeviceSettings settings = zq::parseDeviceSettings(zq::kDefaultDevicesToml, &overridePath);
  zq::SessionInputs in;
  in.connection = zq::ConnectionType::Ethernet;
  in.device = s.device;
  in.link.firmwarePath = firmware;
  in.link.ipAddress = "127.0.0.100";
  QuietFrontEnd frontEnd(in, settings.defaultPassword);
  Timed<zq::UdpLink> udp;
  Timed<zq::TcpLink> tcp;
  zq::SectorMap sectors;
  bool done = false;
  {
    zq::Session session(frontEnd, zq::Links{.udp = &udp, .tcp = &tcp}, sectors, settings);
    frontEnd.attach(session);
    const auto t0 = Clock::now();
    session.pressAuto();
    while (session.state().sessionActive || session.passRunning())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    totalMs = msSince(t0);
    done = session.state().autoDone;
    session.retireWorker();
  }
  ::kill(sim, SIGTERM);
  ::waitpid(sim, nullptr, 0);
  failure = frontEnd.errors;
  return done;
}

void runUpdate(benchmark::State& state, const Setup& s) {
  placement().toolEnd();
  const fs::path dir = fs::temp_directory_path() / ("zq-eth-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path devices = dir / "devices.toml";
  {
    // Ports of this run, free now.
    const int u = ::socket(AF_INET, SOCK_DGRAM, 0), t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0x7F000001, 0);
    ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::ofstream(devices) << "[ethernet]\nudp_port = " << portOf(u) << "\ntcp_port = " << portOf(t)
                           << "\nbroadcast = \"127.255.255.255\"\n";
    ::close(u);
    ::close(t);
  }
  ::setenv("ZQBOOTLOADER_DEVICES", devices.c_str(), 1);
  zq::fwbuilder::FirmwareSpec spec;
  spec.connection = zq::ConnectionType::Ethernet;
  spec.device = s.device;
  spec.version = "1.2.3";
  spec.ranges = s.ranges;
  const fs::path firmware = dir / "fw.mhx";
  zq::fwbuilder::buildFirmwareFile(spec, firmware);

  // Per row (erase, program, verify): the step's time and its floor, one entry per repeat.
  std::array<std::vector<double>, 3> stepMs, floorMs;
  std::vector<double> sessionMs, readMs;
  for (auto _ : state) {
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
      double totalMs = 0;
      std::string failure;
      if (!runOnce(s, firmware, devices, dir, totalMs, failure)) {
        state.SkipWithError(("update failed: " + failure).c_str());
        break;
      }
      const auto floor = s.tcp ? tcpFloor : udpFloor;
      const std::uint8_t kinds[3] = {s.eraseKind, s.programKind, s.verifyKind};
      const Exchange* exchanges[3] = {&s.erase, &s.program, &s.verify};
      for (int row = 0; row < 3; ++row) {
        stepMs[row].push_back(gStepMs[kinds[row]]);
        floorMs[row].push_back(floor(*exchanges[row]));
      }
      sessionMs.push_back(totalMs);
      if (s.readsInStep) readMs.push_back(imageReadMs(firmware, s.device));
    }
  }
  if (!sessionMs.empty()) {
    const char* names[3] = {"erase  ", "program", "verify "};
    const int counts[3] = {s.erase.count, s.program.count, s.verify.count};
    std::printf("%s (median of %zu runs):\n", s.name, sessionMs.size());
    double sumStep = 0, sumFloor = 0;
    const double read = median(readMs);
    for (int row = 0; row < 3; ++row) {
      const double step = median(stepMs[row]), floor = median(floorMs[row]);
      sumStep += step;
      sumFloor += floor;
      std::printf("  %s %4d x %9.1f ms  floor %9.1f ms  ratio %.2f  (%.1f / %.1f us per exchange; runs:", names[row],
                  counts[row], step, floor, step / floor, 1000 * step / counts[row], 1000 * floor / counts[row]);
      for (std::size_t i = 0; i < stepMs[row].size(); ++i)
        std::printf(" %.2f", stepMs[row][i] / floorMs[row][i]);
      std::printf(")\n");
      if (row > 0 && !readMs.empty())
        std::printf("  %s with the file read in the floor: ratio %.2f\n", names[row], step / (floor + read));
    }
    if (!readMs.empty()) std::printf("  file read %9.1f ms\n", read);
    std::printf("  session %9.1f ms\n", median(sessionMs));
    state.counters["erase_ratio"] = median(stepMs[0]) / median(floorMs[0]);
    state.counters["program_ratio"] = median(stepMs[1]) / median(floorMs[1]);
    state.counters["verify_ratio"] = median(stepMs[2]) / median(floorMs[2]);
    state.counters["epv_ratio"] = sumStep / sumFloor;
  }
  fs::remove_all(dir);
}

constexpr auto kind = [](auto k) { return static_cast<std::uint8_t>(k); };

void BM_UdpUpdate512Sectors(benchmark::State& state) {
  // E10: 2048 sectors of flash, 512 sectors of data from the first programmable one.
  const Setup s{"E10 over UDP, 512 sectors programmed and verified, 2048 erased", "udp", "orvel2m2eth", 12,
                false, {zq::fwbuilder::sectorRange(64, 575)}, kind(zq::UdpStepKind::Erase),
                kind(zq::UdpStepKind::Program), kind(zq::UdpStepKind::Verify),
                {2048, 16, 18}, {512, 1042, 18}, {512, 18, 1046}, false};
  runUpdate(state, s);
}

void BM_TcpUpdate(benchmark::State& state) {
  // T1: the sectors 8..231, erased up to the last one the image uses.
  const Setup s{"T1 over TCP, 224 sectors programmed and verified, 232 erased", "tcp", "kardo1-12", 0, true,
                {zq::fwbuilder::sectorRange(8, 231)}, kind(zq::TcpStepKind::EraseAutoOrPlain),
                kind(zq::TcpStepKind::Program), kind(zq::TcpStepKind::Verify),
                {232, 8, 8}, {224, 1034, 7}, {224, 10, 1034}, true};
  runUpdate(state, s);
}

BENCHMARK(BM_UdpUpdate512Sectors)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TcpUpdate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
