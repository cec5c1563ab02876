#include "sim/memory_log.h"

namespace sim {

MemoryLog& memoryLog() {
  static MemoryLog log;
  return log;
}

std::string memoryLogText() {
  const MemoryLog& log = memoryLog();
  return "memory: read-back " + std::to_string(log.readBacks.load()) + " sectors, programmed " +
         std::to_string(log.programs.load()) + ", erased " + std::to_string(log.erases.load());
}

std::string readBackEvent(std::uint32_t sector) { return "read-back sector " + std::to_string(sector); }

}  // namespace sim
