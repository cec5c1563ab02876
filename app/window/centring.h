// The small windows (settings, About, login) open centred on the main window: on its frame, the
// title bar included, as a technician sees it. Before a window is mapped its own frame is not
// known yet; it is taken to be as thick as its owner's (one window manager draws both).
#pragma once

#include <QEvent>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

namespace zq::window {

// Top-left corner of the frame of a window with client `size`, centred on the owner's frame.
inline QPoint centredFramePosition(const QRect& ownerFrame, const QRect& ownerClient,
                                   const QSize& size) {
  const int frameWidth = size.width() + ownerFrame.width() - ownerClient.width();
  const int frameHeight = size.height() + ownerFrame.height() - ownerClient.height();
  return ownerFrame.topLeft() +
         QPoint((ownerFrame.width() - frameWidth) / 2, (ownerFrame.height() - frameHeight) / 2);
}

// Moves `window` onto its owner's centre each time it is shown (a top-level window's position
// is that of its frame).
class CentreOnOwner final : public QObject {
 public:
  explicit CentreOnOwner(QWidget* window) : QObject(window), window_(window) {
    window->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::Show && !event->spontaneous()) {
      if (const QWidget* owner = window_->parentWidget() ? window_->parentWidget()->window() : nullptr)
        window_->move(centredFramePosition(owner->frameGeometry(), owner->geometry(), window_->size()));
    }
    return false;
  }

 private:
  QWidget* window_;
};

}  // namespace zq::window
