// The failures of the console run as a program reads them with --json: every line passes the
// schema, the result's exit code is the process's, and the error class says what failed. The
// cases are those of the console's failure tables: command-line errors, refused files and
// ports, a device held elsewhere, a cancel, and the faults of a simulated device.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "e2e_support.h"
#include "fwbuilder/firmware_builder.h"
#include "json_lines.h"
#include "link/named_lock.h"

namespace zq::e2e {
namespace {

namespace fb = zq::fwbuilder;

// What a run must end with. A field missing from the result event reads as an empty string in
// expectResult, so it cannot pass for one of the non-empty words used in the tables.
struct Expected {
  int exitCode;
  const char* outcome;
  const char* errorClass;
};

// Checks one finished run from its whole output. The checks are non-fatal, so one call can report
// a wrong exit code, outcome and class together, each with the output attached.
void expectResult(const TestDir& dir, const RunResult& r, const Expected& want) {
  const std::vector<Event> events = validatedEvents(dir, r.output);
  const Event result = resultOf(events, r.exitCode);
  EXPECT_EQ(r.exitCode, want.exitCode) << r.output;
  EXPECT_EQ(result.value("outcome", ""), want.outcome) << r.output;
  EXPECT_EQ(result.value("error_class", ""), want.errorClass) << r.output;
  // The text that ended the run is the result's message and went out as a message before.
  bool told = false;
  // Level and text are looked up only after the event proves to be a message, because a const json
  // cannot add a missing key. The result event itself never counts, as its event is "result".
  for (const Event& e : events)
    told = told || (e["event"] == "message" && e["level"] == "error" && e["text"] == result["message"]);
  EXPECT_TRUE(told) << r.output;
}

struct UsageCase {
  const char* name;
  // The whole command line except --json, which the test appends.
  std::vector<std::string> args;
  int exitCode;
};

// GoogleTest finds this by its name and argument types, and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class JsonUsage : public ::testing::TestWithParam<UsageCase> {};

// No port is mapped and no firmware file is created, so the expected code has to come from the
// command line alone.
TEST_P(JsonUsage, CommandLineErrorsAreUsageWithTheirCodes) {
  TestDir dir;
  std::vector<std::string> args = GetParam().args;
  args.push_back("--json");
  expectResult(dir, runBootloader(dir, args), {GetParam().exitCode, "refused", "usage"});
}

// The codes tell which check refused. With -c eth and no -i the code is 6; adding -i but no -p
// gives 7; with both present, the device tibor gives 8. In BackupWithoutFolder the appended --json
// stands right after --backup, and the run must still answer in JSON.
INSTANTIATE_TEST_SUITE_P(
    All, JsonUsage,
    ::testing::Values(
        UsageCase{"UnknownParameter", {"-F", "x", "-c", "com3", "-d", "kardo1-12"}, 1},
        UsageCase{"BadAddress", {"-f", "x", "-c", "com3", "-d", "kardo1-12", "-a", "-5"}, 2},
        UsageCase{"BadSerial", {"-f", "x", "-c", "com3", "-d", "kardo1-12", "-s", "12x"}, 2},
        UsageCase{"FileTwice", {"-f", "x", "-f", "y", "-c", "com3", "-d", "kardo1-12"}, 3},
        UsageCase{"UsbDevice", {"-f", "x", "-c", "usb", "-d", "tibor"}, 4},
        UsageCase{"NoIp", {"-f", "x", "-c", "eth", "-d", "kardo1-12"}, 6},
        UsageCase{"NoPassword", {"-f", "x", "-c", "eth", "-d", "kardo1-12", "-i", "127.0.0.1"}, 7},
        UsageCase{"EthernetDevice", {"-f", "x", "-c", "eth", "-d", "tibor", "-i", "127.0.0.1", "-p", "x"}, 8},
        UsageCase{"ComDevice", {"-f", "x", "-c", "com3", "-d", "kardo3"}, 9},
        UsageCase{"Connection", {"-f", "x", "-c", "com", "-d", "kardo1-12"}, 10},
        UsageCase{"BackupWithoutFolder", {"-f", "x", "-c", "com3", "-d", "kardo1-12", "--backup"}, 1},
        UsageCase{"CompareAndIfChanged", {"-f", "x", "-c", "com3", "-d", "kardo1-12", "--compare", "--if-changed"}, 1},
        UsageCase{"BackupWithoutOutput", {"backup", "-c", "com3", "-d", "kardo1-12"}, 3},
        UsageCase{"BackupToAnotherFormat", {"backup", "-c", "com3", "-d", "kardo1-12", "-o", "x.hex"}, 1},
        UsageCase{"IdentifyWithoutLink", {"identify", "-f", "x.mhx"}, 2},
        UsageCase{"PlanWithoutDevice", {"plan", "-f", "x.mhx", "-c", "com3"}, 3},
        UsageCase{"ListWithAWord", {"list", "more"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// One refused or failed run. The word in file chooses how the test prepares the firmware file,
// independently of the arguments.
struct FailureCase {
  const char* name;
  std::vector<std::string> args;  // -f FILE is added
  const char* file;               // "good", "missing", "damaged", "bad record", "directory", "protected"
  Expected want;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class JsonFailure : public ::testing::TestWithParam<FailureCase> {};

// Port 3 leads to a line that counts the bytes it receives, so a run that names com3 and writes
// before refusing is caught at the end. Port 4 stays unmapped for the missing-port cases.
TEST_P(JsonFailure, RefusalsNameTheirClassAndTouchNoDevice) {
  const FailureCase& c = GetParam();
  TestDir dir;
  DeadLine line;
  dir.mapPort(3, line.devicePath());
  // The path for "missing". No branch below matches that word, so the file is never created.
  fs::path file = dir / "absent.mhx";
  const std::string kind = c.file;
  if (kind == "good") file = kardoFile(dir);
  if (kind == "protected") file = kardoFile(dir, {fb::sectorRange(7, 9)});
  if (kind == "damaged" || kind == "bad record") {
    file = kardoFile(dir, {}, true);
    // The text is read completely before the next statement truncates the same file. "damaged" and
    // "bad record" differ only in the flag: true for the first, false for the second.
    const std::string text = fb::changeFirstDataByte(readFile(file), kind == "damaged").text;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
  if (kind == "directory") {
    // The folder carries the firmware extension, so its name gives no reason to refuse it.
    file = dir / "folder.mhx";
    fs::create_directory(file);
  }
  std::vector<std::string> args{"-f", file.string()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back("--json");
  expectResult(dir, runBootloader(dir, args), c.want);
  EXPECT_EQ(line.bytesSeen(), 0u);
}

// Shared by the cases of class "file", including BackupFolderMissing, where the firmware is good
// and the backup folder is what is absent.
constexpr Expected kFileRefused{255, "refused", "file"};

// Faults in files or arguments end as "refused", an absent port or device as "failed".
// EthernetBadAddress has class "usage" but exit code 255, unlike the codes 1 to 10 of JsonUsage.
INSTANTIATE_TEST_SUITE_P(
    All, JsonFailure,
    ::testing::Values(
        FailureCase{"MissingFile", {"-c", "com3", "-d", "kardo1-12"}, "missing", kFileRefused},
        FailureCase{"DamagedFile", {"-c", "com3", "-d", "kardo1-12"}, "damaged", kFileRefused},
        FailureCase{"WrongRecordChecksum", {"-c", "com3", "-d", "kardo1-12"}, "bad record", kFileRefused},
        FailureCase{"DirectoryAsFile", {"-c", "com3", "-d", "kardo1-12"}, "directory", kFileRefused},
        FailureCase{"ProtectedSectors", {"-c", "com3", "-d", "kardo1-12"}, "protected", kFileRefused},
        FailureCase{"MissingPort", {"-c", "com4", "-d", "kardo1-12"}, "good", {255, "failed", "port-missing"}},
        FailureCase{"EthernetBadAddress", {"-c", "eth", "-d", "kardo1-12", "-i", "127.0.0", "-p", "pw"}, "good",
                    {255, "refused", "usage"}},
        FailureCase{"UsbNoDevice", {"-c", "usb", "-d", "orvel2m"}, "good", {255, "failed", "not-found"}},
        FailureCase{"BackupOfMissingPort", {"-c", "com4", "-d", "kardo1-12", "--backup", "."}, "good",
                    {255, "failed", "port-missing"}},
        FailureCase{"BackupFolderMissing", {"-c", "com3", "-d", "kardo1-12", "--backup", "/nonexistent/zq"}, "good",
                    kFileRefused}),
    [](const auto& info) { return std::string(info.param.name); });

// plan refuses the files an update refuses, with the same texts, and sends nothing.
TEST(JsonPlan, RefusesWhatTheUpdateRefusesWithItsText) {
  TestDir dir;
  DeadLine line;
  dir.mapPort(3, line.devicePath());
  const fs::path protectedFile = dir / "protected.mhx";
  // Moved to its own name so that the second kardoFile call in the same folder cannot overwrite
  // it.
  fs::rename(kardoFile(dir, {fb::sectorRange(7, 9)}), protectedFile);
  const fs::path damaged = kardoFile(dir, {}, true);
  const std::string changed = fb::changeFirstDataByte(readFile(damaged), true).text;
  std::ofstream(damaged, std::ios::binary | std::ios::trunc) << changed;
  for (const fs::path& file : {dir / "absent.mhx", protectedFile, damaged}) {
    // Both runs share these arguments; the plan run only puts the word plan in front, so a
    // difference in message comes from the command and not from its input.
    const std::vector<std::string> target{"-f", file.string(), "-c", "com3", "-d", "kardo1-12", "--json"};
    std::vector<std::string> planArgs{"plan"};
    planArgs.insert(planArgs.end(), target.begin(), target.end());
    const RunResult plan = runBootloader(dir, planArgs);
    const RunResult update = runBootloader(dir, target);
    EXPECT_EQ(plan.exitCode, 255) << plan.output;
    const Event planned = resultOf(validatedEvents(dir, plan.output), plan.exitCode);
    const Event updated = resultOf(validatedEvents(dir, update.output), update.exitCode);
    EXPECT_EQ(planned["message"], updated["message"]) << file;
    EXPECT_EQ(planned["outcome"], "refused") << file;
  }
  // Covers all six runs, two for each of the three files.
  EXPECT_EQ(line.bytesSeen(), 0u);
}

TEST(JsonHeld, PortAndUsbHeldByAnotherProgramAreBusy) {
  TestDir dir;
  DeadLine line;
  dir.mapPort(3, line.devicePath());
  // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the line from
  // becoming the controlling terminal of the test.
  const int other = ::open(line.devicePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(other, 0);
  // An flock lock belongs to this open file description, so it conflicts with a lock taken through
  // the run's own open. It lasts until the descriptor is closed after the run.
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  expectResult(dir, runBootloader(dir, {"-f", kardoFile(dir).string(), "-c", "com3", "-d", "kardo1-12", "--json"}),
               {255, "failed", "port-busy"});
  ::close(other);

  // The lock below is taken in the test process, which therefore needs the same runtime directory
  // as the run it is meant to block.
  const auto env = dir.environment();
  ::setenv("XDG_RUNTIME_DIR", env.at("XDG_RUNTIME_DIR").c_str(), 1);
  // Held until the test ends. UsbNoDevice uses the same device without this lock and gets
  // "not-found", so "busy" here shows that the lock is tried before the device search ends the
  // run.
  NamedLock usb("ZQGLOBALUSBMUTEX");
  ASSERT_TRUE(usb.tryLock());
  expectResult(dir, runBootloader(dir, {"-f", kardoFile(dir).string(), "-c", "usb", "-d", "orvel2m", "--json"}),
               {255, "failed", "busy"});
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(JsonCancel, TheSignalEndsTheRunAsCancelled) {
  TestDir dir;
  DeadLine line;
  dir.mapPort(3, line.devicePath());
  // Started as a Child because the test must act while the program is still running.
  Child child({ZQBOOTLOADER_EXE, "-f", kardoFile(dir).string(), "-c", "com3", "-d", "kardo1-12", "--json"},
              dir.environment(), dir / "run.out");
  // The signal waits for this text, so it arrives when the run is already waiting for a device
  // reset and not during start-up.
  ASSERT_TRUE(child.waitForOutput("Ожидание сброса устройства"));
  child.signal(SIGINT);
  RunResult r;
  // The exit is awaited before the output is read, so the result event written on cancelling is
  // included.
  r.exitCode = child.wait();
  r.output = child.output();
  expectResult(dir, r, {255, "cancelled", "cancelled"});
}

struct DeviceFault {
  const char* name;
  // Each entry is handed to the simulator behind its own --fault option.
  std::vector<std::string> faults;
  Expected want;
};

void PrintTo(const DeviceFault& c, std::ostream* os) { *os << c.name; }

class JsonDeviceFault : public ::testing::TestWithParam<DeviceFault> {};

// TIBOR-1 on the serial link with a fault of the simulator.
TEST_P(JsonDeviceFault, DeviceFaultsNameTheirClass) {
  const DeviceFault& c = GetParam();
  TestDir dir;
  std::vector<std::string> extra = consoleDefaultApplication(15);
  for (const std::string& f : c.faults) extra.insert(extra.end(), {"--fault", f});
  SimDevice device(dir, "tibor", extra);
  // Fatal, since the link of the device is mapped as port 3 next and the run depends on it.
  ASSERT_TRUE(device.ready());
  dir.mapPort(3, device.link().string());
  const fs::path file = dir / "fw.mhx";
  Child make({ZQSIM_EXE, "make-firmware", "--model", "tibor", "--link", "com", "--version", "1.2.3", "-o",
              file.string()},
             dir.environment(), dir / "make.out");
  // The firmware must be complete before the update starts; without it the run would fail on the
  // file and not on the injected fault.
  ASSERT_EQ(make.wait(), 0);
  const RunResult r = runBootloader(dir, {"-f", file.string(), "-c", "com3", "-d", "tibor", "--json"});
  expectResult(dir, r, c.want);
  // Compared as std::string because two const char pointers would compare addresses. Only this
  // class is required to name the place of the first difference.
  if (std::string(c.want.errorClass) == "verify-mismatch") {
    const std::vector<Event> events = validatedEvents(dir, r.output);
    EXPECT_TRUE(events.back()["first_mismatch"].is_string()) << r.output;
  }
}

// The last two faults share the suffix 03 and differ in kind: a refusal must give
// "device-refused", lost replies must give "transfer".
INSTANTIATE_TEST_SUITE_P(
    Serial, JsonDeviceFault,
    ::testing::Values(DeviceFault{"VerifyDifference", {"verify-flip@1"}, {255, "failed", "verify-mismatch"}},
                      DeviceFault{"ProgramRefused", {"refuse/03"}, {255, "failed", "device-refused"}},
                      DeviceFault{"ProgramRepliesLost", {"drop-reply/03"}, {255, "failed", "transfer"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zq::e2e
