// `zqsim make-firmware` writes files that `zqbootloader identify` recognises for the model.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "catalogue/catalogue.h"
#include "fwbuilder/firmware_builder.h"
#include "tests/sim/harness.h"

extern char** environ;

namespace simtest {
namespace {

int identify(const std::filesystem::path& file, const char* link, const std::string& key,
             std::string& out) {
  TempDir dir;
  const auto outFile = dir / "out";
  std::vector<std::string> args{ZQBOOTLOADER_EXE, "identify", "-f", file.string(), "-c", link, "-d", key};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, ZQBOOTLOADER_EXE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const Bytes b = readFile(outFile);
  out.assign(b.begin(), b.end());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Model {
  const char* link;
  std::string key;
  std::string extension;
};

std::vector<Model> models() {
  std::vector<Model> v;
  // The keys of the serial and Ethernet lists and the USB keys.
  const char* serial[] = {"kardo1-12", "kardo1-16-3", "kardo1-16-6", "kardo1-18", "kardo1-24",
                          "kardo1-24m", "kardo1-22", "kardo1-3", "kardo1-1w", "kardo2", "pindo",
                          "lomar", "lomar3m", "lomar2mv2", "qor", "tibor", "tibor2", "tibor3Q24",
                          "tibor3w228", "tibor3-1", "halda", "halda120", "halda5", "orvel-et",
                          "orvel-2et", "orvel-cpu", "orvel2m", "orvel2m2eth", "orvelkp", "darv120",
                          "felk120", "felk120eth"};
  const char* ethernet[] = {"kardo1-12", "kardo1-16-3", "kardo1-16-6", "kardo1-18", "kardo1-24",
                            "kardo1-24m", "kardo1-22", "kardo3", "pindo", "lomar3m", "lomar2mv2",
                            "orvel2m", "orvel2m2eth", "ulna30d", "ulna30a", "ulna31a", "ravia"};
  const char* usb[] = {"orvel2m", "orvelkp", "orvel2m2eth", "felk120eth", "lomar3m", "kardo1-1w",
                       "kardo1-3", "kardo1-24m", "kardo1-22", "kardo1-16-3", "kardo1-16-6", "ravia"};
  auto add = [&v](const char* link, zq::ConnectionType type, const char* key) {
    int device = -1;
    switch (type) {
      case zq::ConnectionType::Serial: device = zq::keyToSerialIndex(key); break;
      case zq::ConnectionType::Ethernet: device = zq::keyToEthernetIndex(key); break;
      case zq::ConnectionType::Usb: device = zq::keyToUsbKind(key); break;
    }
    v.push_back({link, key, std::string(zq::fwbuilder::modelLayout(type, device).extension)});
  };
  for (auto k : serial) add("com", zq::ConnectionType::Serial, k);
  for (auto k : ethernet) add("eth", zq::ConnectionType::Ethernet, k);
  for (auto k : usb) add("usb", zq::ConnectionType::Usb, k);
  return v;
}

TEST(MakeFirmware, FilesAreIdentifiedAsTheirModel) {
  TempDir dir;
  int n = 0;
  for (const Model& m : models()) {
    const auto file = dir / ("fw" + std::to_string(n++) + m.extension);
    const auto made = runZqsim({"make-firmware", "--model", m.key, "--link", m.link, "--version",
                                "1.2.3", "-o", file.string()});
    ASSERT_EQ(made.status, 0) << m.link << " " << m.key << ": " << made.err;
    std::string out;
    EXPECT_EQ(identify(file, m.link, m.key, out), 0) << m.link << " " << m.key << ": " << out;
  }
}

TEST(MakeFirmware, SizeAndSectorsShapeTheData) {
  TempDir dir;
  const auto sized = dir / "sized.mhx";
  auto r = runZqsim({"make-firmware", "--model", "kardo1-12", "--link", "com", "--version", "2.0",
                     "--size", "64", "-o", sized.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto picked = dir / "picked.mhx";
  r = runZqsim({"make-firmware", "--model", "kardo1-12", "--link", "com", "--version", "2.0",
                "--sectors", "8-9", "--sectors", "200", "-o", picked.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GT(readFile(sized).size(), 4 * readFile(picked).size());
  std::string out;
  EXPECT_EQ(identify(picked, "com", "kardo1-12", out), 0) << out;

  r = runZqsim({"make-firmware", "--model", "kardo1-12", "--link", "com", "-o", picked.string()});
  EXPECT_EQ(r.status, 2) << "no version";
  r = runZqsim({"make-firmware", "--model", "nonesuch", "--link", "com", "--version", "1", "-o",
                picked.string()});
  EXPECT_EQ(r.status, 2);
  r = runZqsim({"make-firmware", "--model", "kardo1-12", "--link", "com", "--version", "1",
                "--sectors", "3000", "-o", picked.string()});
  EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace simtest
