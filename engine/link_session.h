// What the procedure runner needs of a link: open it for a procedure, close it from any thread,
// run one step, and the hooks around the mask loop. Serial, UDP, TCP and USB each implement it
// once; the runner, the step contract and the session are shared.
//
// Lifetime: a link object lives as long as the program's set of links (engine/link_set.h) and
// outlives every session. What it opens for a procedure (the Ethernet sockets, which write into
// the session's frame buffers) is made by open() and destroyed by release(), both on the worker,
// so that nothing that refers to a session survives the procedure that used it.
#pragma once

#include <string>

#include "engine/procedure.h"
#include "protocol/step_contract.h"

namespace zq {

class LinkSession {
 public:
  virtual ~LinkSession() = default;

  // Front-end thread, at session start: whether the session takes the machine-wide lock that
  // keeps other programs off USB (a USB session takes its device's own lock instead).
  virtual bool takesGlobalLock() const { return true; }
  // Front-end thread, at session start, before the worker starts: the link's own bookkeeping in
  // the shared state (the UDP keep-alive clock, the USB session flag).
  virtual void starting(SessionState&) {}

  // Worker thread, at the start of a procedure: opens the transport for the row. False with
  // the reason in lastError (the runner reports it and finishes the session).
  virtual bool open(const Procedure& row, StepContext& ctx) = 0;
  // Any thread, any number of times, also while the worker is blocked in a read or wait on the
  // transport, and also after the procedure (or the whole session) has ended: closes the
  // transport, and that read or wait ends promptly. With nothing open it does nothing.
  virtual void close() = 0;
  // Worker thread, last thing of every procedure, after close(): destroys what open() made. A
  // link that wraps another passes this on, as every other hook.
  virtual void release() {}
  // Worker thread: runs one step of the row, with `ctx` passed on to the step (its ending slot
  // with it), and says how it ended (stepResult). The runner reports that and finishes the
  // session where it says so; the link reports nothing of it.
  virtual StepResult runStep(StepContext& ctx, const Step& step) = 0;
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
  // Worker thread: reads one 1-KiB sector of the device's flash back into out[0, 1024) with the
  // request of the row's verify step `verify`. False when it failed (reported, the session
  // ended) or the link has no such request.
  virtual bool readBack(StepContext&, const Step& /*verify*/, int /*sector*/, std::uint8_t* /*out*/) {
    return false;
  }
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
