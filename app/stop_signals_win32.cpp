// Ctrl+C, Ctrl+Break and the console closing, through the console control handler (which the
// system calls on a thread of its own).
#include <windows.h>

#include <atomic>

#include "app/stop_signals.h"

namespace zq {
namespace {

std::atomic<bool> gStopSignal{false};

BOOL WINAPI onControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      gStopSignal.store(true);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

StopSignals::StopSignals() {
  gStopSignal = false;
  ::SetConsoleCtrlHandler(onControl, TRUE);
}

StopSignals::~StopSignals() { ::SetConsoleCtrlHandler(onControl, FALSE); }

bool StopSignals::raised() const { return gStopSignal.load(); }

}  // namespace zq
