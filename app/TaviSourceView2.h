// TaviSourceView2: the content of the preferences window and the program's
// only controller. It loads the settings into its controls, writes each
// change of a control back into the selected camera's settings (or a global
// setting) at once, starts and stops every camera, and shows what the
// engine reports: previews, motion and sound levels, error and status texts
// and the viewer count. It keeps no copy of a setting: every change loads
// the selected camera's record, changes one field and saves it.
#pragma once

#include <sys/time.h>

#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/PanelOutlets.h"
#include "app/PanelView.h"
#include "app/ViewSteps.h"
#include "engine/Camera.h"
#include "engine/CameraManager.h"
#include "foundation/ByteBuffer.h"
#include "platform/CaptureDevice.h"

class TaviSourceAppDelegate;

class TaviSourceView2 : public QWidget, public PanelOutlets, public PanelView {
 public:
  // The panel is created with its controls and does nothing else until
  // viewDidLoad.
  TaviSourceView2(TaviSourceAppDelegate& delegate, ViewEnvironment environment, QWidget* parent = nullptr);
  ~TaviSourceView2() override;  // stops the cameras

  // Start-up: fills every control from the settings, creates the camera
  // manager, and starts the cameras at once when automatic start is set and
  // every camera has its account; otherwise brings the window up.
  void viewDidLoad() override;

  // ---- Start and stop ----
  // Starts (after checking the port fields) or stops, as the button says.
  void onGo() override;
  // Return in the account fields: onGo when the button is enabled.
  void onEnter();
  void startCapture();
  void stopCapture();
  bool IsStopped() const { return m_is_stopped; }
  bool IsRunning() const override { return !m_is_stopped; }
  // "TaviSource Is Still Running": shown unless the user asked not to see it
  // again.
  void ShowMenuBarNotice() override;

  // ---- Cameras and controls ----
  std::optional<CaptureDeviceInfo> SelectDefaultVideoDevice();
  std::optional<CaptureDeviceInfo> SelectDefaultAudioDevice();
  void LoadCameraSettingsFromIndex(int index);
  // A text field was edited by the user.
  void controlTextDidChange(QLineEdit* field);
  void onGUIControlChanged(QObject* sender);
  void onMotionDetectionControlChanged(QObject* sender);
  void onPublicProxyControlChanged(QObject* sender);
  // The source tab about to be shown.
  void tabViewWillSelect(QWidget* item);
  void camerasTableSelectionDidChange();
  void scheduleTableSelectionDidChange();
  void onAddCamera();
  void onRemoveCamera();
  void onAddScheduleItem();
  void onRemoveScheduleItem();
  void onScheduleControlChanged(QObject* sender);
  void onSelectOrClearAllMotionDetectionGridZones(QObject* sender);
  void ShowMotionDetectionSettings(bool on);
  void FormatMotionEventsFolderLimit(int mb);
  void onViewMotionEventsFolder();
  void onChangeMotionEventsFolder();
  void onHelp();
  int SelectedCameraTableIndex() const { return m_selected_camera_table_index; }
  int NoAudioIndex() const { return m_no_audio_index; }

  // ---- What the engine reports (on the main thread) ----
  void ReceivedVideoFrame() override;
  void ReceivedMJPEGFrame(ByteBuffer jpeg) override;
  void MotionDetected(bool motion) override;
  void SoundDetected(bool sound) override;
  void ReceivedMJPEGError(int camera) override;
  void UpdateMotionDetectionSettings(int camera) override;
  void TurnOffSendPushNotifications(int camera) override;
  void EnableSendPushNotifications() override;
  void CheckThreadData() override;
  void ReceivedPong() override;
  void UpdateNumConnected();
  void onMoreInfo();
  const QUrl& MoreInfoUrl() const { return m_more_info_url; }

 private:
  void ConnectControls();
  // Auto start, the port range, the router and the public proxy switches as
  // the global settings hold them: at loading, and to put them back after a
  // failed save. The port and proxy port fields, stored only at Start, keep
  // what the user typed.
  void LoadGlobalControls();
  // Passes a save's outcome on; after a failed one the controls are put
  // back to the stored settings and the user is told (SaveFailureNotice).
  bool Saved(bool saved);
  // Selects the first listed device of the type in its menu, and names it;
  // nothing when none of the type is listed.
  std::optional<CaptureDeviceInfo> SelectDefaultDevice(CaptureMediaType type, QComboBox* menu);
  // Sets the window's title.
  void SetTitle(const QString& title);
  // The camera record of the selected camera, and its index.
  int SelectedCamera() const;
  // The Start rule after a text edit: enabled iff both account fields hold
  // text and every camera has its account.
  void ApplyStartRule();
  void SetStartEnabled(bool enabled);
  // Shows only the source tab of the camera's type (while running).
  void ShowOnlySourceTab(int type);
  void ShowBothSourceTabs();
  void RetitleForDescription(const std::string& description);
  void ReloadCamerasTable();
  void ReloadScheduleTable();
  // The image view that previews draw into; null when none should.
  ImageView* PreviewTarget() const;
  void RedrawZoneEditor();

  TaviSourceAppDelegate& m_delegate;
  ViewEnvironment m_environment;
  std::vector<CaptureDeviceInfo> v_devices;
  std::unique_ptr<CameraManager> p_camera_manager;
  timeval m_last_time_updated_preview{};
  int m_selected_camera_table_index = 0;
  bool m_is_stopped = true;
  int m_no_audio_index = 0;
  QUrl m_more_info_url;
  SaveFailureNotice m_save_failures;
};
