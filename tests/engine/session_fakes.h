// Fakes for the session engine: a front-end that records what the engine asks of it, a serial
// backend that opens as told, and a link whose steps are scripted in place of the device steps.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/front_end.h"
#include "engine/serial_procedures.h"
#include "engine/session.h"
#include "link/com_port.h"
#include "tests/support/scripted_front_end.h"

namespace zq::testing_fakes {

// Records what the engine shows; a line per error in console mode, a box otherwise.
class RecordingFrontEnd : public zq::testing::ScriptedFrontEnd {
 public:
  explicit RecordingFrontEnd(bool console) : ScriptedFrontEnd({}, console) {}
};

class FakeBackend : public SerialBackend {
 public:
  explicit FakeBackend(std::atomic<int>& openCode, std::atomic<int>& opens, std::atomic<int>& closes)
      : openCode_(openCode), opens_(opens), closes_(closes) {}
  int open(const std::string&, std::uint32_t, int, std::uint32_t) override {
    ++opens_;
    const int code = openCode_.load();
    open_ = code == 0;
    return code;
  }
  void close() override {
    if (open_.exchange(false)) ++closes_;
  }
  bool isOpen() const override { return open_.load(); }
  void write(const std::uint8_t*, std::size_t) override {}
  int read(std::uint8_t*, std::size_t) override { return 0; }
  void clearErrors() override {}

 private:
  std::atomic<int>& openCode_;
  std::atomic<int>& opens_;
  std::atomic<int>& closes_;
  std::atomic<bool> open_{false};
};

// One call of a scripted step.
struct StepCall {
  SerialStepKind kind;
  std::uint16_t mask;
};

// What the scripted steps do.
struct StepScript {
  std::mutex m;
  std::vector<StepCall> calls;
  // Per kind: the behaviour; default = the contract's normal end.
  std::map<SerialStepKind, std::function<bool(StepContext&, const Step&)>> behaviour;
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};

  std::vector<StepCall> taken() {
    std::lock_guard l(m);
    return calls;
  }
  std::vector<SerialStepKind> kinds() {
    std::vector<SerialStepKind> out;
    for (const StepCall& c : taken()) out.push_back(c.kind);
    return out;
  }
};

// A serial link whose port opens through the fake backend and whose steps are the script's.
class ScriptedLink final : public LinkSession {
 public:
  ScriptedLink(ComPort& port, StepScript& script) : port_(port), script_(script) {}
  bool open(const Procedure& row, StepContext& ctx) override {
    port_.portNumber = ctx.link.portNumber;
    return port_.open(row.line.baud, row.line.readTimeoutMs, ctx.state) == 0;
  }
  void close() override { port_.close(); }
  StepResult runStep(StepContext& ctx, const Step& step) override;

 private:
  ComPort& port_;
  StepScript& script_;
};

// Contract pieces the fakes use.
bool fakeConnect(StepContext& ctx);          // answers at once
bool waitUntilStopped(StepContext& ctx);     // a step that runs until the mask is 0 or 16
void endManualStep(StepContext& ctx, std::uint16_t bit);

}  // namespace zq::testing_fakes
