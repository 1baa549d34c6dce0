/*
 * A Qt widget that ties a camera source's preference controls to per-camera CameraSettings records
 * and to global settings, and starts and stops capture through a CameraManager. ConnectControls
 * routes each widget signal to a handler that receives the sending widget. The handler compares
 * that pointer to pick the field, reads the selected camera's record, changes that one value and
 * saves at once. Every save result passes through Saved, which puts the controls back from storage
 * when the save failed. viewDidLoad must run after construction: it fills the menus and loads
 * camera 0, creates the camera manager and may start capture. The engine callbacks at the end then
 * update the preview, the status texts and the connection count, guarded by m_is_stopped and
 * m_selected_camera_table_index.
 */
#include "app/TaviSourceView2.h"

#include <QSignalBlocker>

#include <cstdarg>
#include <cstdio>
#include <tuple>

#include "app/Dialogs.h"
#include "app/PanelRules.h"
#include "app/ProgramStart.h"
#include "app/TaviSourceAppDelegate.h"
#include "app/ViewSteps.h"
#include "engine/FrameStore.h"
#include "foundation/CameraSettings.h"
#include "foundation/GlobalSettings.h"
#include "foundation/ThreadData.h"
#include "foundation/Utilities.h"
#include "platform/Clock.h"
#include "platform/SettingsStore.h"

namespace {

// Q and S convert between std::string and QString; both sides treat the std::string as UTF-8.
QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

// The format attribute lets GCC and Clang check each call's arguments against its format string,
// as for printf.
QString Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
QString Printf(const char* format, ...) {
  // Output is cut to 255 bytes plus the terminator; every format in this file stays far shorter.
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  return QString::fromUtf8(text);
}

// A line for the console log.
void Log(const QString& line) { PrintLine(line.toUtf8().constData()); }

// Returns the row of the first selected item, or -1 when nothing is selected. Callers still check
// the row against the record's schedule item count before they index with it.
int SelectedRow(QTableWidget* table) {
  const QList<QTableWidgetItem*> selected = table->selectedItems();
  return selected.isEmpty() ? -1 : selected.first()->row();
}

}  // namespace

// Builds the widgets and wires their signals; the menus, ranges and values stay empty until
// viewDidLoad fills them.
TaviSourceView2::TaviSourceView2(TaviSourceAppDelegate& delegate, ViewEnvironment environment, QWidget* parent)
    : QWidget(parent), m_delegate(delegate), m_environment(std::move(environment)) {
  BuildLayout(this);
  ConnectControls();
}

// Releasing the manager in the body means it is destroyed while the child widgets still exist; the
// QWidget base destructor deletes them only afterwards.
TaviSourceView2::~TaviSourceView2() { p_camera_manager.reset(); }

// Each lambda captures its own widget and passes it as the sender, so one handler serves many
// controls. Where the signal is user-only (textEdited, clicked, activated), loading values in code
// does not write them back. valueChanged has no such limit, so code that sets slider and spin box
// values goes through SetValueQuietly or a QSignalBlocker.
void TaviSourceView2::ConnectControls() {
  for (QLineEdit* field : {m_email, m_pass, m_desc, m_mjpeg_url, m_mjpeg_login, m_mjpeg_pass, m_port_range_start,
                           m_port_range_end, m_public_proxy_port}) {
    // textEdited fires only for typing, not for setText, so LoadCameraSettingsFromIndex can fill
    // these fields without saving.
    connect(field, &QLineEdit::textEdited, this, [this, field] { controlTextDidChange(field); });
  }
  // Return in the login or password field acts like pressing Start, but only while Start is
  // enabled.
  connect(m_email, &QLineEdit::returnPressed, this, [this] { onEnter(); });
  connect(m_pass, &QLineEdit::returnPressed, this, [this] { onEnter(); });
  connect(m_go, &QPushButton::clicked, this, [this] { onGo(); });

  for (QCheckBox* box : {m_auto, m_auto_config_router, m_set_port_range, m_android_audio, m_enable_motion_detection,
                         m_enable_sound_detection, m_motion_detection_zones}) {
    // clicked, unlike toggled, is not emitted by setChecked, so loading a camera does not trigger
    // saves.
    connect(box, &QCheckBox::clicked, this, [this, box] { onGUIControlChanged(box); });
  }
  for (QComboBox* box : {m_video, m_audio, m_sort_order_combo_box, m_encryption}) {
    // activated is emitted only for a choice made by the user, not for setCurrentIndex.
    connect(box, &QComboBox::activated, this, [this, box] { onGUIControlChanged(box); });
  }
  connect(m_radio->Group(), &QButtonGroup::idClicked, this, [this] { onGUIControlChanged(m_radio); });
  for (QSlider* slider : {m_image_compression_factor, m_motion_detection_wait}) {
    // valueChanged also fires for setValue and setRange, which is why code-made changes to these
    // sliders are silenced.
    connect(slider, &QSlider::valueChanged, this, [this, slider] { onGUIControlChanged(slider); });
  }
  for (QSpinBox* stepper : {m_motion_events_folder_limit, m_motion_detection_zone_grid_size,
                            m_motion_event_threshold_stepper, m_notification_threshold_stepper}) {
    connect(stepper, &QSpinBox::valueChanged, this, [this, stepper] { onGUIControlChanged(stepper); });
  }

  // These controls go to a separate handler which, after saving, also calls SetSettingsChanged for
  // the camera.
  for (QSlider* slider : {m_motion_sensitivity, m_sound_sensitivity}) {
    connect(slider, &QSlider::valueChanged, this, [this, slider] { onMotionDetectionControlChanged(slider); });
  }
  for (QCheckBox* box : {m_send_push_notifications, m_record_motion_events, m_send_sound_push_notifications}) {
    connect(box, &QCheckBox::clicked, this, [this, box] { onMotionDetectionControlChanged(box); });
  }

  connect(m_enable_public_proxy, &QCheckBox::clicked, this,
          [this] { onPublicProxyControlChanged(m_enable_public_proxy); });
  connect(m_public_proxy_radio->Group(), &QButtonGroup::idClicked, this,
          [this] { onPublicProxyControlChanged(m_public_proxy_radio); });

  // Code that adds, removes or switches source tabs blocks this widget's signals, so only a tab
  // switch by the user stores a source type.
  connect(m_tab_view, &QTabWidget::currentChanged, this, [this](int index) {
    if (QWidget* item = m_tab_view->widget(index)) tabViewWillSelect(item);
  });
  // The current row is the selected camera; changing it loads that camera's record into every
  // control.
  connect(m_cameras_table, &QListWidget::currentRowChanged, this, [this] { camerasTableSelectionDidChange(); });
  connect(m_cameras_table, &QListWidget::itemSelectionChanged, this, [this] {
    // One camera is always selected: an emptied selection goes back to the
    // current row.
    if (m_cameras_table->selectedItems().isEmpty() && m_cameras_table->currentItem() != nullptr) {
      // Re-selecting the current item keeps the list from ever showing no selection, for example
      // after a click on empty space.
      m_cameras_table->currentItem()->setSelected(true);
    }
  });
  connect(m_schedule_table, &QTableWidget::itemSelectionChanged, this, [this] { scheduleTableSelectionDidChange(); });

  connect(m_add_camera_button, &QPushButton::clicked, this, [this] { onAddCamera(); });
  connect(m_remove_camera_button, &QPushButton::clicked, this, [this] { onRemoveCamera(); });
  connect(m_add_schedule_item_button, &QPushButton::clicked, this, [this] { onAddScheduleItem(); });
  connect(m_remove_schedule_item_button, &QPushButton::clicked, this, [this] { onRemoveScheduleItem(); });
  for (QComboBox* box : {m_day, m_hour, m_minute}) {
    connect(box, &QComboBox::activated, this, [this, box] { onScheduleControlChanged(box); });
  }
  for (QCheckBox* box : {m_schedule_send_push_notifications, m_schedule_record_motion_events}) {
    connect(box, &QCheckBox::clicked, this, [this, box] { onScheduleControlChanged(box); });
  }
  for (QPushButton* button : {m_select_all_motion_detection_zone_grids, m_clear_all_motion_detection_zone_grids}) {
    connect(button, &QPushButton::clicked, this, [this, button] { onSelectOrClearAllMotionDetectionGridZones(button); });
  }
  connect(m_view_motion_events_folder_button, &QPushButton::clicked, this, [this] { onViewMotionEventsFolder(); });
  connect(m_change_motion_events_folder_button, &QPushButton::clicked, this, [this] { onChangeMotionEventsFolder(); });
  connect(m_help_button, &QPushButton::clicked, this, [this] { onHelp(); });
  connect(m_more_info_button, &QPushButton::clicked, this, [this] { onMoreInfo(); });
}

// ---------------------------------------------------------------------------
// Loading

void TaviSourceView2::viewDidLoad() {
  // m_is_stopped starts true, so the first LoadCameraSettingsFromIndex selects the stored source
  // tab instead of hiding the other one.
  InitFrameStore();
  m_is_stopped = true;
  // The reference time for PreviewRedrawDue, which spaces out preview redraws.
  m_last_time_updated_preview = Now();
  // Start stays off until the credential check further down.
  m_go->setEnabled(false);
  m_remove_camera_button->setEnabled(false);
  m_add_camera_button->setEnabled(true);

  // A new range moves a value that lies outside it; that is no change of
  // the user's.
  for (const auto& [slider, minimum, maximum] : {std::tuple<QSlider*, int, int>{m_motion_sensitivity, 0, 56},
                                                 {m_image_compression_factor, 0, 50},
                                                 {m_motion_detection_wait, 500, 5000},
                                                 {m_sound_sensitivity, 1023, 32767}}) {
    // The blocker lasts one loop pass. Setting the range can clamp the current value without a
    // signal: for example, the wait slider's value rises to 500 when its range becomes 500..5000.
    // The stored value is put in later by LoadCameraSettingsFromIndex.
    const QSignalBlocker quiet(slider);
    slider->setRange(minimum, maximum);
  }

  m_day->clear();
  // Each day item carries DayChoice.day as data; schedule code finds and reads items by that data,
  // never by position.
  for (const DayChoice& choice : kDayChoices) m_day->addItem(QString::fromUtf8(choice.title), choice.day);
  m_hour->clear();
  // Items "00" to "23" carry their hour as data, for example "07" carries 7.
  for (int hour = 0; hour < 24; ++hour) m_hour->addItem(Printf("%02u", static_cast<unsigned>(hour)), hour);
  m_minute->clear();
  for (int minute = 0; minute < 60; ++minute) m_minute->addItem(Printf("%02u", static_cast<unsigned>(minute)), minute);
  // Index 7 is "07". It is only the starting choice; selecting a schedule item replaces it with
  // that item's hour.
  m_hour->setCurrentIndex(7);

  // Without a device lister the list is empty, the video menu stays empty and the audio menu holds
  // only the no-audio item.
  v_devices = m_environment.list_devices ? m_environment.list_devices() : std::vector<CaptureDeviceInfo>{};
  m_video->clear();
  m_audio->clear();
  for (const CaptureDeviceInfo& device : v_devices) {
    QComboBox* box = device.type == CaptureMediaType::kVideo ? m_video : m_audio;
    // Numbering uses the count of the box the device goes into, so video and audio are numbered
    // separately. For example, video A, audio B, video C give "1 - A" and "2 - C" for video and "1
    // - B" for audio. The item data is the device's unique_id, which SelectItemWithData matches
    // against stored IDs.
    box->addItem(QStringLiteral("%1 - %2").arg(box->count() + 1).arg(Q(device.name)), Q(device.unique_id));
  }
  SelectDefaultVideoDevice();
  // The no-audio item is always last and has no data, so handlers recognise it by this index. With
  // two audio devices it gets index 2 and the label "3 - " followed by the kNoAudio text.
  m_no_audio_index = m_audio->count();
  m_audio->addItem(QStringLiteral("%1 - %2").arg(m_no_audio_index + 1).arg(QString::fromUtf8(kNoAudio)), QVariant());
  SelectDefaultAudioDevice();

  m_encryption->clear();
  // The data values 0, 1 and -1 are what settings.Encryption stores; loading finds the item by
  // that value.
  m_encryption->addItem(QStringLiteral("Auto"), 0);
  m_encryption->addItem(QStringLiteral("On"), 1);
  m_encryption->addItem(QStringLiteral("Off"), -1);

  // Every load begins on camera 0, both in the view and in the global selected camera.
  m_selected_camera_table_index = 0;
  SetSelectedCamera(0);
  {
    // With signals blocked, setCurrentRow(0) does not run camerasTableSelectionDidChange; the
    // camera's settings are loaded explicitly just below instead.
    const QSignalBlocker quiet(m_cameras_table);
    ReloadCamerasTable();
    m_cameras_table->setCurrentRow(0);
  }
  LoadCameraSettingsFromIndex(0);

  LoadGlobalControls();
  LoadPortRangeFields(*this);

  // This first check needs only the shown login and password; ApplyStartRule, used after edits,
  // also requires every camera's credentials.
  if (!m_email->text().isEmpty() && !m_pass->text().isEmpty()) SetStartEnabled(true);
  const u32 count = GetNumCameras();
  // Remove needs at least two cameras, because the last one cannot go; Add stops at kMaxCameras.
  if (count >= 2) m_remove_camera_button->setEnabled(true);
  if (count >= static_cast<u32>(kMaxCameras)) m_add_camera_button->setEnabled(false);

  // The manager must exist before startCapture or stopCapture dereference it, and the automatic
  // start below can call startCapture.
  p_camera_manager = std::make_unique<CameraManager>(*m_environment.timers, m_environment.bodies);

  m_auto_config_router_text->clear();
  m_more_info_button->hide();
  m_more_info_url = QUrl();
  m_public_proxy_status_label->clear();
  // The port field is filled from the stored global value; it is read and checked again only when
  // Start is pressed.
  m_public_proxy_port->setText(QString::number(GetPublicProxyPort()));

  // The automatic start comes last, so that it checks and stores what the
  // controls now hold.
  StartOrBringUpWindow(*this, m_delegate, m_environment.has_status_item,
                       AreAllCameraLoginsAndPasswordsSet() && GetAutoStart());
}

// Copies the global switches into their controls and shows or hides the dependent proxy widgets.
// It runs at load and when Saved puts controls back after a failed save.
void TaviSourceView2::LoadGlobalControls() {
  m_auto->setChecked(GetAutoStart());
  LoadPortRangeSwitch(*this);
  m_auto_config_router->setChecked(GetAutoConfigRouter());
  const bool proxy = GetPublicProxyEnabled();
  m_enable_public_proxy->setChecked(proxy);
  m_public_proxy_box->setVisible(proxy);
  m_public_proxy_status_label->setVisible(proxy);
  const bool proxy_automatic = GetPublicProxyAutoConfigRouter();
  // Row 0 means the router is configured automatically, row 1 means a manual port; the port field
  // shows only for the manual choice.
  m_public_proxy_radio->SelectRow(proxy_automatic ? 0 : 1);
  m_public_proxy_port->setVisible(!proxy_automatic);
}

// Takes the first device of the given type in v_devices order, selects its menu item by unique_id
// and returns it. When no device of that type exists, it returns nullopt and leaves the menu as it
// is.
std::optional<CaptureDeviceInfo> TaviSourceView2::SelectDefaultDevice(CaptureMediaType type, QComboBox* menu) {
  // The system names no default device: the first one listed stands for it.
  for (const CaptureDeviceInfo& device : v_devices) {
    if (device.type != type) continue;
    SelectItemWithData(menu, Q(device.unique_id));
    return device;
  }
  return std::nullopt;
}

std::optional<CaptureDeviceInfo> TaviSourceView2::SelectDefaultVideoDevice() {
  return SelectDefaultDevice(CaptureMediaType::kVideo, m_video);
}

std::optional<CaptureDeviceInfo> TaviSourceView2::SelectDefaultAudioDevice() {
  return SelectDefaultDevice(CaptureMediaType::kAudio, m_audio);
}

// Loads every per-camera control from camera index's stored record. Slider and spin box values go
// through SetValueQuietly, so no handler writes them back. A record with no stored video or audio
// choice gets the default devices, which are saved once at the end.
void TaviSourceView2::LoadCameraSettingsFromIndex(int index) {
  CameraSettings settings(index);
  bool save = false;

  m_email->setText(Q(settings.Login));
  m_pass->setText(Q(settings.Password));
  m_desc->setText(Q(settings.Description));

  // While running, only the tab of the record's source type stays. While stopped, both tabs exist
  // and the stored tab is selected when its index is in range. Signals are blocked so
  // tabViewWillSelect does not save it again.
  if (!m_is_stopped) {
    ShowOnlySourceTab(settings.Type);
  } else if (settings.Type >= 0 && settings.Type < m_tab_view->count()) {
    const QSignalBlocker quiet(m_tab_view);
    m_tab_view->setCurrentIndex(settings.Type);
  }

  if (!settings.LastVideoID.empty()) {
    // A device that is not present leaves the menu as it is; the stored
    // choice stays for when it comes back.
    SelectItemWithData(m_video, Q(settings.LastVideoID));
  } else if (const auto device = SelectDefaultVideoDevice()) {
    settings.LastVideoID = device->unique_id;
    save = true;
  }
  if (!settings.LastAudioID.empty()) {
    // kNoAudio is stored as the audio ID to mean no audio. Its menu item has no data, so it is
    // chosen by index.
    if (settings.LastAudioID == kNoAudio) {
      m_audio->setCurrentIndex(m_no_audio_index);
    } else {
      SelectItemWithData(m_audio, Q(settings.LastAudioID));
    }
  } else {
    // An empty audio choice becomes the first audio device, or kNoAudio when none exists; either
    // way the record is saved.
    const auto device = SelectDefaultAudioDevice();
    if (device) {
      settings.LastAudioID = device->unique_id;
    } else {
      settings.LastAudioID = kNoAudio;
      m_audio->setCurrentIndex(m_no_audio_index);
    }
    save = true;
  }

  m_android_audio->setChecked(settings.AndroidAudio);
  m_mjpeg_login->setText(Q(settings.MJPEGLogin));
  m_mjpeg_pass->setText(Q(settings.MJPEGPass));
  m_radio->SelectRow(settings.MJPEGType);
  m_mjpeg_url->setText(Q(settings.MJPEGURL));

  m_enable_motion_detection->setChecked(settings.DetectMotion);
  SetValueQuietly(m_motion_sensitivity, settings.MotionSensitivity);
  m_send_push_notifications->setChecked(settings.SendMotionDetectionPushNotifications);
  m_record_motion_events->setChecked(settings.RecordMotionEvents);

  SetValueQuietly(m_motion_events_folder_limit, settings.MotionEventsFolderLimit);
  FormatMotionEventsFolderLimit(settings.MotionEventsFolderLimit);

  // The zones checkbox is on for any stored grid size of 1 or more.
  m_motion_detection_zones->setChecked(settings.MotionDetectionZoneGridSize >= 1);

  m_notification_threshold_text->setText(Printf("Notification Threshold : %d", settings.NotificationThreshold));
  SetValueQuietly(m_notification_threshold_stepper, settings.NotificationThreshold);
  // The notification threshold is shown only while push notifications are on, and the image
  // threshold only while recording is on.
  m_notification_threshold_text->setVisible(settings.SendMotionDetectionPushNotifications);
  m_notification_threshold_stepper->setVisible(settings.SendMotionDetectionPushNotifications);

  SetValueQuietly(m_motion_event_threshold_stepper, settings.MotionEventImageThreshold);
  m_motion_event_threshold_text->setText(Printf("Event Image Minimum : %d", settings.MotionEventImageThreshold));
  m_motion_event_threshold_text->setVisible(settings.RecordMotionEvents);
  m_motion_event_threshold_stepper->setVisible(settings.RecordMotionEvents);

  const int n = ZoneGridSizeOf(settings.MotionDetectionZoneGridSize);
  SetValueQuietly(m_motion_detection_zone_grid_size, n);
  m_motion_detection_zone_grid_size_label->setText(Q(FormatZoneGridSize(n)));

  // This runs after the checkboxes above are set, because it reads them to hide the sub-controls
  // of options that are off.
  ShowMotionDetectionSettings(settings.DetectMotion);

  SetValueQuietly(m_image_compression_factor, settings.ImageCompressionFactor);
  SetValueQuietly(m_motion_detection_wait, settings.MotionDetectionWait);

  // The sound controls follow the camera like the motion controls do.
  m_enable_sound_detection->setChecked(settings.DetectSound);
  SetValueQuietly(m_sound_sensitivity, settings.SoundSensitivity);
  m_send_sound_push_notifications->setChecked(settings.SendSoundDetectionPushNotifications);
  m_sound_detection_settings_box->setVisible(settings.DetectSound);

  // With no selection, the reload hides the schedule edit box, so no item of the previous camera
  // stays open.
  m_schedule_table->clearSelection();
  ReloadScheduleTable();

  RetitleForDescription(settings.Description);
  RedrawZoneEditor();

  const int sort_item = SortOrderItemOf(settings.SortOrderIndex);
  // An item index past the end of the menu leaves the current choice as it is.
  if (sort_item < m_sort_order_combo_box->count()) m_sort_order_combo_box->setCurrentIndex(sort_item);
  SelectItemWithData(m_encryption, settings.Encryption);

  // Devices chosen for a camera that had none are stored; not while the
  // controls are put back after a failed save, which this would repeat.
  if (save && !m_save_failures.PuttingBack()) settings.Save(static_cast<u32>(index));
}

// Returns what m_save_failures.Check returns for this save result; callers stop at false. The
// lambda puts the controls back from storage. It captures the schedule row first, because loading
// the camera clears the schedule selection. It calls ApplyStartRule last, because restored
// credentials can change whether Start is allowed.
bool TaviSourceView2::Saved(bool saved) {
  return m_save_failures.Check(saved, *m_environment.dialogs, [this] {
    // The schedule item being edited stays selected.
    const int schedule_row = SelectedRow(m_schedule_table);
    LoadCameraSettingsFromIndex(SelectedCamera());
    if (schedule_row >= 0 && schedule_row < m_schedule_table->rowCount()) m_schedule_table->selectRow(schedule_row);
    ReloadCamerasTable();
    LoadGlobalControls();
    ApplyStartRule();
  });
}

// ---------------------------------------------------------------------------
// Changes made by the user

int TaviSourceView2::SelectedCamera() const { return GetSelectedCamera(); }

// Writes the edited field into the selected camera's record and saves it. The port fields have no
// record field here; they only re-run the Start rule.
void TaviSourceView2::controlTextDidChange(QLineEdit* field) {
  const int camera = SelectedCamera();
  CameraSettings settings(camera);
  const std::string text = S(field->text());
  bool camera_field = true;
  if (field == m_email) {
    settings.Login = text;
  } else if (field == m_pass) {
    settings.Password = text;
  } else if (field == m_mjpeg_url) {
    settings.MJPEGURL = text;
  } else if (field == m_mjpeg_login) {
    settings.MJPEGLogin = text;
  } else if (field == m_mjpeg_pass) {
    settings.MJPEGPass = text;
  } else if (field == m_desc) {
    settings.Description = text;
    // The titles follow the description as it is typed, before the save.
    RetitleForDescription(text);
  } else {
    // The port fields are read when Start is pressed.
    camera_field = false;
  }
  // After a failed save, Saved has already restored the controls, so the list refresh and Start
  // rule below are skipped.
  if (camera_field && !Saved(settings.Save(static_cast<u32>(camera)))) return;
  // Only the description appears in the camera list.
  if (field == m_desc) ReloadCamerasTable();
  ApplyStartRule();
}

// Start needs the shown login and password, and every camera's credentials set. For example,
// camera 0 complete and camera 1 with no password leaves Start disabled.
void TaviSourceView2::ApplyStartRule() {
  SetStartEnabled(!m_email->text().isEmpty() && !m_pass->text().isEmpty() && AreAllCameraLoginsAndPasswordsSet());
}

// Keeps the window's button and the delegate's start and stop control in step.
void TaviSourceView2::SetStartEnabled(bool enabled) {
  m_go->setEnabled(enabled);
  m_delegate.setStartStopEnabled(enabled);
}

// Global switches are saved directly and set save to false. Per-camera controls change one field
// of the selected camera's record, which is saved once at the end. A sender that matches nothing
// saves nothing.
void TaviSourceView2::onGUIControlChanged(QObject* sender) {
  const int camera = SelectedCamera();
  CameraSettings settings(camera);
  bool save = true;
  if (sender == m_auto) {
    Saved(SetAutoStart(m_auto->isChecked()));
    save = false;
  } else if (sender == m_auto_config_router) {
    const bool on = m_auto_config_router->isChecked();
    // The switch's own setting is saved first; if that fails, nothing else is changed.
    if (!Saved(SetAutoConfigRouter(on))) return;
    // Mapping the router and a fixed port range exclude each other.
    if (on && CurrentSettingsStore()->Has("PortRangeSet")) {
      m_set_port_range->setChecked(false);
      ShowPortRangeFields(*this, false);
      Saved(SetPortRangeSet(false));
    }
    save = false;
  } else if (sender == m_set_port_range) {
    const bool on = m_set_port_range->isChecked();
    if (!Saved(SetPortRangeSet(on))) return;
    ShowPortRangeFields(*this, on);
    if (on) {
      m_auto_config_router->setChecked(false);
      Saved(SetAutoConfigRouter(false));
    }
    save = false;
  } else if (sender == m_video) {
    // The item data is the device's unique_id.
    settings.LastVideoID = S(m_video->currentData().toString());
  } else if (sender == m_audio) {
    // The no-audio item has no data, so it is recognised by its index and stored as kNoAudio.
    settings.LastAudioID =
        m_audio->currentIndex() == m_no_audio_index ? std::string(kNoAudio) : S(m_audio->currentData().toString());
  } else if (sender == m_android_audio) {
    settings.AndroidAudio = m_android_audio->isChecked();
  } else if (sender == m_radio) {
    settings.MJPEGType = m_radio->SelectedRow();
  } else if (sender == m_image_compression_factor) {
    settings.ImageCompressionFactor = m_image_compression_factor->value();
  } else if (sender == m_enable_motion_detection) {
    settings.DetectMotion = m_enable_motion_detection->isChecked();
    ShowMotionDetectionSettings(settings.DetectMotion);
  } else if (sender == m_motion_detection_wait) {
    settings.MotionDetectionWait = m_motion_detection_wait->value();
  } else if (sender == m_motion_events_folder_limit) {
    settings.MotionEventsFolderLimit = m_motion_events_folder_limit->value();
    FormatMotionEventsFolderLimit(settings.MotionEventsFolderLimit);
  } else if (sender == m_enable_sound_detection) {
    settings.DetectSound = m_enable_sound_detection->isChecked();
    m_sound_detection_settings_box->setVisible(settings.DetectSound);
  } else if (sender == m_motion_detection_zone_grid_size) {
    const int n = m_motion_detection_zone_grid_size->value();
    settings.MotionDetectionZoneGridSize = n;
    m_motion_detection_zone_grid_size_label->setText(Q(FormatZoneGridSize(n)));
  } else if (sender == m_motion_detection_zones) {
    const bool on = m_motion_detection_zones->isChecked();
    // ZoneGridSizeWithZones derives the stored grid size from the current one and the checkbox.
    settings.MotionDetectionZoneGridSize = ZoneGridSizeWithZones(settings.MotionDetectionZoneGridSize, on);
    m_motion_detection_zones_box->setVisible(on);
  } else if (sender == m_sort_order_combo_box) {
    settings.SortOrderIndex = SortOrderIndexOfItem(m_sort_order_combo_box->currentIndex());
  } else if (sender == m_motion_event_threshold_stepper) {
    settings.MotionEventImageThreshold = m_motion_event_threshold_stepper->value();
    m_motion_event_threshold_text->setText(Printf("Event Image Minimum : %d", settings.MotionEventImageThreshold));
  } else if (sender == m_notification_threshold_stepper) {
    settings.NotificationThreshold = m_notification_threshold_stepper->value();
    m_notification_threshold_text->setText(Printf("Notification Threshold : %d", settings.NotificationThreshold));
  } else if (sender == m_encryption) {
    // The item data is -1, 0 or 1, as set in viewDidLoad.
    settings.Encryption = m_encryption->currentData().toInt();
  } else {
    save = false;
  }
  if (save && !Saved(settings.Save(static_cast<u32>(camera)))) return;
  // The zone editor shows the stored grid, so it is redrawn after the save.
  if (sender == m_motion_detection_zone_grid_size || sender == m_motion_detection_zones) RedrawZoneEditor();
}

// Handles the detection controls. It saves the changed field and, only after a successful save,
// marks the camera with SetSettingsChanged. An unknown sender returns before anything is saved.
void TaviSourceView2::onMotionDetectionControlChanged(QObject* sender) {
  const int camera = SelectedCamera();
  CameraSettings settings(camera);
  if (sender == m_motion_sensitivity) {
    settings.MotionSensitivity = m_motion_sensitivity->value();
    PrintLine("motion sensitivity");
  } else if (sender == m_send_push_notifications) {
    const bool on = m_send_push_notifications->isChecked();
    settings.SendMotionDetectionPushNotifications = on;
    PrintLine("send push");
    // Any click hides the note that TurnOffSendPushNotifications may have shown.
    m_send_push_notifications_text->hide();
    m_notification_threshold_text->setVisible(on);
    m_notification_threshold_stepper->setVisible(on);
  } else if (sender == m_record_motion_events) {
    const bool on = m_record_motion_events->isChecked();
    settings.RecordMotionEvents = on;
    PrintLine("record motion");
    m_motion_event_threshold_text->setVisible(on);
    m_motion_event_threshold_stepper->setVisible(on);
  } else if (sender == m_sound_sensitivity) {
    settings.SoundSensitivity = m_sound_sensitivity->value();
  } else if (sender == m_send_sound_push_notifications) {
    settings.SendSoundDetectionPushNotifications = m_send_sound_push_notifications->isChecked();
  } else {
    return;
  }
  if (!Saved(settings.Save(static_cast<u32>(camera)))) return;
  SetSettingsChanged(camera, 1);
}

// Both settings are global. The dependent widgets change only after a successful save, so they
// keep matching the restored checkbox and radio row.
void TaviSourceView2::onPublicProxyControlChanged(QObject* sender) {
  if (sender == m_enable_public_proxy) {
    const bool on = m_enable_public_proxy->isChecked();
    if (!Saved(SetPublicProxyEnabled(on))) return;
    m_public_proxy_box->setVisible(on);
    m_public_proxy_status_label->setVisible(on);
  } else if (sender == m_public_proxy_radio) {
    // Row 0 is the automatic choice; the manual port field shows only for row 1.
    const bool automatic = m_public_proxy_radio->SelectedRow() == 0;
    if (!Saved(SetPublicProxyAutoConfigRouter(automatic))) return;
    m_public_proxy_port->setVisible(!automatic);
  }
}

// Stores source type 1 for the second source tab and 0 for any other tab. It runs only for tab
// switches made by the user.
void TaviSourceView2::tabViewWillSelect(QWidget* item) {
  const int camera = SelectedCamera();
  CameraSettings settings(camera);
  settings.Type = item == m_tab_view_item_1 ? 1 : 0;
  Saved(settings.Save(static_cast<u32>(camera)));
}

// ---------------------------------------------------------------------------
// Tables

void TaviSourceView2::ReloadCamerasTable() {
  const int count = static_cast<int>(GetNumCameras());
  while (m_cameras_table->count() > count) delete m_cameras_table->takeItem(m_cameras_table->count() - 1);
  while (m_cameras_table->count() < count) m_cameras_table->addItem(QString());
  for (int row = 0; row < count; ++row) {
    m_cameras_table->item(row)->setText(Q(CameraSettings(row).Description));
  }
}

// Sets the row count to the selected camera's schedule item count. It reuses existing cells and
// creates the missing ones. It then refreshes the edit box, since the selected row may no longer
// exist.
void TaviSourceView2::ReloadScheduleTable() {
  const CameraSettings settings(SelectedCamera());
  const int rows = static_cast<int>(settings.ScheduleItems.size());
  m_schedule_table->setRowCount(rows);
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < m_schedule_table->columnCount(); ++column) {
      const QString text = Q(ScheduleCellText(settings.ScheduleItems[static_cast<size_t>(row)], column));
      if (QTableWidgetItem* item = m_schedule_table->item(row, column)) {
        item->setText(text);
      } else {
        m_schedule_table->setItem(row, column, new QTableWidgetItem(text));
      }
    }
  }
  scheduleTableSelectionDidChange();
}

// currentRow is -1 when the list has no current item, and then nothing is loaded. The index and
// the global selected camera are set before loading, because the loader and every handler read
// SelectedCamera().
void TaviSourceView2::camerasTableSelectionDidChange() {
  const int row = m_cameras_table->currentRow();
  if (row < 0) return;
  Log(Printf("changed from %u to %u", static_cast<unsigned>(m_selected_camera_table_index), static_cast<unsigned>(row)));
  m_selected_camera_table_index = row;
  SetSelectedCamera(row);
  LoadCameraSettingsFromIndex(row);
  // Shows the newly selected camera's last error; ReceivedMJPEGError shows errors only for the
  // camera already selected.
  m_mjpeg_error->setText(Q(GetCameraErrorText(row)));
}

// With no valid schedule row, the edit box is hidden and Remove is disabled. Otherwise the row's
// item is copied into the day, hour, minute and checkbox controls.
void TaviSourceView2::scheduleTableSelectionDidChange() {
  const int row = SelectedRow(m_schedule_table);
  const CameraSettings settings(SelectedCamera());
  if (row < 0 || row >= static_cast<int>(settings.ScheduleItems.size())) {
    m_schedule_settings_box->hide();
    m_remove_schedule_item_button->setEnabled(false);
    return;
  }
  const ScheduleItem& item = settings.ScheduleItems[static_cast<size_t>(row)];
  // The menus are matched by their item data, so day, hour and minute values are found without
  // knowing their positions.
  SelectItemWithData(m_day, item.Day);
  SelectItemWithData(m_hour, item.Hour);
  SelectItemWithData(m_minute, item.Minute);
  m_schedule_send_push_notifications->setChecked(item.SendPushNotifications);
  m_schedule_record_motion_events->setChecked(item.RecordMotionEvents);
  m_schedule_settings_box->show();
  m_remove_schedule_item_button->setEnabled(true);
}

// ---------------------------------------------------------------------------
// Cameras, schedule, zones, folders

void TaviSourceView2::onAddCamera() {
  // A negative index means no camera was added, and nothing changes.
  const int index = AddCamera();
  if (index < 0) return;
  ReloadCamerasTable();
  // This is not signal-blocked, so camerasTableSelectionDidChange loads the new camera.
  m_cameras_table->setCurrentRow(index);
  m_remove_camera_button->setEnabled(true);
  if (GetNumCameras() >= static_cast<u32>(kMaxCameras)) m_add_camera_button->setEnabled(false);
}

void TaviSourceView2::onRemoveCamera() {
  const int row = m_cameras_table->currentRow();
  if (row < 0) return;
  Log(Printf("remove index %u", static_cast<unsigned>(row)));
  if (!RemoveCamera(static_cast<u32>(row))) return;
  // -1 makes ReceivedVideoFrame skip previews while the rows shift.
  m_selected_camera_table_index = -1;
  if (row == 0) {
    // The selection stays on the first row, so no selection change comes.
    PrintLine("FORCE RELOAD CUZ THE SELECTION HASN'T CHANGED");
    m_selected_camera_table_index = 0;
    LoadCameraSettingsFromIndex(0);
  } else {
    // Moves to the row above, and that selection change loads it; for example, removing row 2
    // selects row 1.
    m_cameras_table->setCurrentRow(row - 1);
  }
  ReloadCamerasTable();
  m_add_camera_button->setEnabled(true);
  // One camera is the least allowed, so Remove turns off at one.
  if (GetNumCameras() <= 1) m_remove_camera_button->setEnabled(false);
}

void TaviSourceView2::onAddScheduleItem() {
  const int camera = SelectedCamera();
  CameraSettings settings(camera);
  settings.AddScheduleItem();
  // The reload runs only after a successful save, so the table never shows an item that was not
  // stored.
  if (!Saved(settings.Save(static_cast<u32>(camera)))) return;
  ReloadScheduleTable();
  // Selecting the last row opens its controls in the edit box through
  // scheduleTableSelectionDidChange.
  m_schedule_table->selectRow(m_schedule_table->rowCount() - 1);
}

void TaviSourceView2::onRemoveScheduleItem() {
  const int camera = SelectedCamera();
  CameraSettings settings(camera);
  const int row = SelectedRow(m_schedule_table);
  if (row < 0 || row >= static_cast<int>(settings.ScheduleItems.size())) return;
  settings.ScheduleItems.erase(settings.ScheduleItems.begin() + row);
  if (!Saved(settings.Save(static_cast<u32>(camera)))) return;
  // The selection is cleared because the rows below the removed one move up by one.
  m_schedule_table->clearSelection();
  m_remove_schedule_item_button->setEnabled(false);
  ReloadScheduleTable();
}

// Writes the changed control into the selected schedule item and saves the record. The reload
// rewrites the row's text; because the row count stays the same, the selection stays too.
void TaviSourceView2::onScheduleControlChanged(QObject* sender) {
  const int camera = SelectedCamera();
  CameraSettings settings(camera);
  const int row = SelectedRow(m_schedule_table);
  if (row < 0 || row >= static_cast<int>(settings.ScheduleItems.size())) return;
  ScheduleItem& item = settings.ScheduleItems[static_cast<size_t>(row)];
  if (sender == m_day) {
    item.Day = m_day->currentData().toInt();
  } else if (sender == m_hour) {
    item.Hour = m_hour->currentData().toInt();
  } else if (sender == m_minute) {
    item.Minute = m_minute->currentData().toInt();
  } else if (sender == m_schedule_send_push_notifications) {
    item.SendPushNotifications = m_schedule_send_push_notifications->isChecked();
  } else if (sender == m_schedule_record_motion_events) {
    item.RecordMotionEvents = m_schedule_record_motion_events->isChecked();
  } else {
    return;
  }
  if (!Saved(settings.Save(static_cast<u32>(camera)))) return;
  ReloadScheduleTable();
}

// Works only for grid sizes from 2 to kMaxZoneGridSize; other sizes change nothing. "Select all"
// stores an empty disabled-zone list. The other button disables every zone: for n = 4, zones 0 to
// 15.
void TaviSourceView2::onSelectOrClearAllMotionDetectionGridZones(QObject* sender) {
  const int camera = SelectedCamera();
  CameraSettings settings(camera);
  const int n = settings.MotionDetectionZoneGridSize;
  if (n < 2 || n > kMaxZoneGridSize) return;
  std::vector<i32> zones;
  if (sender != m_select_all_motion_detection_zone_grids) {
    for (int zone = 0; zone < n * n; ++zone) zones.push_back(zone);
  }
  SetDisabledZones(settings, n, std::move(zones));
  if (!Saved(settings.Save(static_cast<u32>(camera)))) return;
  RedrawZoneEditor();
}

// Shows or hides every direct child of the motion tab except the enable checkbox, which always
// stays visible. It appends the scheduling tab when detection is on and removes it when off. The
// loop shows all children, so the sub-controls of options that are off are hidden again
// afterwards.
void TaviSourceView2::ShowMotionDetectionSettings(bool on) {
  for (QWidget* child : m_motion_tab->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    child->setVisible(on || child == m_enable_motion_detection);
  }
  const int scheduling = m_main_tab_view->indexOf(m_scheduling_tab_view_item);
  if (on) {
    if (scheduling < 0) m_main_tab_view->addTab(m_scheduling_tab_view_item, QStringLiteral("Scheduling"));
    if (!m_motion_detection_zones->isChecked()) m_motion_detection_zones_box->hide();
    if (!m_record_motion_events->isChecked()) {
      m_motion_event_threshold_text->hide();
      m_motion_event_threshold_stepper->hide();
    }
    if (!m_send_push_notifications->isChecked()) {
      m_notification_threshold_text->hide();
      m_notification_threshold_stepper->hide();
    }
  } else if (scheduling >= 0) {
    m_main_tab_view->removeTab(scheduling);
  }
}

void TaviSourceView2::FormatMotionEventsFolderLimit(int mb) {
  // The leading :: calls the free function of the same name, not this member.
  m_motion_events_folder_limit_label->setText(Q(::FormatMotionEventsFolderLimit(mb)));
}

void TaviSourceView2::onViewMotionEventsFolder() { ShowMotionEventsFolder(*m_environment.dialogs, SelectedCamera()); }

void TaviSourceView2::onChangeMotionEventsFolder() {
  Saved(ChooseMotionEventsFolder(*m_environment.dialogs, SelectedCamera()));
}

void TaviSourceView2::onHelp() { OpenNetworkCameraHelp(*m_environment.dialogs); }

void TaviSourceView2::RetitleForDescription(const std::string& description) {
  m_enable_motion_detection->setText(Q("Enable Motion Detection (" + description + ")"));
  m_schedule_box->setTitle(Q("Schedule (" + description + ")"));
}

// update() only schedules a repaint; the image view draws the zones itself.
void TaviSourceView2::RedrawZoneEditor() { m_motion_detection_image_view->update(); }

// ---------------------------------------------------------------------------
// Start and stop

void TaviSourceView2::SetTitle(const QString& title) { window()->setWindowTitle(title); }

void TaviSourceView2::onEnter() {
  if (m_go->isEnabled()) onGo();
}

// The button's text picks the action: anything other than "Start" stops. Before starting, it
// stores the port range, checks and stores a manual proxy port, and prefixes the address. Any
// failed step returns before capture starts.
void TaviSourceView2::onGo() {
  if (m_go->text() != QStringLiteral("Start")) {
    stopCapture();
    return;
  }
  if (!StorePortRangeForStart(*this, *m_environment.dialogs, [this](bool saved) { return Saved(saved); })) return;
  if (m_enable_public_proxy->isChecked() && m_public_proxy_radio->SelectedRow() == 1) {
    int port = 0;
    // An alert comes back when the port text is not accepted; otherwise the parsed value is
    // written to port.
    if (const auto alert = CheckPublicProxyPortField(S(m_public_proxy_port->text()), &port)) {
      m_environment.dialogs->Alert(Q(alert->message), Q(alert->informative));
      return;
    }
    if (!Saved(SetPublicProxyPort(port))) return;
  }
  // An address typed without a scheme is requested as http: the field and
  // the selected camera's record both get "http://" in front, so that what
  // is shown is what runs. A record that cannot take it stops the start.
  const std::string address = WithHttpPrefix(S(m_mjpeg_url->text()));
  if (Q(address) != m_mjpeg_url->text()) {
    const int camera = SelectedCamera();
    CameraSettings settings(camera);
    settings.MJPEGURL = address;
    if (!Saved(settings.Save(static_cast<u32>(camera)))) return;
    m_mjpeg_url->setText(Q(address));
  }
  startCapture();
}

// Type 1 keeps the second source tab; any other type keeps the first. Signals are blocked so
// removing or re-adding a tab does not store a type through tabViewWillSelect.
void TaviSourceView2::ShowOnlySourceTab(int type) {
  QWidget* keep = type == 1 ? m_tab_view_item_1 : m_tab_view_item_0;
  QWidget* drop = type == 1 ? m_tab_view_item_0 : m_tab_view_item_1;
  const QSignalBlocker quiet(m_tab_view);
  if (m_tab_view->indexOf(keep) < 0) PutSourceTabBack(keep);
  const int index = m_tab_view->indexOf(drop);
  if (index >= 0) m_tab_view->removeTab(index);
}

void TaviSourceView2::ShowBothSourceTabs() {
  const QSignalBlocker quiet(m_tab_view);
  for (QWidget* item : {m_tab_view_item_0, m_tab_view_item_1}) {
    if (m_tab_view->indexOf(item) < 0) PutSourceTabBack(item);
  }
}

// m_is_stopped is cleared first. The connection, device, address and proxy controls are disabled,
// and only the current source tab is left. The detection, schedule and zone controls stay usable
// while running. StartAll runs last, after the window shows the running state.
void TaviSourceView2::startCapture() {
  m_is_stopped = false;
  m_mjpeg_error->clear();
  for (QWidget* control : std::initializer_list<QWidget*>{
           m_email, m_pass, m_video, m_audio, m_auto, m_android_audio, m_set_port_range, m_port_range_start,
           m_port_range_end, m_add_camera_button, m_remove_camera_button, m_desc}) {
    control->setEnabled(false);
  }
  ShowOnlySourceTab(m_tab_view->currentWidget() == m_tab_view_item_1 ? 1 : 0);
  for (QWidget* control : std::initializer_list<QWidget*>{m_mjpeg_url, m_mjpeg_login, m_mjpeg_pass, m_radio,
                                                           m_auto_config_router}) {
    control->setEnabled(false);
  }
  m_auto_config_router_text->clear();
  m_more_info_button->hide();
  m_sort_order_combo_box->setEnabled(false);
  m_encryption->setEnabled(false);

  m_go->setText(QStringLiteral("Stop"));
  m_delegate.setStatusRunning(true);
  SetTitle(QStringLiteral("TaviSource Preferences - Connecting ..."));

  for (QWidget* control : std::initializer_list<QWidget*>{m_enable_public_proxy, m_public_proxy_status_label,
                                                           m_public_proxy_radio, m_public_proxy_port}) {
    control->setEnabled(false);
  }
  m_public_proxy_status_label->clear();

  p_camera_manager->StartAll();
}

// m_is_stopped is set first, so late pongs and frames no longer update the title or count. Add and
// Remove are enabled by the camera count, not simply turned on. StopAll runs last.
void TaviSourceView2::stopCapture() {
  m_is_stopped = true;
  for (QWidget* control : std::initializer_list<QWidget*>{m_email, m_pass, m_video, m_audio, m_auto, m_android_audio,
                                                           m_set_port_range, m_port_range_start, m_port_range_end}) {
    control->setEnabled(true);
  }
  const u32 count = GetNumCameras();
  m_add_camera_button->setEnabled(count < static_cast<u32>(kMaxCameras));
  m_remove_camera_button->setEnabled(count >= 2);
  ShowBothSourceTabs();
  for (QWidget* control :
       std::initializer_list<QWidget*>{m_mjpeg_url, m_mjpeg_login, m_mjpeg_pass, m_radio, m_auto_config_router,
                                       m_desc, m_sort_order_combo_box, m_encryption}) {
    control->setEnabled(true);
  }
  m_go->setText(QStringLiteral("Start"));
  m_delegate.setStatusRunning(false);
  m_num_connected->setText(QStringLiteral("Num Connected : 0"));
  SetTitle(QStringLiteral("TaviSource Preferences"));
  for (QWidget* control : std::initializer_list<QWidget*>{m_enable_public_proxy, m_public_proxy_status_label,
                                                           m_public_proxy_radio, m_public_proxy_port}) {
    control->setEnabled(true);
  }
  p_camera_manager->StopAll();
}

void TaviSourceView2::ShowMenuBarNotice() {
  ShowStillRunningNotice(*m_environment.dialogs, m_environment.has_status_item);
}

// ---------------------------------------------------------------------------
// What the engine reports

ImageView* TaviSourceView2::PreviewTarget() const {
  if (!window()->isVisible()) return nullptr;
  switch (m_main_tab_view->currentIndex()) {
    case 0:
      return m_mjpeg_image_view;
    case 1:
      return m_motion_detection_image_view;
    default:
      return nullptr;
  }
}

void TaviSourceView2::ReceivedVideoFrame() {
  ImageView* target = PreviewTarget();
  if (target == nullptr) return;
  // PreviewRedrawDue decides from the last redraw time, which it is given to update, whether
  // enough time has passed.
  if (!PreviewRedrawDue(&m_last_time_updated_preview)) return;
  // The index is -1 while a camera is being removed.
  if (m_selected_camera_table_index < 0) return;
  QImage image = PreviewImageOfFrame(RetainCurrentVideoFrame(static_cast<u32>(m_selected_camera_table_index)));
  if (image.isNull()) return;
  target->SetImage(std::move(image));
  UpdateNumConnected();
}

void TaviSourceView2::ReceivedMJPEGFrame(ByteBuffer jpeg) {
  if (!window()->isVisible()) return;
  if (ImageView* target = PreviewTarget()) {
    QImage image = ImageFromJpeg(jpeg);
    if (!image.isNull()) target->SetImage(std::move(image));
  }
  // The count is updated even when there is no preview target.
  UpdateNumConnected();
}

void TaviSourceView2::MotionDetected(bool motion) { m_motion_detected->setValue(motion ? 1 : 0); }

void TaviSourceView2::SoundDetected(bool sound) { m_sound_detected->setValue(sound ? 1 : 0); }

// Errors of other cameras are ignored here; they appear when that camera is selected.
void TaviSourceView2::ReceivedMJPEGError(int camera) {
  if (camera != GetSelectedCamera()) return;
  m_mjpeg_error->setText(Q(GetCameraErrorText(camera)));
}

// Brings the visible controls in line with a record changed outside this view, but only when it is
// the selected camera. The camera is marked with SetSettingsChanged in either case.
void TaviSourceView2::UpdateMotionDetectionSettings(int camera) {
  if (camera == GetSelectedCamera()) {
    const CameraSettings settings(camera);
    const bool push = settings.SendMotionDetectionPushNotifications;
    m_send_push_notifications->setChecked(push);
    if (push) m_send_push_notifications_text->hide();
    m_notification_threshold_text->setVisible(push);
    m_notification_threshold_stepper->setVisible(push);
    SetValueQuietly(m_motion_sensitivity, settings.MotionSensitivity);
    m_record_motion_events->setChecked(settings.RecordMotionEvents);
    m_motion_event_threshold_text->setVisible(settings.RecordMotionEvents);
    m_motion_event_threshold_stepper->setVisible(settings.RecordMotionEvents);
  }
  SetSettingsChanged(camera, 1);
}

// The note and checkbox change only for the visible camera; the record's push notifications are
// turned off for any camera.
void TaviSourceView2::TurnOffSendPushNotifications(int camera) {
  if (camera == GetSelectedCamera()) {
    ShowNoPushDeviceNote(m_send_push_notifications_text);
    m_send_push_notifications->setChecked(false);
  }
  TurnOffCameraPushNotifications(camera);
}

void TaviSourceView2::EnableSendPushNotifications() {
  m_send_push_notifications->setEnabled(true);
  m_send_push_notifications_text->hide();
}

// An empty text means nothing new was posted. Each camera with a router status overwrites the
// label and the help link, so the highest camera index wins. For example, when cameras 0 and 2
// both report, camera 2's text is shown.
void TaviSourceView2::CheckThreadData() {
  const std::string global = TakeGlobalStatusText();
  if (!global.empty()) m_public_proxy_status_label->setText(Q(global));
  for (int camera = 0; camera < kMaxCameras; ++camera) {
    const std::string status = TakeRouterStatusText(camera);
    if (status.empty()) continue;
    const RouterStatusDisplay display = ClassifyRouterStatus(status);
    m_more_info_url = QUrl(Q(ProductPageAddress(kTroubleshootingHelpPath, display.anchor)));
    m_auto_config_router_text->setText(Q(display.text));
    m_more_info_button->show();
  }
}

void TaviSourceView2::ReceivedPong() {
  // An answer that was under way when the cameras stopped must not claim a
  // connection after the stop.
  if (m_is_stopped) return;
  SetTitle(QStringLiteral("TaviSource Preferences - Connected to Server"));
}

// The count is for the camera shown in the list.
void TaviSourceView2::UpdateNumConnected() {
  if (m_is_stopped) return;
  m_num_connected->setText(QStringLiteral("Num Connected : %1")
                               .arg(GetNumConnected(m_selected_camera_table_index)));
}

void TaviSourceView2::onMoreInfo() {
  // m_more_info_url is an empty, invalid URL until a router status arrives, so before that the
  // button opens nothing.
  if (m_more_info_url.isValid()) m_environment.dialogs->OpenUrl(m_more_info_url);
}
