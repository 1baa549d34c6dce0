#include "app/SingleViewOutlets.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <climits>

#include "app/ScrollingColumn.h"

void SingleViewOutlets::BuildLayout(QWidget* view) {
  // Everything scrolls, so that the window fits a small screen whatever
  // it shows.
  auto* window_layout = new QVBoxLayout(view);
  window_layout->setContentsMargins(0, 0, 0, 0);
  auto* column = new ScrollingColumn(view);
  window_layout->addWidget(column);
  QWidget* content = column->Content();
  auto* top = new QVBoxLayout(content);

  // ---- Account and running state ----
  QFormLayout* account_form = BuildAccountBox(content);
  m_go->setEnabled(false);
  account_form->addRow(NewPlainTextRow(account_form->parentWidget(), &m_status_text));
  top->addWidget(account_form->parentWidget());

  // ---- Source ----
  BuildSourceTabs(content);
  top->addWidget(m_tab_view);

  // ---- Preview and motion detection ----
  auto* motion_box = new QGroupBox(QStringLiteral("Motion Detection"), content);
  auto* motion_row = new QHBoxLayout(motion_box);
  AddPreview(motion_box, motion_row);
  auto* motion_form = new QFormLayout;
  m_motion_detected = NewLevelMeter(motion_box);
  motion_form->addRow(QStringLiteral("Motion:"), m_motion_detected);
  m_motion_sensitivity = NewSlider(motion_box);
  motion_form->addRow(QStringLiteral("Sensitivity:"), m_motion_sensitivity->Row());
  AddMotionPushRows(motion_box, motion_form);
  m_record_motion_events = new QCheckBox(QStringLiteral("Record Motion Events"), motion_box);
  motion_form->addRow(m_record_motion_events);
  // The limit is wide enough for any stored one, so loading never changes it.
  AddMotionEventsFolderRows(motion_box, motion_form, 0, INT_MAX);
  motion_row->addLayout(motion_form, 1);
  top->addWidget(motion_box);

  // ---- Ports and router ----
  auto* options = new QGroupBox(QStringLiteral("Options"), content);
  auto* options_form = new QVBoxLayout(options);
  AddPortRangeRows(options, options_form);
  options_form->addLayout(BuildRouterRow(options));
  top->addWidget(options);
  // Room the window has beyond what the column needs goes below it.
  top->addStretch(1);
  column->LeaveWheelToUnfocusedControls();
}
