// The requests to stop that reach a console run from outside (Ctrl+C, the console closing,
// a termination signal); the run treats them as the "Cancel" button. One per process at a
// time; one implementation per platform.
#pragma once

namespace zq {

class StopSignals {
 public:
  StopSignals();   // starts listening; earlier requests are forgotten
  ~StopSignals();  // restores what was there before
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  bool raised() const;
};

}  // namespace zq
