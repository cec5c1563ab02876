// A file that cannot update the device never touches it: after a good update, an automatic
// console run with a file that holds no data, cannot be read or is damaged ends with exit 255,
// sends no erase or program frame and leaves the flash as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "engine/procedure.h"
#include "fwbuilder/firmware_builder.h"

namespace zq::e2e {
namespace {

namespace fb = zq::fwbuilder;

struct Model {
  const char* key;
  int index;
};

const Model kModels[] = {{"kardo1-12", 0}, {"lomar3m", 12}, {"tibor", 15}, {"halda5", 22},
                         {"felk120", 30}};

void PrintTo(const Model& m, std::ostream* os) { *os << m.key; }

fb::FirmwareSpec specFor(const Model& m) {
  fb::FirmwareSpec spec;
  spec.connection = ConnectionType::Serial;
  spec.device = m.index;
  spec.version = "1.2";
  if (m.index == 22)
    for (int i = 0; i < 600; ++i) spec.pictureData.push_back(static_cast<std::uint8_t>(i * 5 + 1));
  return spec;
}

std::string extensionOf(const Model& m) {
  return std::string(fb::modelLayout(ConnectionType::Serial, m.index).extension);
}

void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Frames the device received in its bootloader that change its memories: erase (0x21),
// program (0x03), settings reset (0x22) and the NAND stream (0x04..0x06).
std::vector<std::string> touchingFrames(const std::string& trace) {
  std::vector<std::string> out;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string at, dir, settings, mode, kind, hex;
    if (!(f >> at >> dir >> settings >> mode >> kind >> hex)) continue;
    if (dir != "rx" || mode != "boot" || hex.size() < 10 || hex.compare(0, 2, "48") != 0) continue;
    const int command = std::stoi(hex.substr(8, 2), nullptr, 16);
    if (command == 0x21 || command == 0x03 || command == 0x22 || (command >= 4 && command <= 6))
      out.push_back(line.substr(0, 120));
  }
  return out;
}

// A bad file of one kind, written next to the good one; the path the run is given.
struct BadFile {
  const char* name;
  std::function<fs::path(const TestDir&, const Model&, const fs::path& good)> write;
  std::string text;  // the console line, empty: any refusal
  bool halda5Only = false;
};

fs::path randomBytes(const TestDir& dir, const Model& m, const fs::path&) {
  std::mt19937 rng(7);
  std::string bytes(64 * 1024, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  const fs::path p = dir / ("random" + extensionOf(m));
  writeBytes(p, bytes);
  return p;
}

fs::path nulBytes(const TestDir& dir, const Model& m, const fs::path&) {
  const fs::path p = dir / ("zero" + extensionOf(m));
  writeBytes(p, std::string(64 * 1024, '\0'));
  return p;
}

// The good file with its last data record's last data byte changed (record checksum now wrong).
fs::path changedByte(const TestDir& dir, const Model& m, const fs::path& good) {
  std::vector<std::string> lines;
  {
    std::ifstream in(good, std::ios::binary);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  // The first record that carries data: S2/S3 with more than address and checksum, or an Intel
  // HEX data record.
  for (std::string& l : lines) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    const bool srec = l.size() > 20 && l[0] == 'S' && (l[1] == '2' || l[1] == '3');
    const bool ihex = l.size() > 13 && l[0] == ':' && l.compare(7, 2, "00") == 0;
    if (!srec && !ihex) continue;
    const std::size_t at = l.size() - 3;  // last digit of the last data byte
    l[at] = l[at] == '0' ? '1' : '0';
    break;
  }
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  const fs::path p = dir / ("changed" + extensionOf(m));
  writeBytes(p, text);
  return p;
}

fs::path missing(const TestDir& dir, const Model& m, const fs::path&) {
  return dir / ("missing" + extensionOf(m));
}

fs::path directory(const TestDir& dir, const Model& m, const fs::path&) {
  const fs::path p = dir / ("folder" + extensionOf(m));
  fs::create_directories(p);
  return p;
}

fs::path fifo(const TestDir& dir, const Model& m, const fs::path&) {
  const fs::path p = dir / ("pipe" + extensionOf(m));
  ::mkfifo(p.c_str(), 0600);
  return p;
}

fs::path wrongExtension(const TestDir& dir, const Model&, const fs::path& good) {
  const fs::path p = dir / "fw.txt";
  fs::copy_file(good, p);
  return p;
}

// HALDA-5: a NAND record (behind the picture record) one character too long.
fs::path badNandRecord(const TestDir& dir, const Model& m, const fs::path& good) {
  std::ifstream in(good, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t picture = text.find(":00000055");
  const std::size_t next = text.find("\r\n:", picture);
  const std::size_t end = text.find("\r\n", next + 2);
  text.insert(end, "0");
  const fs::path p = dir / ("nand" + extensionOf(m));
  writeBytes(p, text);
  return p;
}

const std::string kNoData(kNoFirmwareDataText);

std::vector<BadFile> badFiles() {
  return {
      {"RandomBytes", randomBytes, ""},
      {"NulBytes", nulBytes, kNoData},
      {"ChangedDataByte", changedByte, ""},
      {"Missing", missing, "файл не существует"},
      {"Directory", directory, "это папка, а не файл"},
      {"Fifo", fifo, "это не обычный файл (канал)"},
      {"WrongExtension", wrongExtension, "неправильный формат файла", true},
      {"BadNandRecord", badNandRecord, "", true},
  };
}

class BadFileRun : public ::testing::TestWithParam<Model> {
 protected:
  void SetUp() override {
    if (!simulatorBuilt()) GTEST_SKIP() << "zqsim does not serve serial devices in this build";
  }
};

TEST_P(BadFileRun, LeavesTheDeviceAsItWas) {
  const Model& m = GetParam();
  TestDir dir;
  const fs::path good = dir / ("fw" + extensionOf(m));
  fb::buildFirmwareFile(specFor(m), good);
  SimDevice sim(dir, m.key, consoleDefaultApplication(m.index));
  ASSERT_TRUE(sim.ready()) << sim.output();
  dir.mapPort(3, sim.link().string());

  const RunResult first = runBootloader(dir, {"-f", good.string(), "-c", "com3", "-d", m.key});
  ASSERT_EQ(first.exitCode, 0) << first.output;
  const std::vector<std::uint8_t> flash = sim.flash();

  for (const BadFile& bad : badFiles()) {
    if (bad.halda5Only && m.index != 22) continue;
    SCOPED_TRACE(bad.name);
    const fs::path file = bad.write(dir, m, good);
    const std::size_t traceBefore = sim.trace().size();
    const RunResult r = runBootloader(dir, {"-f", file.string(), "-c", "com3", "-d", m.key});
    EXPECT_EQ(r.exitCode, 255) << r.output;
    EXPECT_EQ(r.output.find("Firmware updated"), std::string::npos) << r.output;
    if (!bad.text.empty()) {
      EXPECT_NE(r.output.find(bad.text + "\r\n"), std::string::npos) << r.output;
    }
    EXPECT_EQ(touchingFrames(sim.trace().substr(traceBefore)), std::vector<std::string>{});
    EXPECT_TRUE(sim.flash() == flash) << "the flash changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Models, BadFileRun, ::testing::ValuesIn(kModels),
                         [](const auto& info) {
                           std::string name = info.param.key;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace zq::e2e
