/*
 * Builds the widgets that both preferences views share: small builders for rows, menus, sliders,
 * steppers, level meters, plain-text labels and radio columns, and the ViewOutlets sections that
 * create and place whole groups of controls. Each section stores what it creates in ViewOutlets'
 * pointer fields, which stay null until that section is built, so a view must build a section
 * before it touches its fields. Widgets get the given parent, so Qt's object tree deletes them.
 * The two tab titles are shared by BuildSourceTabs and PutSourceTabBack, so a tab that is taken
 * out and put back keeps the title it was built with.
 */
#include "app/ViewOutlets.h"

#include <QGroupBox>

#include <algorithm>

namespace {

constexpr int kLevelMeterWidth = 96;
constexpr int kLevelMeterHeight = 14;

const QString kCaptureDeviceTabTitle = QStringLiteral("Capture Device");
const QString kNetworkCameraTabTitle = QStringLiteral("Network Camera");

}  // namespace

QHBoxLayout* NewRow(std::initializer_list<QWidget*> widgets) {
  auto* row = new QHBoxLayout;
  for (QWidget* widget : widgets) row->addWidget(widget);
  // The stretch after the widgets takes the row's spare width, so the widgets keep their own sizes
  // at the left end.
  row->addStretch(1);
  return row;
}

QComboBox* NewMenu(QWidget* parent) {
  auto* menu = new QComboBox(parent);
  // Its minimum size follows the items as they come; with the default
  // policy it keeps the one of the empty menu it was built as.
  menu->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  return menu;
}

void KeepRoomWhenHidden(std::initializer_list<QWidget*> widgets) {
  for (QWidget* widget : widgets) {
    // sizePolicy() returns a copy, so the copy must be set back for the change to have any effect.
    QSizePolicy policy = widget->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    widget->setSizePolicy(policy);
  }
}

// The label gets the slider's parent, not the slider, so that it can sit beside the slider in a
// layout (see Row). With tracking off, the value changes only on release, so sliderMoved is what
// keeps the label current during a drag.
ValueSlider::ValueSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent), m_value_label(new QLabel(parent)) {
  setTracking(false);
  m_value_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_value_label->setText(QString::number(value()));
  // During a drag, value() still holds the old value; the label follows the handle's position
  // instead.
  connect(this, &QSlider::sliderMoved, m_value_label, [this](int position) {
    m_value_label->setText(QString::number(position));
  });
}

QHBoxLayout* ValueSlider::Row() {
  auto* row = new QHBoxLayout;
  // Stretch 1 gives the slider the row's spare width, and the label keeps its minimum width.
  row->addWidget(this, 1);
  row->addWidget(m_value_label);
  return row;
}

// The base is called first, so that value(), minimum() and maximum() are already the new ones. For
// example, with a range of -10 to 100, the label's minimum width is the wider of "-10" and "100".
void ValueSlider::sliderChange(SliderChange change) {
  QSlider::sliderChange(change);
  if (change == SliderRangeChange) {
    // Room for the widest value, so that the slider does not move as the
    // number grows or shrinks.
    const QFontMetrics metrics = m_value_label->fontMetrics();
    m_value_label->setMinimumWidth(std::max(metrics.horizontalAdvance(QString::number(minimum())),
                                            metrics.horizontalAdvance(QString::number(maximum()))));
  }
  // Called for every change of the value, also one made with its signals
  // blocked.
  m_value_label->setText(QString::number(value()));
}

ValueSlider* NewSlider(QWidget* parent) { return new ValueSlider(parent); }

QSpinBox* NewStepper(int minimum, int maximum, int step, QWidget* parent) {
  auto* stepper = new QSpinBox(parent);
  stepper->setRange(minimum, maximum);
  stepper->setSingleStep(step);
  stepper->setKeyboardTracking(false);
  return stepper;
}

QProgressBar* NewLevelMeter(QWidget* parent) {
  auto* meter = new QProgressBar(parent);
  meter->setRange(0, 1);
  meter->setValue(0);
  meter->setTextVisible(false);
  // A level meter, not a field to type in: a short framed bar whose empty
  // state is a dark groove and whose full state is lit in segments.
  meter->setFixedSize(kLevelMeterWidth, kLevelMeterHeight);
  meter->setStyleSheet(QStringLiteral(
      "QProgressBar { border: 1px solid palette(shadow); border-radius: 2px; background-color: palette(dark); }"
      "QProgressBar::chunk { background-color: #2fb84a; width: 6px; margin: 1px; }"));
  return meter;
}

QLabel* NewPlainLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// The caller must pass a non-null label. The row's height is lineSpacing × kPlainTextRowLines:
// with 16 px lines it is 48 px.
QScrollArea* NewPlainTextRow(QWidget* parent, QLabel** label) {
  auto* row = new QScrollArea(parent);
  row->setFrameShape(QFrame::NoFrame);
  // The label is resized to the area's width, so its word wrap breaks at the window's width. With
  // the horizontal bar off, only vertical scrolling is left.
  row->setWidgetResizable(true);
  row->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Ignored lets the layout shrink the row below its label's width, so a long text cannot widen
  // the window.
  row->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  QLabel* text = NewPlainLabel(row);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  row->setWidget(text);
  row->setFixedHeight(text->fontMetrics().lineSpacing() * kPlainTextRowLines);
  *label = text;
  return row;
}

// Each button's group id is its row index, counted from 0, so checkedId() is the row. v_rows keeps
// the same order for Row and SelectRow.
RadioMatrix::RadioMatrix(const std::vector<QString>& titles, QWidget* parent)
    : QWidget(parent), m_group(new QButtonGroup(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  int row = 0;
  for (const QString& title : titles) {
    auto* button = new QRadioButton(title, this);
    m_group->addButton(button, row++);
    layout->addWidget(button);
    v_rows.push_back(button);
  }
}

// checkedId() is -1 when no button is checked.
int RadioMatrix::SelectedRow() const { return m_group->checkedId(); }

// setChecked does not emit the group's idClicked, so a row chosen here is not reported as a click.
// With two rows, SelectRow(2) or SelectRow(-1) clears both.
void RadioMatrix::SelectRow(int row) {
  if (row < 0 || row >= static_cast<int>(v_rows.size())) {
    // A group with exclusive buttons cannot uncheck its last one by itself.
    m_group->setExclusive(false);
    for (QRadioButton* button : v_rows) button->setChecked(false);
    m_group->setExclusive(true);
    return;
  }
  v_rows[static_cast<size_t>(row)]->setChecked(true);
}

void ShowNoPushDeviceNote(QLabel* note) {
  note->setText(QStringLiteral(
      "Please Note : Sending Push Notifications on Motion Detection has been turned off as there is currently no "
      "\"Push on Motion\" Tavi associated with this account."));
  QPalette palette = note->palette();
  // For a QLabel, WindowText is the colour of its text. Nothing here hides the note again.
  palette.setColor(QPalette::WindowText, QColor::fromRgbF(0.5f, 0.0f, 0.0f, 1.0f));
  note->setPalette(palette);
  note->show();
}

// The fields are children of the group box. The returned form lets a view add its own rows below
// Start.
QFormLayout* ViewOutlets::BuildAccountBox(QWidget* view) {
  auto* account = new QGroupBox(QStringLiteral("Account"), view);
  auto* account_form = new QFormLayout(account);
  m_email = new QLineEdit(account);
  m_pass = new QLineEdit(account);
  m_pass->setEchoMode(QLineEdit::Password);
  m_desc = new QLineEdit(account);
  account_form->addRow(QStringLiteral("E-mail:"), m_email);
  account_form->addRow(QStringLiteral("Password:"), m_pass);
  account_form->addRow(QStringLiteral("Description:"), m_desc);
  m_go = new QPushButton(QStringLiteral("Start"), account);
  m_auto = new QCheckBox(QStringLiteral("Start Automatically"), account);
  m_num_connected = new QLabel(QStringLiteral("Num Connected : 0"), account);
  account_form->addRow(NewRow({m_go, m_auto, m_num_connected}));
  return account_form;
}

// The two pages are created without a parent; addTab makes the tab widget their parent.
void ViewOutlets::BuildSourceTabs(QWidget* view, const std::function<QWidget*()>& make_device_extra) {
  m_tab_view = new QTabWidget(view);
  m_tab_view_item_0 = new QWidget;
  auto* device_form = new QFormLayout(m_tab_view_item_0);
  m_video = NewMenu(m_tab_view_item_0);
  m_audio = NewMenu(m_tab_view_item_0);
  // The callback runs after both menus exist, so it can already use m_video and m_audio; its
  // widget takes the row below them.
  QWidget* device_extra = make_device_extra ? make_device_extra() : nullptr;
  device_form->addRow(QStringLiteral("Video:"), m_video);
  device_form->addRow(QStringLiteral("Audio:"), m_audio);
  if (device_extra != nullptr) device_form->addRow(device_extra);
  m_tab_view->addTab(m_tab_view_item_0, kCaptureDeviceTabTitle);

  m_tab_view_item_1 = new QWidget;
  auto* network_form = new QFormLayout(m_tab_view_item_1);
  m_mjpeg_url = new QLineEdit(m_tab_view_item_1);
  m_mjpeg_login = new QLineEdit(m_tab_view_item_1);
  m_mjpeg_pass = new QLineEdit(m_tab_view_item_1);
  m_mjpeg_pass->setEchoMode(QLineEdit::Password);
  // Row 0 is "MJPEG Stream" and row 1 is "JPEG Snapshots".
  m_radio = new RadioMatrix({QStringLiteral("MJPEG Stream"), QStringLiteral("JPEG Snapshots")}, m_tab_view_item_1);
  // The camera's error texts send the user to the "?" button.
  m_help_button = new QPushButton(QStringLiteral("?"), m_tab_view_item_1);
  m_help_button->setToolTip(QStringLiteral("Help on network cameras and their Camera URL"));
  m_help_button->setAccessibleName(QStringLiteral("Network camera help"));
  network_form->addRow(QStringLiteral("Address:"), m_mjpeg_url);
  network_form->addRow(QStringLiteral("Login:"), m_mjpeg_login);
  network_form->addRow(QStringLiteral("Password:"), m_mjpeg_pass);
  network_form->addRow(QStringLiteral("Pictures:"), m_radio);
  network_form->addRow(NewRow({m_help_button}));
  m_tab_view->addTab(m_tab_view_item_1, kNetworkCameraTabTitle);
}

// Any item other than the capture device page is put back as the network camera tab. QTabWidget
// appends a tab whose index is past the end, so index 1 still works when it is the only tab.
void ViewOutlets::PutSourceTabBack(QWidget* item) {
  if (item == m_tab_view_item_0) {
    m_tab_view->insertTab(0, item, kCaptureDeviceTabTitle);
  } else {
    m_tab_view->insertTab(1, item, kNetworkCameraTabTitle);
  }
}

void ViewOutlets::AddPreview(QWidget* parent, QHBoxLayout* row) {
  m_mjpeg_image_view = new ImageView(parent);
  // The fixed size keeps the preview at the size the zone editor over it is drawn for; the top
  // alignment keeps it from stretching vertically.
  m_mjpeg_image_view->setFixedSize(kPreviewWidth, kPreviewHeight);
  row->addWidget(m_mjpeg_image_view, 0, Qt::AlignTop);
}

void ViewOutlets::AddMotionPushRows(QWidget* parent, QFormLayout* form) {
  m_send_push_notifications = new QCheckBox(QStringLiteral("Send Push Notifications"), parent);
  form->addRow(m_send_push_notifications);
  m_send_push_notifications_text = new QLabel(parent);
  m_send_push_notifications_text->setWordWrap(true);
  // The note starts hidden; ShowNoPushDeviceNote fills it in and shows it.
  m_send_push_notifications_text->hide();
  form->addRow(m_send_push_notifications_text);
}

void ViewOutlets::AddMotionEventsFolderRows(QWidget* parent, QFormLayout* form, int minimum_mb, int maximum_mb) {
  m_view_motion_events_folder_button = new QPushButton(QStringLiteral("Show Folder"), parent);
  m_change_motion_events_folder_button = new QPushButton(QStringLiteral("Change Folder..."), parent);
  form->addRow(NewRow({m_view_motion_events_folder_button, m_change_motion_events_folder_button}));
  // The arrows move by 100 MB, for example from 500 to 600, held within minimum_mb and maximum_mb.
  m_motion_events_folder_limit = NewStepper(minimum_mb, maximum_mb, 100, parent);
  m_motion_events_folder_limit->setSuffix(QStringLiteral(" MB"));
  m_motion_events_folder_limit_label = new QLabel(parent);
  form->addRow(NewRow({m_motion_events_folder_limit, m_motion_events_folder_limit_label}));
}

void ViewOutlets::AddPortRangeRows(QWidget* options, QVBoxLayout* form) {
  m_set_port_range = new QCheckBox(QStringLiteral("Use UDP ports"), options);
  m_port_range_start = new QLineEdit(options);
  m_port_range_start->setMaximumWidth(80);
  m_port_range_to = new QLabel(QStringLiteral("to"), options);
  m_port_range_end = new QLineEdit(options);
  m_port_range_end->setMaximumWidth(80);
  form->addLayout(NewRow({m_set_port_range, m_port_range_start, m_port_range_to, m_port_range_end}));
  // The fields come and go beside their switch: the row keeps its height.
  KeepRoomWhenHidden({m_port_range_start, m_port_range_to, m_port_range_end});
  m_set_port_range_text =
      new QLabel(QStringLiteral("Only ports of this range are used, for a firewall or a port forwarded by hand."),
                 options);
  m_set_port_range_text->setWordWrap(true);
  form->addWidget(m_set_port_range_text);
  // Shown only where the option was ever stored.
  m_set_port_range->hide();
  m_set_port_range_text->hide();
}

QHBoxLayout* ViewOutlets::BuildRouterRow(QWidget* options, QWidget* extra) {
  m_auto_config_router = new QCheckBox(QStringLiteral("Configure Router Automatically (UPnP / NAT-PMP)"), options);
  m_auto_config_router_text = NewPlainLabel(options);
  m_auto_config_router_text->setWordWrap(true);
  // Ignored width with stretch 1 gives the status text only the room the row leaves, so a long
  // text wraps instead of widening the window. extra, when given, sits at the right end.
  m_auto_config_router_text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* row = new QHBoxLayout;
  row->addWidget(m_auto_config_router);
  row->addWidget(m_auto_config_router_text, 1);
  if (extra != nullptr) row->addWidget(extra);
  return row;
}
