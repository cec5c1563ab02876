// The serial-link panel rules: which of speed, parity, protocol and address the selected
// serial model uses, and the entries forced on the lists that it does not let the user change.
#pragma once

#include "catalogue/catalogue.h"

namespace zq {

struct SerialPanel {
  bool speedEnabled = true, parityEnabled = false, protocolEnabled = false, addressEnabled = true;
  int speed = 0;     // list indices after the rules; -1 = no entry selected
  int parity = -1;
  int protocol = -1;
};

// Applies the rules of serial list index `device` to the current list selections.
SerialPanel applySerialPanelRules(DeviceIndex device, int speed, int parity, int protocol);

}  // namespace zq
