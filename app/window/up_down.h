// The up-down buttons next to the port and address fields: two small arrow buttons that report
// a step of +1 or -1.
#pragma once

#include <QWidget>

#include <functional>

class QToolButton;

namespace zq::window {

class UpDown final : public QWidget {
 public:
  explicit UpDown(QWidget* parent = nullptr);
  // Called with +1 (up) or -1 (down).
  void onStep(std::function<void(int)> handler) { handler_ = std::move(handler); }
  QToolButton* upButton() const { return up_; }
  QToolButton* downButton() const { return down_; }

 private:
  QToolButton* up_;
  QToolButton* down_;
  std::function<void(int)> handler_;
};

}  // namespace zq::window
