// The balloon tip: a topmost tooltip window of the balloon style without prefix processing,
// one tool (id 0) of the owner with the flags subclass, track, transparent and parse links,
// moved to the position, titled with the information icon, and shown by tracking.
#include <windows.h>
#include <commctrl.h>

#include "app/window/system_notice.h"
#include "link/utf16_win32.h"

namespace zq::window {
namespace {

class BalloonNotice final : public SystemNotice {
 public:
  ~BalloonNotice() override { hide(); }

  bool show(std::uintptr_t owner, int x, int y, const std::string& title,
            const std::string& text) override {
    hide();
    const HWND window = reinterpret_cast<HWND>(owner);
    if (window == nullptr || !IsWindow(window)) return false;
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    tip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                           WS_POPUP | TTS_NOPREFIX | TTS_BALLOON, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, window, nullptr, GetModuleHandleW(nullptr),
                           nullptr);
    if (tip_ == nullptr) return false;
    text_ = win32::widen(text);
    title_ = win32::widen(title);
    tool_ = TOOLINFOW{};
    // The record as the common controls of every Windows version take it (without the fields
    // that only version 6 knows).
    tool_.cbSize = TTTOOLINFOW_V2_SIZE;
    tool_.uFlags = TTF_SUBCLASS | TTF_TRACK | TTF_TRANSPARENT | TTF_PARSELINKS;
    tool_.hwnd = window;
    tool_.uId = 0;
    tool_.lpszText = text_.data();
    if (!SendMessageW(tip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool_))) {
      DestroyWindow(tip_);
      tip_ = nullptr;
      return false;
    }
    SendMessageW(tip_, TTM_TRACKPOSITION, 0, MAKELPARAM(x, y));
    SendMessageW(tip_, TTM_SETTITLEW, TTI_INFO, reinterpret_cast<LPARAM>(title_.c_str()));
    SendMessageW(tip_, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&tool_));
    return true;
  }

  void hide() override {
    if (tip_ == nullptr) return;
    SendMessageW(tip_, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&tool_));
    SendMessageW(tip_, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool_));
    DestroyWindow(tip_);
    tip_ = nullptr;
  }

 private:
  HWND tip_ = nullptr;
  TOOLINFOW tool_{};
  std::wstring text_, title_;
};

}  // namespace

std::unique_ptr<SystemNotice> makeSystemNotice() { return std::make_unique<BalloonNotice>(); }

}  // namespace zq::window
