// The serve loop of zqsim, shared by every link: the options every simulated device takes, the
// device state loaded from or made for its state file, and the loop that opens a link
// front-end, prints the ready line, serves until SIGINT or SIGTERM and saves the state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/device.h"
#include "sim/faults.h"
#include "sim/link_front_end.h"

namespace sim {

// A command line that zqsim cannot use; what() says why.
struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A decimal or 0x-hexadecimal number; throws Usage naming `what`.
std::uint64_t parseNumber(std::string_view text, std::string_view what);

// The words after the command.
class Args {
 public:
  Args(int argc, char** argv, int from);
  bool done() const { return at_ >= items_.size(); }
  std::string next() { return items_[at_++]; }
  // The value of `option`; throws Usage when there is none.
  std::string value(const std::string& option);

 private:
  std::vector<std::string> items_;
  std::size_t at_ = 0;
};

// What every simulated device takes, whatever its link.
struct ServeOptions {
  std::optional<std::string> key;    // --model
  std::optional<std::string> index;  // --index
  std::uint32_t serial = kNoSerial;  // --serial: of a fresh device
  std::string statePath;             // --state
  std::string tracePath;             // --trace
  bool pace = false;                 // --pace
  std::uint32_t seed = 1;            // --seed
  FaultPlan faults;                  // --fault, repeatable
};

// Takes `option` (with its value from args) when it is one of ServeOptions; false when it is
// not. Throws Usage on a bad value.
bool takeServeOption(const std::string& option, Args& args, ServeOptions& out);

// The device state: loaded from the state file when it exists (it must belong to the model),
// else a fresh device with the given serial number. Throws std::runtime_error.
DeviceState loadDeviceState(const DeviceModel& model, const ServeOptions& options);
// The same for any device: the state file must carry stateModel (of the named list) and a flash
// of flashBytes; fresh() makes the state of a new device.
DeviceState loadDeviceState(const ServeOptions& options, std::string_view list, int stateModel,
                            std::size_t flashBytes, const std::function<DeviceState()>& fresh);

// Opens the front-end, prints "zqsim: ready " + readyText(), serves until SIGINT or SIGTERM,
// saves the state to the state file (if any) and closes. The exit code: 0, or 1 when the state
// could not be saved.
int serve(LinkFrontEnd& front, const Device& device, const ServeOptions& options);
// The same with the state taken from `state` at the end.
int serve(LinkFrontEnd& front, const std::function<const DeviceState&()>& state,
          const ServeOptions& options);

}  // namespace sim
