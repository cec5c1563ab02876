// Loading a 2-MiB image from an S3 file (16 data bytes per record) with the general reader,
// status updates included, side by side with `objcopy -I srec -O binary` on the same file.
// The reader should need at most half of objcopy's time; the run prints both and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "image/readers.h"
#include "protocol/session.h"
#include "tests/support/temp_dir.h"

namespace {

zq::testsupport::TempDir& dir() {
  static zq::testsupport::TempDir d;
  return d;
}

// 131072 S3 records of 16 bytes covering 0 .. 2 MiB, CR LF line ends, after an S0 header.
const std::filesystem::path& s3File() {
  static const std::filesystem::path path = [] {
    static const char* digits = "0123456789ABCDEF";
    std::string text = "S00600004844521B\r\n";
    text.reserve(131072 * 48 + 64);
    auto put = [&](unsigned b) {
      text.push_back(digits[(b >> 4) & 15]);
      text.push_back(digits[b & 15]);
    };
    for (std::uint32_t address = 0; address < 2048u * 1024; address += 16) {
      text += "S315";
      unsigned sum = 0x15;
      for (int shift = 24; shift >= 0; shift -= 8) {
        put(address >> shift);
        sum += (address >> shift) & 0xFF;
      }
      for (std::uint32_t i = 0; i < 16; ++i) {
        const unsigned b = (address * 31 + i * 7 + (address >> 11)) & 0xFF;
        put(b);
        sum += b;
      }
      put(~sum & 0xFF);
      text += "\r\n";
    }
    text += "S70500000000FA\r\n";
    return dir().write("image 2MiB.mhx", text);
  }();
  return path;
}

void BM_readGeneral(benchmark::State& state) {
  const auto& path = s3File();
  zq::SectorMap map;
  zq::SessionState session;  // the report the update procedures read into
  const zq::ReaderTarget target{zq::ConnectionType::Serial, 1, -1};
  for (auto _ : state) {
    auto image = zq::readGeneral(path, 2048, target, map, session);
    if (!image) state.SkipWithError(session.lastError().c_str());
    benchmark::DoNotOptimize(image->data());
  }
}
BENCHMARK(BM_readGeneral)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_objcopy(benchmark::State& state) {
  const auto& path = s3File();
  const std::string out = (dir().path() / "image.bin").string();
  const std::string cmd = "objcopy -I srec -O binary '" + path.string() + "' '" + out + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("objcopy failed");
  }
  if (std::filesystem::file_size(out) != 2048u * 1024) state.SkipWithError("objcopy output size");
}
BENCHMARK(BM_objcopy)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps the time per iteration of every run to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.iterations > 0 && r.run_type == Run::RT_Iteration)
        perIteration[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> perIteration;  // in the run's time unit (ms here)
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ours = reporter.perIteration.find("BM_readGeneral/min_time:1.000");
  const auto theirs = reporter.perIteration.find("BM_objcopy/min_time:1.000");
  if (ours != reporter.perIteration.end() && theirs != reporter.perIteration.end()) {
    const double ratio = ours->second / theirs->second;
    std::printf("readGeneral %.2f ms, objcopy %.2f ms, ratio %.3f (target <= 0.5): %s\n",
                ours->second, theirs->second, ratio, ratio <= 0.5 ? "ok" : "TOO SLOW");
  }
  benchmark::Shutdown();
  return 0;
}
