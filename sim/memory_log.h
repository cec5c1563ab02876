// What the simulated devices of this process did to their flash: sectors read back (the verify
// command), sectors programmed and sectors erased. Counted for every link; zqsim prints the
// counts at its end ("memory: ..." on stderr) and the front-ends trace each read-back, so that a
// test can show what was read and that nothing was written.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace sim {

struct MemoryLog {
  std::atomic<std::uint64_t> readBacks{0};
  std::atomic<std::uint64_t> programs{0};
  std::atomic<std::uint64_t> erases{0};
};

MemoryLog& memoryLog();

// "memory: read-back R sectors, programmed P, erased E"
std::string memoryLogText();

// The trace event of one read-back.
std::string readBackEvent(std::uint32_t sector);

}  // namespace sim
