// The zqsim program: `zqsim serial ...` serves one simulated serial device, `zqsim dump ...`
// writes out a saved device state, `zqsim make-firmware ...` writes a firmware file.
#pragma once

namespace sim {

int zqsimMain(int argc, char** argv);

}  // namespace sim
