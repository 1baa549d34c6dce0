#include "app/PanelOutlets.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

namespace {

constexpr int kPreviewWidth = 320;
constexpr int kPreviewHeight = 240;

QSlider* NewSlider(QWidget* parent) {
  auto* slider = new QSlider(Qt::Horizontal, parent);
  // Values are saved when the user lets go, not at every step of a drag.
  slider->setTracking(false);
  return slider;
}

QSpinBox* NewStepper(int minimum, int maximum, int step, QWidget* parent) {
  auto* stepper = new QSpinBox(parent);
  stepper->setRange(minimum, maximum);
  stepper->setSingleStep(step);
  // Typed digits count once the field is left or Return is pressed.
  stepper->setKeyboardTracking(false);
  return stepper;
}

QHBoxLayout* Row(std::initializer_list<QWidget*> widgets) {
  auto* row = new QHBoxLayout;
  for (QWidget* widget : widgets) row->addWidget(widget);
  row->addStretch(1);
  return row;
}

}  // namespace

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

int RadioMatrix::SelectedRow() const { return m_group->checkedId(); }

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
  palette.setColor(QPalette::WindowText, QColor::fromRgbF(0.5f, 0.0f, 0.0f, 1.0f));
  note->setPalette(palette);
  note->show();
}

void PanelOutlets::BuildLayout(QWidget* view) {
  auto* top = new QHBoxLayout(view);

  // ---- Cameras ----
  auto* cameras = new QVBoxLayout;
  cameras->addWidget(new QLabel(QStringLiteral("Cameras"), view));
  m_cameras_table = new QListWidget(view);
  m_cameras_table->setSelectionMode(QAbstractItemView::SingleSelection);
  m_cameras_table->setMinimumWidth(180);
  cameras->addWidget(m_cameras_table, 1);
  m_add_camera_button = new QPushButton(QStringLiteral("+"), view);
  m_add_camera_button->setToolTip(QStringLiteral("Add a camera"));
  m_remove_camera_button = new QPushButton(QStringLiteral("-"), view);
  m_remove_camera_button->setToolTip(QStringLiteral("Remove the selected camera"));
  cameras->addLayout(Row({m_add_camera_button, m_remove_camera_button}));
  top->addLayout(cameras);

  auto* right = new QVBoxLayout;
  top->addLayout(right, 1);

  // ---- Account and running state ----
  auto* account = new QGroupBox(QStringLiteral("Account"), view);
  auto* account_form = new QFormLayout(account);
  m_email = new QLineEdit(account);
  m_pass = new QLineEdit(account);
  m_pass->setEchoMode(QLineEdit::Password);
  m_desc = new QLineEdit(account);
  m_desc->setMaxLength(static_cast<int>(kCameraDescriptionMaxCharacters));
  account_form->addRow(QStringLiteral("E-mail:"), m_email);
  account_form->addRow(QStringLiteral("Password:"), m_pass);
  account_form->addRow(QStringLiteral("Description:"), m_desc);
  m_go = new QPushButton(QStringLiteral("Start"), account);
  m_auto = new QCheckBox(QStringLiteral("Start Automatically"), account);
  m_num_connected = new QLabel(QStringLiteral("Num Connected : 0"), account);
  account_form->addRow(Row({m_go, m_auto, m_num_connected}));
  m_mjpeg_error = new QLabel(account);
  m_mjpeg_error->setWordWrap(true);
  account_form->addRow(m_mjpeg_error);
  right->addWidget(account);

  // ---- Source ----
  m_tab_view = new QTabWidget(view);
  m_tab_view_item_0 = new QWidget;
  auto* device_form = new QFormLayout(m_tab_view_item_0);
  m_video = new QComboBox(m_tab_view_item_0);
  m_audio = new QComboBox(m_tab_view_item_0);
  m_android_audio = new QCheckBox(QStringLiteral("Sound for Android viewers (8 kHz)"), m_tab_view_item_0);
  device_form->addRow(QStringLiteral("Video:"), m_video);
  device_form->addRow(QStringLiteral("Audio:"), m_audio);
  device_form->addRow(m_android_audio);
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
  right->addWidget(m_tab_view);

  // ---- Main tabs ----
  m_main_tab_view = new QTabWidget(view);
  right->addWidget(m_main_tab_view, 1);

  // Tab 0: preview
  auto* preview_tab = new QWidget;
  auto* preview = new QHBoxLayout(preview_tab);
  m_mjpeg_image_view = new ImageView(preview_tab);
  m_mjpeg_image_view->setFixedSize(kPreviewWidth, kPreviewHeight);
  preview->addWidget(m_mjpeg_image_view, 0, Qt::AlignTop);
  auto* preview_side = new QFormLayout;
  m_motion_detected = new QProgressBar(preview_tab);
  m_motion_detected->setRange(0, 1);
  m_motion_detected->setValue(0);
  m_motion_detected->setTextVisible(false);
  m_sound_detected = new QProgressBar(preview_tab);
  m_sound_detected->setRange(0, 1);
  m_sound_detected->setValue(0);
  m_sound_detected->setTextVisible(false);
  m_image_compression_factor = NewSlider(preview_tab);
  preview_side->addRow(QStringLiteral("Motion:"), m_motion_detected);
  preview_side->addRow(QStringLiteral("Sound:"), m_sound_detected);
  preview_side->addRow(QStringLiteral("Compression:"), m_image_compression_factor);
  m_enable_sound_detection = new QCheckBox(QStringLiteral("Enable Sound Detection"), preview_tab);
  preview_side->addRow(m_enable_sound_detection);
  m_sound_detection_settings_box = new QWidget(preview_tab);
  auto* sound_form = new QFormLayout(m_sound_detection_settings_box);
  sound_form->setContentsMargins(0, 0, 0, 0);
  m_sound_sensitivity = NewSlider(m_sound_detection_settings_box);
  m_send_sound_push_notifications =
      new QCheckBox(QStringLiteral("Send Push Notifications"), m_sound_detection_settings_box);
  sound_form->addRow(QStringLiteral("Sensitivity:"), m_sound_sensitivity);
  sound_form->addRow(m_send_sound_push_notifications);
  preview_side->addRow(m_sound_detection_settings_box);
  preview->addLayout(preview_side, 1);
  m_main_tab_view->addTab(preview_tab, QStringLiteral("Preview"));

  // Tab 1: motion detection. Its direct children are the switch, the
  // settings column, the zones switch and the zones box, so that turning
  // detection off can hide all but the switch.
  m_motion_tab = new QWidget;
  auto* motion = new QVBoxLayout(m_motion_tab);
  m_enable_motion_detection = new QCheckBox(QStringLiteral("Enable Motion Detection"), m_motion_tab);
  motion->addWidget(m_enable_motion_detection);
  auto* motion_columns = new QHBoxLayout;
  motion->addLayout(motion_columns, 1);

  auto* settings_column = new QWidget(m_motion_tab);
  auto* motion_form = new QFormLayout(settings_column);
  motion_form->setContentsMargins(0, 0, 0, 0);
  m_motion_sensitivity = NewSlider(settings_column);
  m_motion_detection_wait = NewSlider(settings_column);
  motion_form->addRow(QStringLiteral("Sensitivity:"), m_motion_sensitivity);
  motion_form->addRow(QStringLiteral("Check every (ms):"), m_motion_detection_wait);
  m_send_push_notifications = new QCheckBox(QStringLiteral("Send Push Notifications"), settings_column);
  motion_form->addRow(m_send_push_notifications);
  m_send_push_notifications_text = new QLabel(settings_column);
  m_send_push_notifications_text->setWordWrap(true);
  m_send_push_notifications_text->hide();
  motion_form->addRow(m_send_push_notifications_text);
  m_notification_threshold_text = new QLabel(settings_column);
  m_notification_threshold_stepper = NewStepper(1, 9, 1, settings_column);
  motion_form->addRow(Row({m_notification_threshold_text, m_notification_threshold_stepper}));
  m_record_motion_events = new QCheckBox(QStringLiteral("Record Motion Events"), settings_column);
  motion_form->addRow(m_record_motion_events);
  m_motion_event_threshold_text = new QLabel(settings_column);
  m_motion_event_threshold_stepper = NewStepper(1, 9, 1, settings_column);
  motion_form->addRow(Row({m_motion_event_threshold_text, m_motion_event_threshold_stepper}));
  m_view_motion_events_folder_button = new QPushButton(QStringLiteral("Show Folder"), settings_column);
  m_change_motion_events_folder_button = new QPushButton(QStringLiteral("Change Folder..."), settings_column);
  motion_form->addRow(Row({m_view_motion_events_folder_button, m_change_motion_events_folder_button}));
  m_motion_events_folder_limit = NewStepper(10, 1000000, 100, settings_column);
  m_motion_events_folder_limit->setSuffix(QStringLiteral(" MB"));
  m_motion_events_folder_limit_label = new QLabel(settings_column);
  motion_form->addRow(Row({m_motion_events_folder_limit, m_motion_events_folder_limit_label}));
  motion_columns->addWidget(settings_column, 1, Qt::AlignTop);

  auto* zones_column = new QVBoxLayout;
  m_motion_detection_zones = new QCheckBox(QStringLiteral("Use Motion Detection Zones"), m_motion_tab);
  zones_column->addWidget(m_motion_detection_zones);
  m_motion_detection_zones_box = new QWidget(m_motion_tab);
  auto* zones = new QVBoxLayout(m_motion_detection_zones_box);
  zones->setContentsMargins(0, 0, 0, 0);
  m_motion_detection_zone_grid_size = NewStepper(2, 16, 1, m_motion_detection_zones_box);
  m_motion_detection_zone_grid_size_label = new QLabel(m_motion_detection_zones_box);
  m_select_all_motion_detection_zone_grids = new QPushButton(QStringLiteral("Select All"), m_motion_detection_zones_box);
  m_clear_all_motion_detection_zone_grids = new QPushButton(QStringLiteral("Clear All"), m_motion_detection_zones_box);
  zones->addLayout(Row({m_motion_detection_zone_grid_size, m_motion_detection_zone_grid_size_label,
                        m_select_all_motion_detection_zone_grids, m_clear_all_motion_detection_zone_grids}));
  m_motion_detection_image_view = new MyImageView(m_motion_detection_zones_box);
  m_motion_detection_image_view->setFixedSize(kPreviewWidth, kPreviewHeight);
  zones->addWidget(m_motion_detection_image_view);
  zones_column->addWidget(m_motion_detection_zones_box);
  zones_column->addStretch(1);
  motion_columns->addLayout(zones_column);
  m_main_tab_view->addTab(m_motion_tab, QStringLiteral("Motion Detection"));

  // Tab 2: scheduling
  m_scheduling_tab_view_item = new QWidget;
  auto* scheduling = new QVBoxLayout(m_scheduling_tab_view_item);
  m_schedule_box = new QGroupBox(QStringLiteral("Schedule"), m_scheduling_tab_view_item);
  auto* schedule = new QVBoxLayout(m_schedule_box);
  m_schedule_table = new QTableWidget(0, 4, m_schedule_box);
  m_schedule_table->setHorizontalHeaderLabels(
      {QStringLiteral("Day"), QStringLiteral("Time"), QStringLiteral("Push"), QStringLiteral("Record")});
  m_schedule_table->setSelectionMode(QAbstractItemView::SingleSelection);
  m_schedule_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_schedule_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_schedule_table->verticalHeader()->hide();
  m_schedule_table->horizontalHeader()->setStretchLastSection(true);
  schedule->addWidget(m_schedule_table, 1);
  m_add_schedule_item_button = new QPushButton(QStringLiteral("+"), m_schedule_box);
  m_remove_schedule_item_button = new QPushButton(QStringLiteral("-"), m_schedule_box);
  schedule->addLayout(Row({m_add_schedule_item_button, m_remove_schedule_item_button}));
  m_schedule_settings_box = new QWidget(m_schedule_box);
  auto* item_form = new QHBoxLayout(m_schedule_settings_box);
  m_day = new QComboBox(m_schedule_settings_box);
  m_hour = new QComboBox(m_schedule_settings_box);
  m_minute = new QComboBox(m_schedule_settings_box);
  m_schedule_send_push_notifications = new QCheckBox(QStringLiteral("Push Notifications"), m_schedule_settings_box);
  m_schedule_record_motion_events = new QCheckBox(QStringLiteral("Record Motion Events"), m_schedule_settings_box);
  item_form->addWidget(m_day);
  item_form->addWidget(m_hour);
  item_form->addWidget(new QLabel(QStringLiteral(":"), m_schedule_settings_box));
  item_form->addWidget(m_minute);
  item_form->addWidget(m_schedule_send_push_notifications);
  item_form->addWidget(m_schedule_record_motion_events);
  item_form->addStretch(1);
  schedule->addWidget(m_schedule_settings_box);
  scheduling->addWidget(m_schedule_box);
  m_main_tab_view->addTab(m_scheduling_tab_view_item, QStringLiteral("Scheduling"));

  // ---- Options ----
  auto* options = new QGroupBox(QStringLiteral("Options"), view);
  auto* options_form = new QVBoxLayout(options);
  m_sort_order_combo_box = new QComboBox(options);
  for (int i = 1; i <= 16; ++i) m_sort_order_combo_box->addItem(QString::number(i));
  m_encryption = new QComboBox(options);
  options_form->addLayout(Row({new QLabel(QStringLiteral("Order in viewers' lists:"), options), m_sort_order_combo_box,
                               new QLabel(QStringLiteral("Encryption:"), options), m_encryption}));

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
  m_more_info_button = new QPushButton(QStringLiteral("More Info..."), options);
  options_form->addLayout(Row({m_auto_config_router, m_auto_config_router_text, m_more_info_button}));

  m_enable_public_proxy = new QCheckBox(QStringLiteral("Run a Public Proxy"), options);
  m_public_proxy_status_label = new QLabel(options);
  options_form->addLayout(Row({m_enable_public_proxy, m_public_proxy_status_label}));
  m_public_proxy_box = new QWidget(options);
  auto* proxy = new QHBoxLayout(m_public_proxy_box);
  proxy->setContentsMargins(20, 0, 0, 0);
  m_public_proxy_radio = new RadioMatrix(
      {QStringLiteral("Configure Router Automatically"), QStringLiteral("Port forwarded by hand:")},
      m_public_proxy_box);
  m_public_proxy_port = new QLineEdit(m_public_proxy_box);
  m_public_proxy_port->setMaximumWidth(80);
  proxy->addWidget(m_public_proxy_radio);
  proxy->addWidget(m_public_proxy_port, 0, Qt::AlignBottom);
  proxy->addStretch(1);
  options_form->addWidget(m_public_proxy_box);
  m_public_proxy_box->hide();
  m_public_proxy_status_label->hide();
  m_public_proxy_port->hide();
  right->addWidget(options);
}
