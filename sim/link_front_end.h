// One link of a simulated device, as the serve loop of zqsim drives it: the serial line, the
// Ethernet sockets and so on. The serve loop owns the device, its state file and the stop
// signals; a front-end carries the tool's bytes to the device and its replies back.
#pragma once

#include <functional>
#include <string>

#include "sim/device.h"

namespace sim {

class LinkFrontEnd {
 public:
  using Persist = std::function<void(const DeviceState&)>;

  virtual ~LinkFrontEnd() = default;

  // Opens the link (pseudo-terminal, sockets, ...). Throws std::runtime_error.
  virtual void open() = 0;
  // What the ready line says after "zqsim: ready " (link, model, where the tool finds it).
  // Called once open() has succeeded.
  virtual std::string readyText() const = 0;
  // Serves until stopFd is readable. persist gets the state whenever it should be saved: after
  // a batch of modifying commands, after a run command and at the end.
  virtual void run(int stopFd, const Persist& persist) = 0;
  // Releases what open() made; harmless when not open.
  virtual void close() = 0;
  // A line for stderr at the end of a run (the serial line's wire time); empty for none.
  virtual std::string summary() const { return {}; }
};

}  // namespace sim
