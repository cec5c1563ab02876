// The USB update procedures as data, and the USB link that runs them. Every USB row selects the
// chosen list entry, takes its per-device lock and opens it; the rows differ in the image size,
// the protected sectors and whether (and where) the metrology readout is served.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/link_session.h"
#include "engine/procedure.h"
#include "link/usb_device.h"

namespace zq {

enum class UsbStepKind : std::uint8_t {
  Connect,        // usbConnect
  WriteSerial,    // usbWriteSerialNumber
  Erase,          // usbErase
  ResetSettings,  // usbResetSettings
  Program,        // usbProgram(a sectors)
  Verify,         // usbVerify(a sectors)
  Run,            // usbRun
  Metrology,      // the metrology readout with the kind's file name
};

// The row for a UsbKind, nullptr for a kind without a USB procedure.
const Procedure* usbProcedureFor(int usbKind);
// Every row, in table order (H1..H11).
std::span<const Procedure* const> usbProcedures();

// The USB link: the selected device, its lock and the USB steps. close() closes the device and
// releases its lock; it may come from any thread.
class UsbLink final : public LinkSession {
 public:
  explicit UsbLink(Tusb& usb) : usb_(usb) {}

  // The console's search found `path` (of that kind and, when given, serial number): the
  // session start takes that entry again by its path, else the first of the kind and serial
  // number, whatever index the list gives it by then.
  void pickAgain(std::string path, int kind, std::int64_t serial);

  // The device's own lock stands in for the machine-wide one; the session flag keeps the list
  // from being rebuilt under the session.
  bool takesGlobalLock() const override { return false; }
  void starting(SessionState& state) override { state.usbSessionActive = true; }
  bool open(const Procedure& row, StepContext& ctx) override;
  void close() override;
  StepResult runStep(StepContext& ctx, const Step& step) override;
  bool readBack(StepContext& ctx, const Step& verify, int sector, std::uint8_t* out) override;

  Tusb& usb() { return usb_; }

 private:
  Tusb& usb_;
  struct Pick {
    std::string path;
    int kind = -1;
    std::int64_t serial = -1;
  };
  std::optional<Pick> pick_;
};

}  // namespace zq
