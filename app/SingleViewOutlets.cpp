#include "app/SingleViewOutlets.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <climits>

namespace {

constexpr int kPreviewWidth = 320;
constexpr int kPreviewHeight = 240;

QHBoxLayout* Row(std::initializer_list<QWidget*> widgets) {
  auto* row = new QHBoxLayout;
  for (QWidget* widget : widgets) row->addWidget(widget);
  row->addStretch(1);
  return row;
}

}  // namespace

void SingleViewOutlets::BuildLayout(QWidget* view) {
  auto* top = new QVBoxLayout(view);

  // ---- Account and running state ----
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
  m_go->setEnabled(false);
  m_auto = new QCheckBox(QStringLiteral("Start Automatically"), account);
  m_num_connected = new QLabel(QStringLiteral("Num Connected : 0"), account);
  account_form->addRow(Row({m_go, m_auto, m_num_connected}));
  top->addWidget(account);

  // ---- Source ----
  m_tab_view = new QTabWidget(view);
  m_tab_view_item_0 = new QWidget;
  auto* device_form = new QFormLayout(m_tab_view_item_0);
  m_video = new QComboBox(m_tab_view_item_0);
  m_audio = new QComboBox(m_tab_view_item_0);
  device_form->addRow(QStringLiteral("Video:"), m_video);
  device_form->addRow(QStringLiteral("Audio:"), m_audio);
  m_tab_view->addTab(m_tab_view_item_0, QStringLiteral("Capture Device"));

  m_tab_view_item_1 = new QWidget;
  auto* network_form = new QFormLayout(m_tab_view_item_1);
  m_mjpeg_url = new QLineEdit(m_tab_view_item_1);
  m_mjpeg_login = new QLineEdit(m_tab_view_item_1);
  m_mjpeg_pass = new QLineEdit(m_tab_view_item_1);
  m_mjpeg_pass->setEchoMode(QLineEdit::Password);
  m_radio = new RadioMatrix({QStringLiteral("MJPEG Stream"), QStringLiteral("JPEG Snapshots")}, m_tab_view_item_1);
  m_help_button = new QPushButton(QStringLiteral("Help..."), m_tab_view_item_1);
  network_form->addRow(QStringLiteral("Address:"), m_mjpeg_url);
  network_form->addRow(QStringLiteral("Login:"), m_mjpeg_login);
  network_form->addRow(QStringLiteral("Password:"), m_mjpeg_pass);
  network_form->addRow(QStringLiteral("Pictures:"), m_radio);
  network_form->addRow(Row({m_help_button}));
  m_tab_view->addTab(m_tab_view_item_1, QStringLiteral("Network Camera"));
  top->addWidget(m_tab_view);

  // ---- Preview and motion detection ----
  auto* motion_box = new QGroupBox(QStringLiteral("Motion Detection"), view);
  auto* motion_row = new QHBoxLayout(motion_box);
  m_mjpeg_image_view = new ImageView(motion_box);
  m_mjpeg_image_view->setFixedSize(kPreviewWidth, kPreviewHeight);
  motion_row->addWidget(m_mjpeg_image_view, 0, Qt::AlignTop);
  auto* motion_form = new QFormLayout;
  m_motion_detected = new QProgressBar(motion_box);
  m_motion_detected->setRange(0, 1);
  m_motion_detected->setValue(0);
  m_motion_detected->setTextVisible(false);
  motion_form->addRow(QStringLiteral("Motion:"), m_motion_detected);
  m_motion_sensitivity = new QSlider(Qt::Horizontal, motion_box);
  // The value is saved when the user lets go, not at every step of a drag.
  m_motion_sensitivity->setTracking(false);
  motion_form->addRow(QStringLiteral("Sensitivity:"), m_motion_sensitivity);
  m_send_push_notifications = new QCheckBox(QStringLiteral("Send Push Notifications"), motion_box);
  motion_form->addRow(m_send_push_notifications);
  m_send_push_notifications_text = new QLabel(motion_box);
  m_send_push_notifications_text->setWordWrap(true);
  m_send_push_notifications_text->hide();
  motion_form->addRow(m_send_push_notifications_text);
  m_record_motion_events = new QCheckBox(QStringLiteral("Record Motion Events"), motion_box);
  motion_form->addRow(m_record_motion_events);
  m_view_motion_events_folder_button = new QPushButton(QStringLiteral("Show Folder"), motion_box);
  m_change_motion_events_folder_button = new QPushButton(QStringLiteral("Change Folder..."), motion_box);
  motion_form->addRow(Row({m_view_motion_events_folder_button, m_change_motion_events_folder_button}));
  m_motion_events_folder_limit = new QSpinBox(motion_box);
  // Wide enough for any stored limit, so loading never changes one.
  m_motion_events_folder_limit->setRange(0, INT_MAX);
  m_motion_events_folder_limit->setSingleStep(100);
  m_motion_events_folder_limit->setSuffix(QStringLiteral(" MB"));
  // Typed digits count once the field is left or Return is pressed.
  m_motion_events_folder_limit->setKeyboardTracking(false);
  m_motion_events_folder_limit_label = new QLabel(motion_box);
  motion_form->addRow(Row({m_motion_events_folder_limit, m_motion_events_folder_limit_label}));
  motion_row->addLayout(motion_form, 1);
  top->addWidget(motion_box);

  // ---- Ports and router ----
  auto* options = new QGroupBox(QStringLiteral("Options"), view);
  auto* options_form = new QVBoxLayout(options);
  m_set_port_range = new QCheckBox(QStringLiteral("Use UDP ports"), options);
  m_port_range_start = new QLineEdit(options);
  m_port_range_start->setMaximumWidth(80);
  m_port_range_to = new QLabel(QStringLiteral("to"), options);
  m_port_range_end = new QLineEdit(options);
  m_port_range_end->setMaximumWidth(80);
  options_form->addLayout(Row({m_set_port_range, m_port_range_start, m_port_range_to, m_port_range_end}));
  m_set_port_range_text =
      new QLabel(QStringLiteral("Only ports of this range are used, for a firewall or a port forwarded by hand."),
                 options);
  m_set_port_range_text->setWordWrap(true);
  options_form->addWidget(m_set_port_range_text);
  // Shown only where the option was ever stored.
  m_set_port_range->hide();
  m_set_port_range_text->hide();
  m_auto_config_router = new QCheckBox(QStringLiteral("Configure Router Automatically (UPnP / NAT-PMP)"), options);
  m_auto_config_router_text = new QLabel(options);
  options_form->addLayout(Row({m_auto_config_router, m_auto_config_router_text}));
  top->addWidget(options);
}
