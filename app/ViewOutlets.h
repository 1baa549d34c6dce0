// ViewOutlets: the controls that both views of the preferences window have
// (the multi-camera panel's PanelOutlets and the single-camera view's
// SingleViewOutlets), the sections of them that both build alike, and the
// small builders both layouts are made of. Like the views' own outlets it
// only builds controls, places them and gives them their ranges; it decides
// nothing about what they show.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <initializer_list>
#include <vector>

#include "app/ImageView.h"

// The size previews (and the zone editor over them) are drawn at.
constexpr int kPreviewWidth = 320;
constexpr int kPreviewHeight = 240;

// A row of the widgets, in order, pushed to the left.
QHBoxLayout* NewRow(std::initializer_list<QWidget*> widgets);
// A menu as wide as its longest item, whatever the items it gets later: a
// layout never narrows it below that, so its choice is always read whole.
QComboBox* NewMenu(QWidget* parent);
// The widgets keep their room in the layout while hidden, so that showing
// or hiding them moves nothing around them.
void KeepRoomWhenHidden(std::initializer_list<QWidget*> widgets);

// A horizontal slider whose value is saved when the user lets go, not at
// every step of a drag, with that value shown beside it: the value as set,
// also when the program sets it quietly, and the place it is dragged to
// while the user drags.
class ValueSlider : public QSlider {
 public:
  explicit ValueSlider(QWidget* parent);
  QLabel* ValueLabel() const { return m_value_label; }
  // The slider and its value side by side, for a row of a form.
  QHBoxLayout* Row();

 protected:
  void sliderChange(SliderChange change) override;

 private:
  QLabel* m_value_label;
};
ValueSlider* NewSlider(QWidget* parent);
// A stepper over minimum to maximum by step, whose typed digits count once
// the field is left or Return is pressed.
QSpinBox* NewStepper(int minimum, int maximum, int step, QWidget* parent);
// A bar that is either empty or full (0 or 1): motion or sound, or none.
QProgressBar* NewLevelMeter(QWidget* parent);
// A label for text from outside the program (a camera's reply, a router's
// or the relay connection's status): it shows the characters it is given,
// never reads them as markup or links.
QLabel* NewPlainLabel(QWidget* parent);
// The same for a text that takes a whole row: it wraps within the width
// the window has and never widens the window, however long it is. The row
// keeps room for kPlainTextRowLines lines whether it holds text or not, so
// that a text coming or going moves nothing; a longer text scrolls within
// that room, so none of it is lost. Returns the row to place; *label is the
// label it shows the text in.
inline constexpr int kPlainTextRowLines = 3;
QScrollArea* NewPlainTextRow(QWidget* parent, QLabel** label);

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

struct ViewOutlets {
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
  ValueSlider* m_motion_sensitivity = nullptr;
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

  // Puts a source tab that was taken out of m_tab_view back at its place
  // (the capture device first), under its title.
  void PutSourceTabBack(QWidget* item);

 protected:
  // The "Account" box with the account fields, Start, the automatic start
  // box and the viewer count, as a child of view. Returns the box's form,
  // for the rows a view adds below.
  QFormLayout* BuildAccountBox(QWidget* view);
  // The source tabs, as a child of view. make_device_extra, when given,
  // makes a view's own control for the capture device tab (a child of
  // m_tab_view_item_0), which takes the row below the tab's two menus.
  void BuildSourceTabs(QWidget* view, const std::function<QWidget*()>& make_device_extra = {});
  // The preview of the selected camera, a child of parent, at the top of
  // the row's left end.
  void AddPreview(QWidget* parent, QHBoxLayout* row);
  // The motion push box and, hidden under it, the note that pushes were
  // turned off.
  void AddMotionPushRows(QWidget* parent, QFormLayout* form);
  // The buttons that show and change the motion-events folder, and the
  // folder's size limit in MB from minimum_mb to maximum_mb with its text.
  void AddMotionEventsFolderRows(QWidget* parent, QFormLayout* form, int minimum_mb, int maximum_mb);
  // The UDP port range switch, its two fields and its explanation; the
  // switch and the explanation stay hidden until a view shows them. The
  // fields keep their room when hidden.
  void AddPortRangeRows(QWidget* options, QVBoxLayout* form);
  // The row of the router switch and its status text, then extra (when
  // given). The text wraps within the room the row leaves it and never
  // widens the window, however long the router's answer.
  QHBoxLayout* BuildRouterRow(QWidget* options, QWidget* extra = nullptr);
};
