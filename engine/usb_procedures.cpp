#include "engine/usb_procedures.h"

#include <array>

#include "protocol/usb_steps.h"
#include "service/metrology.h"

namespace zq {
namespace {

constexpr Step step(std::uint16_t bit, UsbStepKind kind, int a = 0) {
  return {bit, static_cast<std::uint8_t>(kind), a};
}
constexpr Step C() { return step(mask::kConnect, UsbStepKind::Connect); }
constexpr Step SN() { return step(mask::kWriteSerial, UsbStepKind::WriteSerial); }
constexpr Step E() { return step(mask::kErase, UsbStepKind::Erase); }
constexpr Step CFG() { return step(mask::kResetCfg, UsbStepKind::ResetSettings); }
constexpr Step P(int sectors) { return step(mask::kProgram, UsbStepKind::Program, sectors); }
constexpr Step V(int sectors) { return step(mask::kVerify, UsbStepKind::Verify, sectors); }
constexpr Step R() { return step(mask::kRun, UsbStepKind::Run); }
constexpr Step M() { return step(mask::kMetrology, UsbStepKind::Metrology); }

constexpr SectorRange k0to63[] = {{0, 63}};
constexpr SectorRange k0to63and1024[] = {{0, 63}, {1024, 1087}};

constexpr ImageSource srecord(int kib) { return {ReaderKind::Srecord, kib}; }

// H6 and the rows "as H6"
constexpr Step kPlain[] = {C(), SN(), E(), CFG(), P(512), V(512), R()};
// H1, H11: the readout is served after the run
constexpr Step kReadoutLast[] = {C(), SN(), E(), CFG(), P(512), V(512), R(), M()};
// H2: the 2-MiB board
constexpr Step kLarge[] = {C(), SN(), E(), CFG(), P(2048), V(2048), R(), M()};
// H7: the readout before the run
constexpr Step kReadoutBeforeRun[] = {C(), SN(), E(), CFG(), P(512), V(512), M(), R()};

constexpr Procedure usbRow(std::string_view id, std::span<const Step> steps, int kib = 512,
                           std::span<const SectorRange> protect = k0to63) {
  return {.id = id, .link = LinkKind::Usb, .image = srecord(kib), .protectedSectors = protect, .steps = steps};
}

constexpr Procedure kH1 = usbRow("H1", kReadoutLast);
constexpr Procedure kH2 = usbRow("H2", kLarge, 2048, k0to63and1024);
constexpr Procedure kH3 = usbRow("H3", kPlain);
constexpr Procedure kH4 = usbRow("H4", kPlain);
constexpr Procedure kH5 = usbRow("H5", kPlain);
constexpr Procedure kH6 = usbRow("H6", kPlain);
constexpr Procedure kH7 = usbRow("H7", kReadoutBeforeRun);
constexpr Procedure kH8 = usbRow("H8", kPlain);
constexpr Procedure kH9 = usbRow("H9", kPlain);
constexpr Procedure kH10 = usbRow("H10", kPlain);
constexpr Procedure kH11 = usbRow("H11", kReadoutLast);

constexpr std::array<const Procedure*, 11> kRows = {&kH1, &kH2, &kH3, &kH4,  &kH5, &kH6,
                                                     &kH7, &kH8, &kH9, &kH10, &kH11};

// By UsbKind; kind 3 (ORVEL-2 (V1)) has none.
constexpr std::array<const Procedure*, kUsbKindCount> kByKind = {
    &kH1, &kH1, &kH2, nullptr, &kH3, &kH4, &kH5, &kH6, &kH7, &kH8, &kH9, &kH10, &kH10, &kH11};

class UsbMetrologyLink final : public MetrologyLink {
 public:
  explicit UsbMetrologyLink(Tusb& usb) : usb_(usb) {}
  bool fetchBlock(StepContext& base, int block, std::uint8_t* out) override {
    UsbContext ctx{base, usb_};
    return usbReadMetrologyBlock(ctx, block, out);
  }

 private:
  Tusb& usb_;
};

}  // namespace

const Procedure* usbProcedureFor(int usbKind) {
  if (usbKind < 0 || usbKind >= kUsbKindCount) return nullptr;
  return kByKind[static_cast<std::size_t>(usbKind)];
}

std::span<const Procedure* const> usbProcedures() { return kRows; }

void UsbLink::pickAgain(std::string path, int kind, std::int64_t serial) {
  pick_ = Pick{std::move(path), kind, serial};
}

bool UsbLink::open(const Procedure&, StepContext& ctx) {
  int index = ctx.device();
  if (pick_) {
    const auto entries = usb_.devices();
    index = -1;
    for (std::size_t i = 0; i < entries.size() && index < 0; ++i)
      if (!entries[i].busy && entries[i].path == pick_->path) index = static_cast<int>(i);
    for (std::size_t i = 0; i < entries.size() && index < 0; ++i)
      if (!entries[i].busy && entries[i].kind == pick_->kind &&
          (pick_->serial < 0 || entries[i].serial == static_cast<std::uint64_t>(pick_->serial)))
        index = static_cast<int>(i);
  }
  if (!usb_.selectDevice(index)) {
    ctx.state.setLastError(usb_.lastError());
    return false;
  }
  if (usb_.lockDevice()) {
    ctx.state.setLastError(usb_.lastError());
    return false;
  }
  if (!usb_.openDevice()) {
    ctx.state.setLastError(usb_.lastError());
    usb_.unlockDevice();
    return false;
  }
  return true;
}

void UsbLink::close() {
  usb_.closeDevice();
  usb_.unlockDevice();
}

namespace {

bool usbStep(UsbContext& ctx, const Step& step) {
  switch (static_cast<UsbStepKind>(step.kind)) {
    case UsbStepKind::Connect: return usbConnect(ctx);
    case UsbStepKind::WriteSerial: return usbWriteSerialNumber(ctx);
    case UsbStepKind::Erase: return usbErase(ctx);
    case UsbStepKind::ResetSettings: return usbResetSettings(ctx);
    case UsbStepKind::Program: return usbProgram(ctx, step.a);
    case UsbStepKind::Verify: return usbVerify(ctx, step.a);
    case UsbStepKind::Run: return usbRun(ctx);
    case UsbStepKind::Metrology: {
      UsbMetrologyLink link(ctx.usb);
      return metrologyReadout(ctx, &link, metrologyFileName(ConnectionType::Usb, selectedModel(ctx)));
    }
  }
  return false;
}

}  // namespace

StepResult UsbLink::runStep(StepContext& base, const Step& step) {
  UsbContext ctx{base, usb_};
  return stepResult(base, usbStep(ctx, step));
}

}  // namespace zq
