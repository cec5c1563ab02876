#include "engine/button_layout.h"

#include "protocol/session.h"

namespace zq {
namespace {

constexpr Enable on = Enable::On;
constexpr Enable off = Enable::Off;
constexpr Enable keep = Enable::Unchanged;

constexpr Enable allowed(bool flag) { return flag ? on : off; }

void set(ButtonLayout& l, Control c, Enable e) { l.enable[controlSlot(c)] = e; }

// One column of the layout table; the fields follow the rows of the table.
struct Column {
  std::array<std::string_view, 5> captions;
  Enable autoButton, connect, eraseAndCfg, program, verify, fileControls;
  bool serialFromFlags;  // "задать" and the field follow the allowed flags
  Enable serialControls;  // used when not serialFromFlags
  Enable ethernetControls, usbRefresh;
};

constexpr std::string_view kAuto = "Auto", kConnect = "Connect", kErase = "Erase",
                           kProgram = "Program", kVerify = "Verify", kCancel = "Cancel",
                           kReset = "Reset";

constexpr Column kColumns[] = {
    // 0 idle
    {{kAuto, kConnect, kErase, kProgram, kVerify}, on, on, off, off, off, on, false, keep, on, on},
    // 1 connecting
    {{kAuto, kCancel, kErase, kProgram, kVerify}, off, on, off, off, off, keep, false, off, off, off},
    // 2 ready
    {{kAuto, kReset, kErase, kProgram, kVerify}, off, on, on, on, on, on, true, keep, off, off},
    // 3 automatic update
    {{kCancel, kReset, kErase, kProgram, kVerify}, on, off, off, off, off, off, false, off, off, off},
    // 4 erasing
    {{kAuto, kReset, kErase, kProgram, kVerify}, off, off, off, off, off, keep, false, off, off, off},
    // 5 programming
    {{kAuto, kReset, kErase, kCancel, kVerify}, off, off, off, on, off, off, false, off, off, off},
    // 6 verifying
    {{kAuto, kReset, kErase, kProgram, kCancel}, off, off, off, off, on, off, false, off, off, off},
};

}  // namespace

std::optional<ButtonLayout> buttonLayout(std::uint16_t uiState, const LayoutInputs& in) {
  if (uiState > ui::kVerifying) return std::nullopt;
  const Column& c = kColumns[uiState];
  ButtonLayout l;
  l.captions = c.captions;
  l.enable.fill(keep);
  set(l, Control::Auto, c.autoButton);
  set(l, Control::Connect, c.connect);
  set(l, Control::Erase, c.eraseAndCfg);
  set(l, Control::ResetCfg, c.eraseAndCfg);
  set(l, Control::Program, c.program);
  set(l, Control::Verify, c.verify);
  set(l, Control::OpenFile, c.fileControls);
  set(l, Control::FileList, c.fileControls);
  set(l, Control::SetSerial, c.serialFromFlags ? allowed(in.serialButtonAllowed) : c.serialControls);
  set(l, Control::SerialField, c.serialFromFlags ? allowed(in.serialEditAllowed) : c.serialControls);
  set(l, Control::IpField, c.ethernetControls);
  set(l, Control::ConnectBySerialBox, c.ethernetControls);
  // The S/N field of the Ethernet panel is left alone by the idle layout.
  set(l, Control::ConnectSerialField, uiState == ui::kIdle ? keep : c.ethernetControls);
  set(l, Control::UsbRefresh, c.usbRefresh);
  if (uiState == ui::kIdle) {
    const Enable idle = in.usbSelectedAndEmpty ? off : on;
    set(l, Control::Auto, idle);
    set(l, Control::Connect, idle);
    set(l, Control::DeviceList, idle);
    set(l, Control::ConnectionSettings, on);
    l.connectHint = "Соединиться с устройством для обновления микрокода в ручном режиме";
    l.applySerialPanelRules = true;
  } else if (uiState == ui::kReady) {
    l.connectHint = "Перезагрузить устройство";
  }
  return l;
}

}  // namespace zq
