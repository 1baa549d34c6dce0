// ScrollingColumn: the scrolling column that both views of the preferences
// window lay their controls out in.
#pragma once

#include <QEvent>
#include <QObject>
#include <QScrollArea>
#include <QSize>
#include <QWidget>

// What a window holds beside its fixed parts, in a column that scrolls
// (vertically only) when the window is lower than the column: the window's
// minimum height does not grow with what the column shows, and every
// control stays within reach on a small screen. The column is always as
// wide as it needs, so nothing is cut at its right edge, and its scroll bar
// is always there, so that the column's width does not change when the bar
// is needed. Content() is the widget to lay the column out in.
class ScrollingColumn : public QScrollArea {
 public:
  explicit ScrollingColumn(QWidget* parent);
  QWidget* Content() const { return widget(); }
  // As wide as the column needs, as high as it would like to be.
  QSize sizeHint() const override;
  // As wide as the column needs, and as high as its highest part.
  QSize minimumSizeHint() const override;
  // Once the column is built: the wheel turned over a menu, a stepper or a
  // slider the user has not clicked into scrolls the column instead of
  // changing the control's value, which would be saved at once.
  void LeaveWheelToUnfocusedControls();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};
