// PanelOutlets: the controls of the preferences window and their layout. The
// view (TaviSourceView2) holds every control under the name it acts on; this
// component only builds them, places them and gives them their ranges. It
// decides nothing about what they show. The controls the single-camera view
// has too, and the sections built alike in both, are ViewOutlets'.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QWidget>

#include "app/MyImageView.h"
#include "app/ViewOutlets.h"

struct PanelOutlets : ViewOutlets {
  // Builds every control as a child of view and lays them out.
  void BuildLayout(QWidget* view);

  // Cameras
  QListWidget* m_cameras_table = nullptr;
  QPushButton* m_add_camera_button = nullptr;
  QPushButton* m_remove_camera_button = nullptr;

  // Running state: the selected camera's last error
  QLabel* m_mjpeg_error = nullptr;

  // Source: sound for Android viewers, on the capture device tab
  QCheckBox* m_android_audio = nullptr;

  // Main tabs: 0 preview, 1 motion detection, 2 scheduling
  QTabWidget* m_main_tab_view = nullptr;

  // Tab 0: preview, levels, picture quality and sound detection
  QProgressBar* m_sound_detected = nullptr;
  ValueSlider* m_image_compression_factor = nullptr;
  QCheckBox* m_enable_sound_detection = nullptr;
  QWidget* m_sound_detection_settings_box = nullptr;
  ValueSlider* m_sound_sensitivity = nullptr;
  QCheckBox* m_send_sound_push_notifications = nullptr;

  // Tab 1: motion detection
  QWidget* m_motion_tab = nullptr;
  QCheckBox* m_enable_motion_detection = nullptr;
  ValueSlider* m_motion_detection_wait = nullptr;
  QLabel* m_notification_threshold_text = nullptr;
  QSpinBox* m_notification_threshold_stepper = nullptr;
  QLabel* m_motion_event_threshold_text = nullptr;
  QSpinBox* m_motion_event_threshold_stepper = nullptr;
  QCheckBox* m_motion_detection_zones = nullptr;
  QWidget* m_motion_detection_zones_box = nullptr;
  QSpinBox* m_motion_detection_zone_grid_size = nullptr;
  QLabel* m_motion_detection_zone_grid_size_label = nullptr;
  QPushButton* m_select_all_motion_detection_zone_grids = nullptr;
  QPushButton* m_clear_all_motion_detection_zone_grids = nullptr;
  MyImageView* m_motion_detection_image_view = nullptr;

  // Tab 2: scheduling
  QWidget* m_scheduling_tab_view_item = nullptr;
  QGroupBox* m_schedule_box = nullptr;
  QTableWidget* m_schedule_table = nullptr;
  QPushButton* m_add_schedule_item_button = nullptr;
  QPushButton* m_remove_schedule_item_button = nullptr;
  QWidget* m_schedule_settings_box = nullptr;
  QComboBox* m_day = nullptr;
  QComboBox* m_hour = nullptr;
  QComboBox* m_minute = nullptr;
  QCheckBox* m_schedule_send_push_notifications = nullptr;
  QCheckBox* m_schedule_record_motion_events = nullptr;

  // Options of every camera: viewers' list order, encryption, router help,
  // public proxy
  QComboBox* m_sort_order_combo_box = nullptr;
  QComboBox* m_encryption = nullptr;
  QPushButton* m_more_info_button = nullptr;
  QCheckBox* m_enable_public_proxy = nullptr;
  QWidget* m_public_proxy_box = nullptr;
  RadioMatrix* m_public_proxy_radio = nullptr;
  QLineEdit* m_public_proxy_port = nullptr;
  QLabel* m_public_proxy_status_label = nullptr;
};
