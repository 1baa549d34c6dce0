// PanelOutlets: the controls of the preferences window and their layout. The
// view (TaviSourceView2) holds every control under the name it acts on; this
// component only builds them, places them and gives them their ranges. It
// decides nothing about what they show.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QWidget>

#include <vector>

#include "app/ImageView.h"
#include "app/MyImageView.h"

// A column of radio buttons; the selected row stands for a setting.
class RadioMatrix : public QWidget {
 public:
  RadioMatrix(const std::vector<QString>& titles, QWidget* parent);
  // The selected row, -1 when none.
  int SelectedRow() const;
  // Selects the row (an unknown row selects nothing) without telling anyone.
  void SelectRow(int row);
  QRadioButton* Row(int row) const { return v_rows.at(static_cast<size_t>(row)); }
  // idClicked(row) is sent only for the user's own clicks.
  QButtonGroup* Group() const { return m_group; }

 private:
  QButtonGroup* m_group;
  std::vector<QRadioButton*> v_rows;
};

// Shows the dark red note under the motion push box that says pushes were
// turned off because the account has no device to push to. Both views show
// it the same way.
void ShowNoPushDeviceNote(QLabel* note);

struct PanelOutlets {
  // Builds every control as a child of view and lays them out.
  void BuildLayout(QWidget* view);

  // Cameras
  QListWidget* m_cameras_table = nullptr;
  QPushButton* m_add_camera_button = nullptr;
  QPushButton* m_remove_camera_button = nullptr;

  // Account and running state
  QLineEdit* m_email = nullptr;
  QLineEdit* m_pass = nullptr;
  QLineEdit* m_desc = nullptr;
  QPushButton* m_go = nullptr;
  QCheckBox* m_auto = nullptr;
  QLabel* m_num_connected = nullptr;
  QLabel* m_mjpeg_error = nullptr;

  // Source: a capture device of the computer, or a network camera
  QTabWidget* m_tab_view = nullptr;
  QWidget* m_tab_view_item_0 = nullptr;
  QWidget* m_tab_view_item_1 = nullptr;
  QComboBox* m_video = nullptr;
  QComboBox* m_audio = nullptr;
  QCheckBox* m_android_audio = nullptr;
  QLineEdit* m_mjpeg_url = nullptr;
  QLineEdit* m_mjpeg_login = nullptr;
  QLineEdit* m_mjpeg_pass = nullptr;
  RadioMatrix* m_radio = nullptr;
  QPushButton* m_help_button = nullptr;

  // Main tabs: 0 preview, 1 motion detection, 2 scheduling
  QTabWidget* m_main_tab_view = nullptr;

  // Tab 0: preview, levels, picture quality and sound detection
  ImageView* m_mjpeg_image_view = nullptr;
  QProgressBar* m_motion_detected = nullptr;
  QProgressBar* m_sound_detected = nullptr;
  QSlider* m_image_compression_factor = nullptr;
  QCheckBox* m_enable_sound_detection = nullptr;
  QWidget* m_sound_detection_settings_box = nullptr;
  QSlider* m_sound_sensitivity = nullptr;
  QCheckBox* m_send_sound_push_notifications = nullptr;

  // Tab 1: motion detection
  QWidget* m_motion_tab = nullptr;
  QCheckBox* m_enable_motion_detection = nullptr;
  QSlider* m_motion_sensitivity = nullptr;
  QSlider* m_motion_detection_wait = nullptr;
  QCheckBox* m_send_push_notifications = nullptr;
  QLabel* m_send_push_notifications_text = nullptr;
  QLabel* m_notification_threshold_text = nullptr;
  QSpinBox* m_notification_threshold_stepper = nullptr;
  QCheckBox* m_record_motion_events = nullptr;
  QLabel* m_motion_event_threshold_text = nullptr;
  QSpinBox* m_motion_event_threshold_stepper = nullptr;
  QSpinBox* m_motion_events_folder_limit = nullptr;
  QLabel* m_motion_events_folder_limit_label = nullptr;
  QPushButton* m_view_motion_events_folder_button = nullptr;
  QPushButton* m_change_motion_events_folder_button = nullptr;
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

  // Options of every camera: viewers' list order, encryption, ports, router, public proxy
  QComboBox* m_sort_order_combo_box = nullptr;
  QComboBox* m_encryption = nullptr;
  QCheckBox* m_set_port_range = nullptr;
  QLabel* m_set_port_range_text = nullptr;
  QLineEdit* m_port_range_start = nullptr;
  QLabel* m_port_range_to = nullptr;
  QLineEdit* m_port_range_end = nullptr;
  QCheckBox* m_auto_config_router = nullptr;
  QLabel* m_auto_config_router_text = nullptr;
  QPushButton* m_more_info_button = nullptr;
  QCheckBox* m_enable_public_proxy = nullptr;
  QWidget* m_public_proxy_box = nullptr;
  RadioMatrix* m_public_proxy_radio = nullptr;
  QLineEdit* m_public_proxy_port = nullptr;
  QLabel* m_public_proxy_status_label = nullptr;
};
