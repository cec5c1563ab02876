// What the procedure runner needs of a link: open it for a procedure, close it from any thread,
// run one step, and the hooks around the mask loop. Serial, UDP, TCP and USB each implement it
// once; the runner, the step contract and the session are shared.
#pragma once

#include <string>

#include "engine/procedure.h"
#include "protocol/step_context.h"

namespace zq {

class LinkSession {
 public:
  virtual ~LinkSession() = default;

  // Worker thread, at the start of a procedure: opens the transport for the row. False with
  // the reason in lastError (the runner reports it and finishes the session).
  virtual bool open(const Procedure& row, StepContext& ctx) = 0;
  // Any thread, any number of times, also while the worker is blocked in a read or wait on the
  // transport: closes it, and that read or wait ends promptly.
  virtual void close() = 0;
  // Worker thread: runs one step of the row. False when it failed or was stopped.
  virtual bool runStep(StepContext& ctx, const Step& step) = 0;
  // Worker thread, about every 10 ms while no request is pending (the UDP keep-alive
  // supervision).
  virtual void idle(StepContext&) {}
  // Worker thread, after each pass of the steps.
  virtual void afterPass(StepContext&) {}
  // Worker thread, before an automatic pass: true when the loaded image holds data in the
  // sectors the row's steps would program. The default asks for any used sector of the image.
  virtual bool holdsFirmware(const Procedure& row, const StepContext& ctx) const;
  // Worker thread, before an automatic pass, once the image is loaded and holds data: the
  // link's own checks of the parts of the file that the image does not hold. The refusal text,
  // or empty.
  virtual std::string fileRefusal(const Procedure&, const StepContext&) const { return {}; }
};

// The links a session can drive; an entry left empty is not built into this program.
struct Links {
  LinkSession* serial = nullptr;
  LinkSession* udp = nullptr;
  LinkSession* tcp = nullptr;
  LinkSession* usb = nullptr;

  LinkSession* of(LinkKind kind) const {
    switch (kind) {
      case LinkKind::Serial: return serial;
      case LinkKind::Udp: return udp;
      case LinkKind::Tcp: return tcp;
      case LinkKind::Usb: return usb;
    }
    return nullptr;
  }
};

}  // namespace zq
