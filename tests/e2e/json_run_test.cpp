// The runs a program reads: --json events against the schema on every link, the read-back
// before writing (--if-changed, --compare), the backup and its restore, plan without device
// contact, --strict, and list. Each link runs against its own zqsim, restarted between the runs
// so that its memory counts ("memory: read-back R sectors, programmed P, erased E") tell what
// each run did to the flash.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <cstdio>

#include "e2e_support.h"
#include "ethernet_sim.h"
#include "json_lines.h"

namespace zq::e2e {
namespace {

struct LinkCase {
  const char* name;
  const char* sim;      // zqsim serial|udp|tcp|usb
  const char* key;      // the model's command-line key
  const char* fwLink;   // make-firmware --link
  const char* otherKey; // another model of the same link
  int serialIndex;      // serial list index (serial only)
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

const LinkCase kLinks[] = {
    {"Serial", "serial", "tibor", "com", "tibor2", 15},
    {"Udp", "udp", "kardo1-16-3", "eth", "kardo1-16-6", -1},
    {"Tcp", "tcp", "kardo1-18", "eth", "kardo1-12", -1},
    {"Usb", "usb", "kardo1-1w", "usb", "kardo1-3", -1},
};

constexpr const char* kPassword = "plumb";

struct MemoryCounts {
  long readBacks = -1, programs = -1, erases = -1;
};

MemoryCounts countsIn(const std::string& simOutput) {
  MemoryCounts c;
  const auto at = simOutput.find("memory: read-back ");
  if (at == std::string::npos) return c;
  long r = 0, p = 0, e = 0;
  if (std::sscanf(simOutput.c_str() + at, "memory: read-back %ld sectors, programmed %ld, erased %ld", &r, &p, &e) == 3)
    c = {r, p, e};
  return c;
}

// One simulated device of a link with its state file, started and stopped around each run.
class Bench {
 public:
  Bench(const TestDir& dir, const LinkCase& c) : dir_(dir), c_(c), state_(dir / "device.state") {
    static std::atomic<int> counter{0};
    const int n = counter++;
    ip_ = "127." + std::to_string(10 + ::getpid() % 200) + "." + std::to_string(1 + n % 250) + ".7";
    udpPort_ = freePort(SOCK_DGRAM);
    tcpPort_ = freePort(SOCK_STREAM);
    writeSettings("");
  }
  ~Bench() {
    if (child_) stop();
  }

  // Options of the simulator for the next start (faults, another password).
  void setExtra(std::vector<std::string> extra) { extra_ = std::move(extra); }

  // Starts the device; false when it did not get ready.
  bool start() {
    const fs::path trace = dir_ / ("trace-" + std::to_string(runs_) + ".txt");
    trace_ = trace;
    std::vector<std::string> argv{ZQSIM_EXE, c_.sim};
    if (std::string(c_.sim) == "serial") {
      argv.insert(argv.end(), {"--model", c_.key, "--link", (dir_ / "com3").string(), "--state", state_.string(),
                               "--trace", trace.string()});
      const auto extra = consoleDefaultApplication(c_.serialIndex);
      argv.insert(argv.end(), extra.begin(), extra.end());
    } else if (std::string(c_.sim) == "usb") {
      argv.insert(argv.end(), {"--trace", trace.string(), "--devices",
                               std::string(c_.key) + ",serial=1234,state=" + state_.string()});
    } else {
      argv.insert(argv.end(), {"--model", c_.key, "--address", ip_, "--state", state_.string(), "--trace",
                               trace.string(), "--serial", "77"});
    }
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    child_ = std::make_unique<Child>(argv, dir_.environment(), dir_ / ("sim-" + std::to_string(runs_++) + ".out"));
    if (!child_->waitForOutput("zqsim: ready")) return false;
    if (std::string(c_.sim) == "usb") {
      const std::string out = child_->output();
      const auto at = out.find("port=");
      if (at == std::string::npos) return false;
      writeSettings(out.substr(at + 5, out.find_first_not_of("0123456789", at + 5) - at - 5));
    }
    return true;
  }

  // Stops the device; what it did to its flash during the run.
  MemoryCounts stop() {
    child_->signal(SIGTERM);
    EXPECT_EQ(child_->wait(), 0) << child_->output();
    const MemoryCounts counts = countsIn(child_->output());
    lastOutput_ = child_->output();
    child_.reset();
    return counts;
  }

  std::string trace() const { return readFile(trace_); }

  // The tool's options that name the device.
  std::vector<std::string> target() const {
    if (std::string(c_.sim) == "serial") return {"-c", "com3", "-d", c_.key};
    if (std::string(c_.sim) == "usb") return {"-c", "usb", "-d", c_.key, "-s", "1234"};
    return {"-c", "eth", "-d", c_.key, "-i", ip_, "-p", kPassword};
  }

  // A firmware file of the model (or of another one of the link).
  fs::path firmware(const std::string& name, int seed, const char* key = nullptr) const {
    const fs::path file = dir_ / name;
    std::vector<std::string> argv{ZQSIM_EXE, "make-firmware", "--model", key ? key : c_.key, "--link", c_.fwLink,
                                  "--version", "1.2.3", "--seed", std::to_string(seed), "-o", file.string()};
    if (std::string(c_.sim) == "usb") argv.insert(argv.end(), {"--size", "40"});
    Child make(argv, dir_.environment(), dir_ / "make.out");
    EXPECT_EQ(make.wait(), 0) << make.output();
    return file;
  }

  std::vector<std::uint8_t> flash() const {
    const fs::path out = dir_ / "flash.bin";
    Child dump({ZQSIM_EXE, "dump", "--state", state_.string(), "--flash", out.string()}, dir_.environment(),
               dir_ / "dump.out");
    if (dump.wait() != 0) return {};
    const std::string bytes = readFile(out);
    return {bytes.begin(), bytes.end()};
  }

 private:
  void writeSettings(const std::string& usbPort) {
    std::ofstream out(dir_ / "devices.toml");
    out << "[ports]\nCOM3 = \"" << (dir_ / "com3").string() << "\"\n";
    out << "[ethernet]\nudp_port = " << udpPort_ << "\ntcp_port = " << tcpPort_
        << "\nbroadcast = \"127.255.255.255\"\n";
    if (!usbPort.empty()) out << "[usb]\nbackend = \"sim:127.0.0.1:" << usbPort << "\"\n";
  }

  const TestDir& dir_;
  LinkCase c_;
  fs::path state_, trace_;
  std::string ip_;
  std::uint16_t udpPort_ = 0, tcpPort_ = 0;
  std::unique_ptr<Child> child_;
  std::vector<std::string> extra_;
  std::string lastOutput_;
  int runs_ = 0;
};

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct JsonRun {
  int exitCode = -1;
  std::vector<Event> events;
  Event result;
  std::string output;
};

JsonRun runJson(const TestDir& dir, const std::vector<std::string>& args) {
  const RunResult r = runBootloader(dir, join(args, {"--json"}));
  JsonRun out;
  out.exitCode = r.exitCode;
  out.output = r.output;
  out.events = validatedEvents(dir, r.output);
  out.result = resultOf(out.events, r.exitCode);
  // The password of the command line goes into no event.
  EXPECT_EQ(r.output.find(kPassword), std::string::npos) << r.output;
  // Steps begin and end in pairs, one at a time; progress belongs to the step that runs.
  std::string running;
  for (const Event& e : out.events) {
    if (e["event"] == "step" && e["phase"] == "begin") {
      EXPECT_EQ(running, "") << e.dump();
      running = e["step"];
    } else if (e["event"] == "step") {
      EXPECT_EQ(running, e["step"].get<std::string>()) << e.dump();
      running.clear();
    } else if (e["event"] == "progress") {
      EXPECT_EQ(e["step"], running) << e.dump();
      EXPECT_LE(e["done"].get<long>(), e["total"].get<long>()) << e.dump();
    }
  }
  return out;
}

bool hasMessage(const JsonRun& run, const std::string& text) {
  for (const std::string& t : messageTexts(run.events))
    if (t == text) return true;
  return false;
}

class JsonLink : public ::testing::TestWithParam<LinkCase> {};

// Update with A, leave it alone with --if-changed, compare B, back the device up, update with B,
// restore from the backup: the flash holds A again, and each run did to it what it says.
TEST_P(JsonLink, UnchangedDeviceIsLeftAloneAndItsBackupRestoresIt) {
  const LinkCase& c = GetParam();
  TestDir dir;
  Bench bench(dir, c);
  const fs::path a = bench.firmware("a.mhx", 1), b = bench.firmware("b.mhx", 2);

  // plan: nothing reaches the device; the update then uses the counts it named.
  ASSERT_TRUE(bench.start());
  const JsonRun plan = runJson(dir, join({"plan", "-f", a.string()}, bench.target()));
  ASSERT_EQ(plan.exitCode, 0) << plan.output;
  EXPECT_EQ(bench.trace().find(" rx "), std::string::npos) << bench.trace().substr(0, 2000);
  const JsonRun update = runJson(dir, join({"-f", a.string()}, bench.target()));
  MemoryCounts m = bench.stop();
  ASSERT_EQ(update.exitCode, 0) << update.output;
  EXPECT_EQ(update.result["outcome"], "updated");
  EXPECT_TRUE(hasMessage(update, "Firmware updated"));
  const Event& planned = plan.events[plan.events.size() - 2];
  ASSERT_EQ(planned["event"], "plan");
  EXPECT_GT(update.result["sectors_written"].get<int>(), 0);
  EXPECT_EQ(planned["sectors_written"], update.result["sectors_written"]);
  EXPECT_EQ(planned["sectors_verified"], update.result["sectors_verified"]);
  EXPECT_EQ(m.programs, update.result["sectors_written"].get<long>());
  const std::vector<std::uint8_t> flashA = bench.flash();

  ASSERT_TRUE(bench.start());
  const JsonRun same = runJson(dir, join({"-f", a.string(), "--if-changed"}, bench.target()));
  m = bench.stop();
  EXPECT_EQ(same.exitCode, 0) << same.output;
  EXPECT_EQ(same.result["outcome"], "unchanged");
  EXPECT_TRUE(hasMessage(same, "Firmware already on the device"));
  EXPECT_EQ(same.result["sectors_written"], 0);
  EXPECT_EQ(m.programs, 0);
  EXPECT_EQ(m.erases, 0);
  EXPECT_EQ(m.readBacks, update.result["sectors_verified"].get<long>());
  EXPECT_NE(bench.trace().find("read-back sector"), std::string::npos);

  ASSERT_TRUE(bench.start());
  const JsonRun differs = runJson(dir, join({"-f", b.string(), "--compare"}, bench.target()));
  m = bench.stop();
  EXPECT_EQ(differs.exitCode, 11) << differs.output;
  EXPECT_EQ(differs.result["outcome"], "differs");
  EXPECT_TRUE(differs.result["first_mismatch"].is_string());
  EXPECT_EQ(m.programs, 0);
  EXPECT_EQ(m.erases, 0);

  ASSERT_TRUE(bench.start());
  const fs::path saved = dir / "saved.mhx";
  const JsonRun backup = runJson(dir, join({"backup", "-o", saved.string()}, bench.target()));
  m = bench.stop();
  ASSERT_EQ(backup.exitCode, 0) << backup.output;
  EXPECT_EQ(backup.result["backup"], saved.string());
  EXPECT_TRUE(fs::exists(saved));
  EXPECT_EQ(m.programs, 0);
  EXPECT_EQ(m.erases, 0);
  EXPECT_GT(m.readBacks, 0);

  // --if-changed writes a device that differs.
  ASSERT_TRUE(bench.start());
  const JsonRun other = runJson(dir, join({"-f", b.string(), "--if-changed"}, bench.target()));
  EXPECT_EQ(other.exitCode, 0) << other.output;
  EXPECT_EQ(other.result["outcome"], "updated");
  EXPECT_GT(other.result["sectors_written"].get<int>(), 0);
  EXPECT_NE(bench.flash(), flashA);
  // The backup is a file of the model's own that even --strict takes.
  const JsonRun restore = runJson(dir, join({"-f", saved.string(), "--strict"}, bench.target()));
  bench.stop();
  EXPECT_EQ(restore.exitCode, 0) << restore.output;
  EXPECT_EQ(restore.result["outcome"], "updated");
  EXPECT_EQ(bench.flash(), flashA);
}

// --strict refuses another model's file, a file without identification and a file cut before
// its end record, before the device is touched; without it the run goes on as it always did
// and --json carries the warning.
TEST_P(JsonLink, StrictRefusesFilesBeforeTheDeviceIsTouched) {
  const LinkCase& c = GetParam();
  TestDir dir;
  Bench bench(dir, c);
  const fs::path own = bench.firmware("own.mhx", 3);
  const fs::path foreign = bench.firmware("foreign.mhx", 3, c.otherKey);
  // The file cut at a record boundary: its last data record and the end record are gone.
  std::string text = readFile(own);
  const std::size_t last = text.rfind("\nS3");
  ASSERT_NE(last, std::string::npos);
  const fs::path cut = dir / "cut.mhx";
  std::ofstream(cut, std::ios::binary) << text.substr(0, last + 1);
  // One data record of the file alone: neither the first line nor the image names the model.
  const fs::path anonymous = dir / "anonymous.mhx";
  const std::string record = text.substr(last + 1, text.find('\n', last + 1) - last - 1);
  std::ofstream(anonymous, std::ios::binary) << record << "\nS70500000000FA\r\n";

  ASSERT_TRUE(bench.start());
  for (const fs::path& file : {foreign, anonymous, cut}) {
    const JsonRun run = runJson(dir, join({"-f", file.string(), "--strict"}, bench.target()));
    EXPECT_EQ(run.exitCode, 255) << run.output;
    EXPECT_EQ(run.result["outcome"], "refused") << file;
    EXPECT_EQ(run.result["error_class"], "file") << file;
  }
  const MemoryCounts m = bench.stop();
  EXPECT_EQ(m.readBacks + m.programs + m.erases, 0);
  EXPECT_EQ(bench.trace().find(" rx "), std::string::npos) << bench.trace().substr(0, 2000);

  // Without --strict the cut file is programmed as before, with the warning.
  ASSERT_TRUE(bench.start());
  const JsonRun lenient = runJson(dir, join({"-f", cut.string()}, bench.target()));
  bench.stop();
  EXPECT_EQ(lenient.exitCode, 0) << lenient.output;
  bool warned = false;
  for (const Event& e : lenient.events) warned = warned || (e["event"] == "warning" && e["code"] == "end-record");
  EXPECT_TRUE(warned) << lenient.output;
}

// --backup DIR backs the device up before the first erase; where the model's verify cannot read
// a sector back, the update stops before anything is erased.
TEST(JsonBackupFirst, BacksUpBeforeTheEraseOrStopsBeforeIt) {
  {
    TestDir dir;
    Bench bench(dir, kLinks[0]);
    const fs::path a = bench.firmware("a.mhx", 1), b = bench.firmware("b.mhx", 2);
    ASSERT_TRUE(bench.start());
    ASSERT_EQ(runJson(dir, join({"-f", a.string()}, bench.target())).exitCode, 0);
    const std::vector<std::uint8_t> flashA = bench.flash();
    const fs::path folder = dir / "backups";
    fs::create_directory(folder);
    const JsonRun update = runJson(dir, join({"-f", b.string(), "--backup", folder.string()}, bench.target()));
    EXPECT_EQ(update.exitCode, 0) << update.output;
    ASSERT_TRUE(update.result["backup"].is_string()) << update.output;
    const fs::path saved = update.result["backup"].get<std::string>();
    EXPECT_EQ(saved.parent_path(), folder);
    // The backup step came before the erase.
    std::vector<std::string> steps;
    for (const Event& e : update.events)
      if (e["event"] == "step" && e["phase"] == "begin") steps.push_back(e["step"]);
    const auto backupAt = std::find(steps.begin(), steps.end(), "backup");
    EXPECT_LT(backupAt, std::find(steps.begin(), steps.end(), "erase"));
    ASSERT_EQ(runJson(dir, join({"-f", saved.string()}, bench.target())).exitCode, 0);
    bench.stop();
    EXPECT_EQ(bench.flash(), flashA);
  }
  {
    // HALDA-5's NAND part cannot be read back.
    TestDir dir;
    const LinkCase variant{"SerialVariant", "serial", "halda5", "com", "", 22};
    Bench bench(dir, variant);
    const fs::path a = bench.firmware("a.hex", 1);
    ASSERT_TRUE(bench.start());
    const JsonRun update = runJson(dir, join({"-f", a.string(), "--backup", dir.path().string()}, bench.target()));
    const MemoryCounts m = bench.stop();
    EXPECT_EQ(update.exitCode, 255) << update.output;
    EXPECT_NE(update.result["message"].get<std::string>().find("S21"), std::string::npos) << update.output;
    EXPECT_EQ(m.erases, 0);
    EXPECT_EQ(m.programs, 0);
    EXPECT_TRUE(update.result["backup"].is_null());
  }
}

// A model whose verify is its own (KARDO-1-16/3, block variant): its sectors are counted,
// --if-changed compares with that verify, and its backup restores it.
TEST(JsonVariant, IfChangedComparesWithTheModelsOwnVerify) {
  TestDir dir;
  const LinkCase variant{"SerialVariant", "serial", "kardo1-16-3", "com", "", 1};
  Bench bench(dir, variant);
  const fs::path a = bench.firmware("a.mhx", 1);
  ASSERT_TRUE(bench.start());
  const JsonRun update = runJson(dir, join({"-f", a.string()}, bench.target()));
  bench.stop();
  ASSERT_EQ(update.exitCode, 0) << update.output;
  EXPECT_GT(update.result["sectors_written"].get<int>(), 0);
  EXPECT_EQ(update.result["sectors_written"], update.result["sectors_verified"]);
  ASSERT_TRUE(bench.start());
  const JsonRun same = runJson(dir, join({"-f", a.string(), "--if-changed"}, bench.target()));
  const MemoryCounts m = bench.stop();
  EXPECT_EQ(same.exitCode, 0) << same.output;
  EXPECT_EQ(same.result["outcome"], "unchanged");
  EXPECT_EQ(m.programs + m.erases, 0);
  EXPECT_EQ(m.readBacks, update.result["sectors_verified"].get<long>());
  const std::vector<std::uint8_t> flashA = bench.flash();
  ASSERT_TRUE(bench.start());
  const fs::path saved = dir / "saved.mhx";
  ASSERT_EQ(runJson(dir, join({"backup", "-o", saved.string()}, bench.target())).exitCode, 0);
  ASSERT_EQ(runJson(dir, join({"-f", bench.firmware("b.mhx", 2).string()}, bench.target())).exitCode, 0);
  const JsonRun restore = runJson(dir, join({"-f", saved.string()}, bench.target()));
  bench.stop();
  EXPECT_EQ(restore.exitCode, 0) << restore.output;
  EXPECT_EQ(bench.flash(), flashA);
}

// list: the simulated HID devices with kind, serial number and busy state, and the port the
// device settings map to a pseudo-terminal.
TEST(JsonList, ShowsTheHidDevicesAndTheMappedPort) {
  TestDir dir;
  DeadLine line;
  Child bus({ZQSIM_EXE, "usb", "--devices", "kardo1-1w,serial=11", "orvel2m,serial=22,busy"}, dir.environment(),
            dir / "usb.out");
  ASSERT_TRUE(bus.waitForOutput("zqsim: ready"));
  const std::string out = bus.output();
  const auto at = out.find("port=");
  ASSERT_NE(at, std::string::npos);
  std::ofstream(dir / "devices.toml") << "[ports]\nCOM7 = \"" << line.devicePath() << "\"\n[usb]\nbackend = \"sim:127.0.0.1:"
                                      << out.substr(at + 5, out.find_first_not_of("0123456789", at + 5) - at - 5)
                                      << "\"\n";
  const JsonRun list = runJson(dir, {"list"});
  EXPECT_EQ(list.exitCode, 0) << list.output;
  int hids = 0, busy = 0;
  bool port = false;
  for (const Event& e : list.events) {
    if (e["event"] == "hid") {
      ++hids;
      if (e["busy"] == true) {
        ++busy;
      } else {
        EXPECT_EQ(e["key"], "kardo1-1w");
        EXPECT_EQ(e["serial"], 11);
      }
    }
    if (e["event"] == "port" && e["name"] == line.devicePath()) port = e["com"] == "COM7";
  }
  EXPECT_EQ(hids, 2) << list.output;
  EXPECT_EQ(busy, 1) << list.output;
  EXPECT_TRUE(port) << list.output;
  // No device was switched or written: the list sends the identify report only.
  EXPECT_EQ(bus.terminate(), 0);
  EXPECT_NE(bus.output().find("memory: read-back 0 sectors, programmed 0, erased 0"), std::string::npos);
}

// The misbehaving Ethernet and USB devices of their links' failure tables, as --json reports them.
struct Misbehaviour {
  const char* name;
  int link;  // into kLinks
  std::vector<std::string> options;
  const char* errorClass;
};

void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.name; }

class JsonMisbehaviour : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(JsonMisbehaviour, FailsWithTheClassOfWhatWentWrong) {
  const Misbehaviour& m = GetParam();
  TestDir dir;
  Bench bench(dir, kLinks[m.link]);
  bench.setExtra(m.options);
  const fs::path file = bench.firmware("fw.mhx", 1);
  ASSERT_TRUE(bench.start());
  const JsonRun run = runJson(dir, join({"-f", file.string()}, bench.target()));
  bench.stop();
  EXPECT_EQ(run.exitCode, 255) << run.output;
  EXPECT_EQ(run.result["outcome"], "failed") << run.output;
  EXPECT_EQ(run.result["error_class"], m.errorClass) << run.output;
  if (std::string(m.errorClass) == "verify-mismatch") {
    EXPECT_TRUE(run.result["first_mismatch"].is_string());
  }
}

INSTANTIATE_TEST_SUITE_P(
    EthernetAndUsb, JsonMisbehaviour,
    ::testing::Values(
        Misbehaviour{"UdpRefusesProgram", 1, {"--fault", "refuse/03"}, "device-refused"},
        Misbehaviour{"UdpVerifyDifference", 1, {"--fault", "verify-flip@1"}, "verify-mismatch"},
        Misbehaviour{"UdpEraseRefused", 1, {"--fault", "refuse@1/21"}, "transfer"},
        Misbehaviour{"UdpRepliesFromAnotherAddress", 1, {"--fault", "foreign/09"}, "device-silent"},
        Misbehaviour{"UdpWrongKey", 1, {"--fault", "wrong-key"}, "device-refused"},
        Misbehaviour{"TcpHangsUpDuringProgram", 2, {"--fault", "hang-up@2/03"}, "transfer"},
        Misbehaviour{"TcpRefusesProgram", 2, {"--fault", "refuse/03"}, "device-refused"},
        Misbehaviour{"TcpVerifyDifference", 2, {"--fault", "verify-flip@1"}, "verify-mismatch"},
        Misbehaviour{"TcpWrongPassword", 2, {"--password", "another"}, "transfer"},
        Misbehaviour{"TcpNoTcpUpdate", 2, {"--no-tcp-update"}, "device-refused"},
        Misbehaviour{"TcpStaysInTheApplication", 2, {"--no-restart"}, "device-refused"},
        Misbehaviour{"UsbUnpluggedMidProgram", 3, {"--fault", "unplug@100"}, "transfer"},
        Misbehaviour{"UsbBadPacketNumber", 3, {"--fault", "bad-number@1"}, "transfer"},
        Misbehaviour{"UsbBadCrc", 3, {"--fault", "corrupt-crc@4"}, "transfer"},
        Misbehaviour{"UsbChallengeStorm", 3, {"--fault", "challenge=16@1"}, "device-refused"},
        Misbehaviour{"UsbRefusal", 3, {"--fault", "refuse@3"}, "device-refused"},
        Misbehaviour{"UsbVerifyDifference", 3, {"--fault", "verify-flip@2"}, "verify-mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(EveryLink, JsonLink, ::testing::ValuesIn(kLinks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zq::e2e
