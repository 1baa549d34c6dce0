// SingleViewOutlets: the controls of the single-camera view and their
// layout. The view (TaviSourceView) holds every control under the name it
// acts on; this component only builds them, places them and gives them
// their ranges. It decides nothing about what they show.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QWidget>

#include "app/ImageView.h"
#include "app/PanelOutlets.h"

struct SingleViewOutlets {
  // Builds every control as a child of view and lays them out.
  void BuildLayout(QWidget* view);

  // Account and running state
  QLineEdit* m_email = nullptr;
  QLineEdit* m_pass = nullptr;
  QLineEdit* m_desc = nullptr;
  QPushButton* m_go = nullptr;
  QCheckBox* m_auto = nullptr;
  QLabel* m_num_connected = nullptr;

  // Source: tab 0 a capture device of the computer, tab 1 a network camera
  QTabWidget* m_tab_view = nullptr;
  QWidget* m_tab_view_item_0 = nullptr;
  QWidget* m_tab_view_item_1 = nullptr;
  QComboBox* m_video = nullptr;
  QComboBox* m_audio = nullptr;
  QLineEdit* m_mjpeg_url = nullptr;
  QLineEdit* m_mjpeg_login = nullptr;
  QLineEdit* m_mjpeg_pass = nullptr;
  RadioMatrix* m_radio = nullptr;
  QPushButton* m_help_button = nullptr;

  // Preview and motion detection
  ImageView* m_mjpeg_image_view = nullptr;
  QProgressBar* m_motion_detected = nullptr;
  QSlider* m_motion_sensitivity = nullptr;
  QCheckBox* m_send_push_notifications = nullptr;
  QLabel* m_send_push_notifications_text = nullptr;
  QCheckBox* m_record_motion_events = nullptr;
  QPushButton* m_view_motion_events_folder_button = nullptr;
  QPushButton* m_change_motion_events_folder_button = nullptr;
  QSpinBox* m_motion_events_folder_limit = nullptr;
  QLabel* m_motion_events_folder_limit_label = nullptr;

  // Ports and router
  QCheckBox* m_set_port_range = nullptr;
  QLabel* m_set_port_range_text = nullptr;
  QLineEdit* m_port_range_start = nullptr;
  QLabel* m_port_range_to = nullptr;
  QLineEdit* m_port_range_end = nullptr;
  QCheckBox* m_auto_config_router = nullptr;
  QLabel* m_auto_config_router_text = nullptr;
};
