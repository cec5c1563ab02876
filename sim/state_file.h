// The device state on disk, so that a device keeps its memories between runs of the simulator
// and a test can read its flash after an update. Saving writes a new file and renames it over
// the old one, so a reader never sees half a state.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "sim/device.h"

namespace sim {

class StateFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void saveState(const std::filesystem::path& path, const DeviceState& state);
// Throws StateFileError when the file cannot be read or is not a state file.
DeviceState loadState(const std::filesystem::path& path);

}  // namespace sim
