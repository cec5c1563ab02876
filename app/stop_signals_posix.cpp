// SIGINT and SIGTERM.
#include <atomic>
#include <csignal>

#include "app/stop_signals.h"

namespace zq {
namespace {

std::atomic<bool> gStopSignal{false};
static_assert(std::atomic<bool>::is_always_lock_free);

struct sigaction gOldInt {};
struct sigaction gOldTerm {};

extern "C" void onStopSignal(int) { gStopSignal.store(true); }

}  // namespace

StopSignals::StopSignals() {
  gStopSignal = false;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &gOldInt);
  sigaction(SIGTERM, &action, &gOldTerm);
}

StopSignals::~StopSignals() {
  sigaction(SIGINT, &gOldInt, nullptr);
  sigaction(SIGTERM, &gOldTerm, nullptr);
}

bool StopSignals::raised() const { return gStopSignal.load(); }

}  // namespace zq
