#include "app/PanelOutlets.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "app/ScrollingColumn.h"

namespace {

constexpr int kCamerasListWidth = 180;

}  // namespace

void PanelOutlets::BuildLayout(QWidget* view) {
  auto* top = new QHBoxLayout(view);

  // ---- Cameras ----
  auto* cameras = new QVBoxLayout;
  cameras->addWidget(new QLabel(QStringLiteral("Cameras"), view));
  m_cameras_table = new QListWidget(view);
  m_cameras_table->setSelectionMode(QAbstractItemView::SingleSelection);
  // The list keeps its width whatever the rest of the window shows, so
  // that nothing moves under the pointer when a control shows or hides
  // others.
  m_cameras_table->setFixedWidth(kCamerasListWidth);
  cameras->addWidget(m_cameras_table, 1);
  m_add_camera_button = new QPushButton(QStringLiteral("+"), view);
  m_add_camera_button->setToolTip(QStringLiteral("Add a camera"));
  m_remove_camera_button = new QPushButton(QStringLiteral("-"), view);
  m_remove_camera_button->setToolTip(QStringLiteral("Remove the selected camera"));
  cameras->addLayout(NewRow({m_add_camera_button, m_remove_camera_button}));
  top->addLayout(cameras);

  // The rest scrolls, so that the window fits a small screen whatever it
  // shows; the cameras, with their + and - buttons, stay in view.
  auto* column = new ScrollingColumn(view);
  top->addWidget(column, 1);
  QWidget* content = column->Content();
  auto* right = new QVBoxLayout(content);
  right->setContentsMargins(0, 0, 0, 0);

  // ---- Account and running state ----
  QFormLayout* account_form = BuildAccountBox(content);
  QWidget* account = account_form->parentWidget();
  account_form->addRow(NewPlainTextRow(account, &m_mjpeg_error));
  right->addWidget(account);

  // ---- Source ----
  BuildSourceTabs(content, [this] {
    m_android_audio = new QCheckBox(QStringLiteral("Sound for Android viewers (8 kHz)"), m_tab_view_item_0);
    return m_android_audio;
  });
  right->addWidget(m_tab_view);

  // ---- Main tabs ----
  m_main_tab_view = new QTabWidget(content);
  right->addWidget(m_main_tab_view);

  // Tab 0: preview
  auto* preview_tab = new QWidget;
  auto* preview = new QHBoxLayout(preview_tab);
  AddPreview(preview_tab, preview);
  auto* preview_side = new QFormLayout;
  m_motion_detected = NewLevelMeter(preview_tab);
  m_sound_detected = NewLevelMeter(preview_tab);
  m_image_compression_factor = NewSlider(preview_tab);
  preview_side->addRow(QStringLiteral("Motion:"), m_motion_detected);
  preview_side->addRow(QStringLiteral("Sound:"), m_sound_detected);
  preview_side->addRow(QStringLiteral("Compression:"), m_image_compression_factor->Row());
  m_enable_sound_detection = new QCheckBox(QStringLiteral("Enable Sound Detection"), preview_tab);
  preview_side->addRow(m_enable_sound_detection);
  m_sound_detection_settings_box = new QWidget(preview_tab);
  auto* sound_form = new QFormLayout(m_sound_detection_settings_box);
  sound_form->setContentsMargins(0, 0, 0, 0);
  m_sound_sensitivity = NewSlider(m_sound_detection_settings_box);
  m_send_sound_push_notifications =
      new QCheckBox(QStringLiteral("Send Push Notifications"), m_sound_detection_settings_box);
  sound_form->addRow(QStringLiteral("Sensitivity:"), m_sound_sensitivity->Row());
  sound_form->addRow(m_send_sound_push_notifications);
  preview_side->addRow(m_sound_detection_settings_box);
  preview->addLayout(preview_side, 1);
  m_main_tab_view->addTab(preview_tab, QStringLiteral("Preview"));

  // Tab 1: motion detection. Its direct children are the switch, the
  // settings column, the zones switch, the zones box and the picture with
  // the zone editor over it, so that turning detection off can hide all
  // but the switch. The picture stays out of the zones box: with zones off
  // it still shows the camera, without a grid.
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
  motion_form->addRow(QStringLiteral("Sensitivity:"), m_motion_sensitivity->Row());
  motion_form->addRow(QStringLiteral("Check every (ms):"), m_motion_detection_wait->Row());
  AddMotionPushRows(settings_column, motion_form);
  m_notification_threshold_text = new QLabel(settings_column);
  m_notification_threshold_stepper = NewStepper(1, 9, 1, settings_column);
  motion_form->addRow(NewRow({m_notification_threshold_text, m_notification_threshold_stepper}));
  m_record_motion_events = new QCheckBox(QStringLiteral("Record Motion Events"), settings_column);
  motion_form->addRow(m_record_motion_events);
  m_motion_event_threshold_text = new QLabel(settings_column);
  m_motion_event_threshold_stepper = NewStepper(1, 9, 1, settings_column);
  motion_form->addRow(NewRow({m_motion_event_threshold_text, m_motion_event_threshold_stepper}));
  // The switches above them show and hide the two thresholds: the rows
  // below stay where they are.
  KeepRoomWhenHidden({m_notification_threshold_text, m_notification_threshold_stepper, m_motion_event_threshold_text,
                      m_motion_event_threshold_stepper});
  AddMotionEventsFolderRows(settings_column, motion_form, 10, 1000000);
  motion_columns->addWidget(settings_column, 1, Qt::AlignTop);

  auto* zones_column = new QVBoxLayout;
  m_motion_detection_zones = new QCheckBox(QStringLiteral("Use Motion Detection Zones"), m_motion_tab);
  zones_column->addWidget(m_motion_detection_zones);
  m_motion_detection_zones_box = new QWidget(m_motion_tab);
  auto* zones = new QVBoxLayout(m_motion_detection_zones_box);
  zones->setContentsMargins(0, 0, 0, 0);
  m_motion_detection_zone_grid_size = NewStepper(2, 16, 1, m_motion_detection_zones_box);
  m_motion_detection_zone_grid_size_label = new QLabel(m_motion_detection_zones_box);
  m_select_all_motion_detection_zone_grids =
      new QPushButton(QStringLiteral("Select All"), m_motion_detection_zones_box);
  m_clear_all_motion_detection_zone_grids = new QPushButton(QStringLiteral("Clear All"), m_motion_detection_zones_box);
  zones->addLayout(NewRow({m_motion_detection_zone_grid_size, m_motion_detection_zone_grid_size_label,
                           m_select_all_motion_detection_zone_grids, m_clear_all_motion_detection_zone_grids}));
  zones_column->addWidget(m_motion_detection_zones_box);
  // The picture stays in place when the zones switch shows or hides its
  // row.
  KeepRoomWhenHidden({m_motion_detection_zones_box});
  m_motion_detection_image_view = new MyImageView(m_motion_tab);
  m_motion_detection_image_view->setFixedSize(kPreviewWidth, kPreviewHeight);
  zones_column->addWidget(m_motion_detection_image_view);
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
  schedule->addLayout(NewRow({m_add_schedule_item_button, m_remove_schedule_item_button}));
  // The selected item's editors: when it starts, then what it does. They
  // keep their room while no item is selected, so that selecting one moves
  // nothing (the table and its buttons above all).
  m_schedule_settings_box = new QWidget(m_schedule_box);
  auto* item_form = new QVBoxLayout(m_schedule_settings_box);
  item_form->setContentsMargins(0, 0, 0, 0);
  m_day = NewMenu(m_schedule_settings_box);
  m_hour = NewMenu(m_schedule_settings_box);
  m_minute = NewMenu(m_schedule_settings_box);
  m_schedule_send_push_notifications = new QCheckBox(QStringLiteral("Push Notifications"), m_schedule_settings_box);
  m_schedule_record_motion_events = new QCheckBox(QStringLiteral("Record Motion Events"), m_schedule_settings_box);
  item_form->addLayout(
      NewRow({m_day, m_hour, new QLabel(QStringLiteral(":"), m_schedule_settings_box), m_minute}));
  item_form->addLayout(NewRow({m_schedule_send_push_notifications, m_schedule_record_motion_events}));
  KeepRoomWhenHidden({m_schedule_settings_box});
  schedule->addWidget(m_schedule_settings_box);
  scheduling->addWidget(m_schedule_box);
  m_main_tab_view->addTab(m_scheduling_tab_view_item, QStringLiteral("Scheduling"));
  // Every part of every tab is present now: the tabs get the room the
  // fullest of them needs, so that turning motion detection, zones or a
  // schedule item's editors on or off never resizes them; the column
  // scrolls when the window is lower than that.
  m_main_tab_view->setMinimumSize(m_main_tab_view->minimumSizeHint());

  // ---- Options ----
  auto* options = new QGroupBox(QStringLiteral("Options"), content);
  auto* options_form = new QVBoxLayout(options);
  m_sort_order_combo_box = NewMenu(options);
  for (int i = 1; i <= 16; ++i) m_sort_order_combo_box->addItem(QString::number(i));
  m_encryption = NewMenu(options);
  options_form->addLayout(NewRow({new QLabel(QStringLiteral("Order in viewers' lists:"), options),
                                  m_sort_order_combo_box, new QLabel(QStringLiteral("Encryption:"), options),
                                  m_encryption}));

  AddPortRangeRows(options, options_form);

  m_more_info_button = new QPushButton(QStringLiteral("More Info..."), options);
  options_form->addLayout(BuildRouterRow(options, m_more_info_button));

  m_enable_public_proxy = new QCheckBox(QStringLiteral("Run a Public Proxy"), options);
  m_public_proxy_status_label = NewPlainLabel(options);
  options_form->addLayout(NewRow({m_enable_public_proxy, m_public_proxy_status_label}));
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
  // Texts and buttons that come and go in a row keep its height, so that the
  // switch in it and the rows below do not move.
  KeepRoomWhenHidden({m_more_info_button, m_public_proxy_status_label});
  right->addWidget(options);
  // Room the window has beyond what the column needs goes below it: what
  // shows or hides there moves nothing above it.
  right->addStretch(1);
  column->LeaveWheelToUnfocusedControls();
}
