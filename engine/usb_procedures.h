// The USB update procedures as data, and the USB link that runs them. Every USB row selects the
// chosen list entry, takes its per-device lock and opens it; the rows differ in the image size,
// the protected sectors and whether (and where) the metrology readout is served.
#pragma once

#include <cstdint>
#include <span>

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

  bool open(const Procedure& row, StepContext& ctx) override;
  void close() override;
  bool runStep(StepContext& ctx, const Step& step) override;

  Tusb& usb() { return usb_; }

 private:
  Tusb& usb_;
};

}  // namespace zq
