// What an automatic pass of a procedure row would do with a loaded image, worked out without
// touching a device: the steps in order with the sectors each one erases, writes or compares,
// the sectors a read-back can reach, and an estimate of the time on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/procedure.h"
#include "image/firmware_image.h"

namespace zq {

// The name of a step in the machine-readable report ("connect", "erase", "program" ...).
std::string_view stepName(const Step& step);

struct PlannedStep {
  std::string_view name;
  std::uint16_t bit = 0;
  // Sectors the step erases, writes or compares; -1 where the device decides (whole-flash erases)
  // or the model's own step walks its own sector count.
  std::int64_t sectors = 0;
};

struct PassPlan {
  std::vector<PlannedStep> steps;  // the steps of an automatic pass, in order
  std::int64_t eraseSectors = 0;   // -1: the device decides
  std::int64_t programSectors = 0;
  std::int64_t verifySectors = 0;
  std::uint64_t wireBytes = 0;     // serial: bytes each way together
  double wireSeconds = 0;          // estimate
  std::uint64_t exchanges = 0;     // request and reply pairs
  std::uint64_t reports = 0;       // USB: 64-byte reports each way together
};

// `map` is the sector map of the loaded image.
PassPlan planPass(const Procedure& row, const SectorMap& map);

// The sectors of one automatic-pass step (as PlannedStep::sectors).
std::int64_t stepSectors(const Procedure& row, const Step& step, const SectorMap& map);

// The sectors first..end-1 that the row's verify request can read back (protected sectors are
// the caller's to leave out). The serial block variants read back with the plain sector offset;
// nothing for the models whose memory or file the read-back cannot give back whole (three-byte
// words, the QOR date stamp, HALDA-5's NAND part).
struct ReadBackSpan {
  int first = 0;
  int end = 0;
  const Step* verify = nullptr;
};
std::optional<ReadBackSpan> readBackSpan(const Procedure& row, DeviceIndex device);
bool isProtected(const Procedure& row, int sector);

}  // namespace zq
