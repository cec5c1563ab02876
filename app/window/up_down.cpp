#include "app/window/up_down.h"

#include <QToolButton>
#include <QVBoxLayout>

namespace zq::window {

UpDown::UpDown(QWidget* parent) : QWidget(parent), up_(new QToolButton(this)), down_(new QToolButton(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (QToolButton* b : {up_, down_}) {
    b->setAutoRepeat(true);
    b->setFocusPolicy(Qt::NoFocus);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout->addWidget(b);
  }
  up_->setArrowType(Qt::UpArrow);
  down_->setArrowType(Qt::DownArrow);
  up_->setObjectName(QStringLiteral("up"));
  down_->setObjectName(QStringLiteral("down"));
  QObject::connect(up_, &QToolButton::clicked, this, [this] { if (handler_) handler_(+1); });
  QObject::connect(down_, &QToolButton::clicked, this, [this] { if (handler_) handler_(-1); });
}

}  // namespace zq::window
