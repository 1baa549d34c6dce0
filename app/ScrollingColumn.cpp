#include "app/ScrollingColumn.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLayout>
#include <QScrollBar>

#include <algorithm>

ScrollingColumn::ScrollingColumn(QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setWidget(new QWidget);
  widget()->installEventFilter(this);
}

QSize ScrollingColumn::sizeHint() const {
  const int bar = verticalScrollBar()->sizeHint().width();
  const QSize content = widget()->sizeHint().expandedTo(widget()->minimumSizeHint());
  return {content.width() + bar + 2 * frameWidth(), content.height() + 2 * frameWidth()};
}

QSize ScrollingColumn::minimumSizeHint() const {
  const int bar = verticalScrollBar()->sizeHint().width();
  // High enough for its highest part, so that each part (a box, the tabs)
  // can be seen whole, its controls with it.
  int height = 0;
  if (const QLayout* layout = widget()->layout()) {
    for (int i = 0; i < layout->count(); ++i) height = std::max(height, layout->itemAt(i)->minimumSize().height());
  }
  return {widget()->minimumSizeHint().width() + bar + 2 * frameWidth(), height + 2 * frameWidth()};
}

void ScrollingColumn::LeaveWheelToUnfocusedControls() {
  for (QWidget* control : widget()->findChildren<QWidget*>()) {
    if (qobject_cast<QComboBox*>(control) == nullptr && qobject_cast<QAbstractSpinBox*>(control) == nullptr &&
        qobject_cast<QAbstractSlider*>(control) == nullptr) {
      continue;
    }
    // A click or Tab gives it the focus; the wheel alone does not.
    control->setFocusPolicy(Qt::StrongFocus);
    control->installEventFilter(this);
  }
}

bool ScrollingColumn::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Wheel) {
    // A control of the column's own (the column's scroll bar comes here too).
    auto* control = qobject_cast<QWidget*>(watched);
    if (control != nullptr && widget()->isAncestorOf(control) && !control->hasFocus()) {
      QCoreApplication::sendEvent(verticalScrollBar(), event);
      return true;
    }
  }
  const bool handled = QScrollArea::eventFilter(watched, event);
  // The content was laid out anew: the column's own hints follow it.
  if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
  return handled;
}
