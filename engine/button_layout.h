// The layout of the main buttons for a posted UiState: captions and enabled states. A pure
// function; the window renders the result on its timer tick when the posted state changed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/controls.h"

namespace zq {

enum class Enable : std::uint8_t { Unchanged, On, Off };

struct ButtonLayout {
  // Auto button, Connect button, Erase, Program, Verify.
  std::array<std::string_view, 5> captions{};
  std::array<Enable, kControlCount> enable{};
  std::string_view connectHint;      // empty: unchanged
  bool applySerialPanelRules = false;  // re-apply the selected device's serial panel rules

  Enable of(Control c) const { return enable[controlSlot(c)]; }
};

struct LayoutInputs {
  bool serialButtonAllowed = false;
  bool serialEditAllowed = false;
  bool usbSelectedAndEmpty = false;  // USB link selected with no device listed
};

// The layout for a UiState code; codes without a layout (8 and unknown ones) give nothing.
std::optional<ButtonLayout> buttonLayout(std::uint16_t uiState, const LayoutInputs& inputs);

}  // namespace zq
