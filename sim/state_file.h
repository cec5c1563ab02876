// The device state on disk, so that a device keeps its memories between runs of the simulator
// and a test can read its flash after an update. Saving writes a new file and renames it over
// the old one, so a reader never sees half a state.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "sim/device.h"

namespace sim {

class StateFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void saveState(const std::filesystem::path& path, const DeviceState& state);
// Throws StateFileError when the file cannot be read or is not a state file.
DeviceState loadState(const std::filesystem::path& path);

// Saves states on a thread of its own, so that a simulated link never waits for the disk: on a
// loaded machine writing and renaming a state file can take half a second, far longer than a
// device may keep a report waiting. save() takes a copy and returns at once; of the states
// handed over for one path only the latest is written, and the states of one path reach the
// disk in the order they were handed over. flush() returns once everything handed over has
// been written; the destructor writes what is left. The writer's thread takes no signals.
class StateWriter {
 public:
  // Told the reason when a save fails.
  using ErrorSink = std::function<void(const std::string&)>;

  explicit StateWriter(ErrorSink onError);
  ~StateWriter();
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  void save(const std::filesystem::path& path, const DeviceState& state);
  void flush();

 private:
  void loop();

  const ErrorSink onError_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::filesystem::path, DeviceState> waiting_;
  bool writing_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace sim
