// TaviSourceView: the single-camera view. One camera only, camera 0, fed
// either by a capture device of the computer or by a network camera. Its
// account, source and port options are the global settings rather than a
// camera's record; its motion options are camera 0's. It runs its own
// capture sessions, camera 0's worker threads and two watchdogs: when
// capture has delivered nothing for 30 s the view stops, and 10 s later it
// starts again unless someone started or stopped it meanwhile. It is the one
// part of the program that reads command-line arguments (device choice and
// account, see ViewArguments.h).
#pragma once

#include <sys/time.h>

#include <QWidget>

#include <memory>

#include "app/PanelView.h"
#include "app/SingleViewOutlets.h"
#include "app/ViewSteps.h"
#include "engine/CaptureWatchdogs.h"
#include "engine/EngineTimers.h"
#include "platform/CaptureSession.h"

class TaviSourceAppDelegate;

class TaviSourceView : public QWidget, public SingleViewOutlets, public PanelView, public CaptureReceiver {
 public:
  // The view is created with its controls and does nothing else until
  // viewDidLoad.
  TaviSourceView(TaviSourceAppDelegate& delegate, ViewEnvironment environment, QWidget* parent = nullptr);
  ~TaviSourceView() override;  // stops capture and camera 0's threads

  // Start-up: fills the controls from the settings and the command line,
  // then starts at once when automatic start is set, or brings the window
  // up.
  void viewDidLoad() override;

  // ---- Start and stop ----
  // Starts (after checking the port fields) or stops, as the button says.
  // A restart still pending from a watchdog stop is called off: whoever
  // started or stopped the view decides.
  void onGo() override;
  // Return in the account fields: onGo when the button is enabled.
  void onEnter();
  // A field was edited: the Start rule applies.
  void controlTextDidChange();
  void startCapture();
  void stopCapture();
  bool IsRunning() const override;
  // Camera 0's worker threads.
  void StartThread();
  void KillThread();
  // The watchdogs of a capture device's run, and the restart after one fired.
  void startWatchdogTimer(bool with_audio);
  void stopWatchdogTimer();
  void startResumeTimer();
  void onResumeTimer();
  bool HasVideoWatchdog() { return m_watchdogs.HasVideo(); }
  bool HasAudioWatchdog() { return m_watchdogs.HasAudio(); }
  bool HasResumeTimer() const { return m_resume_timer != 0; }
  void ShowMenuBarNotice() override;

  // ---- Controls ----
  void onSetUDPPortRange();
  void onMotionSensitivityChange();
  void onSendPushNotifications();
  void onRecordMotionEvents();
  void onViewMotionEventsFolder();
  void onChangeMotionEventsFolder();
  void onChangeMotionEventsFolderLimit();
  void onAutoConfigRouter();
  void onHelp();

  // ---- What the engine reports (on the main thread) ----
  void ReceivedVideoFrame() override;
  void ReceivedMJPEGFrame(ByteBuffer jpeg) override;
  void MotionDetected(bool motion) override;
  // The view has no sound indicator.
  void SoundDetected(bool /*sound*/) override {}
  // Errors of camera 0's network camera: an alert, then the view stops.
  // The relay connection's texts are shown as the run's status and leave
  // it running.
  void ReceivedMJPEGError(int camera) override;
  void UpdateMotionDetectionSettings(int camera) override;
  void TurnOffSendPushNotifications(int camera) override;
  void EnableSendPushNotifications() override;
  void CheckThreadData() override;
  // The view shows no relay connection state.
  void ReceivedPong() override {}

  // ---- Capture, on the capture threads ----
  // Each frame goes to camera 0's frame record (which tells the window)
  // and each sound buffer to camera 0's queue; both keep their watchdog
  // from firing.
  void OnVideoFrame(const VideoFrame& frame, i64 timestamp_ns) override;
  void OnAudioBuffer(const CapturedAudioFormat& format, const u8* bytes, u32 length) override;

 private:
  void ConnectControls();
  // The Start/Stop button and the menu's Start/Stop item, together.
  void SetStartEnabled(bool enabled);
  // While stopped, Start is offered iff both account fields hold text;
  // while running, Stop is always offered.
  void ApplyStartRule();
  // Both account fields hold text. No start (by the user, automatic, or a
  // restart after a watchdog stop) runs, or stores, an empty login or
  // password.
  bool HasAccountInFields() const;
  // Start or stop as the button says, without touching a pending restart.
  void Go();
  void onWatchdogTimer(u64 run);
  void CancelResumeTimer();
  // Camera 0's record takes the account and source that the view stores
  // globally, since camera 0's threads read the record.
  void StoreCameraZeroSource(bool network_camera);
  // The viewer count, when it changed since it was last shown.
  void UpdateNumConnected();
  // Passes the outcome of a save on; after a failed one the controls that
  // save at once are put back to the stored settings, the Start rule
  // applies again, and the user is told (SaveFailureNotice).
  bool Saved(bool saved);
  // Shows the stored settings in the fields that Start stores (account,
  // description, automatic start, port range): at loading only, so that
  // what the user typed there is never lost to a failed save.
  void LoadStartFields();
  // Shows the stored settings in the controls that save at once: at
  // loading, and to put them back after a failed save.
  void LoadSavedAtOnceControls();

  TaviSourceAppDelegate& m_delegate;
  ViewEnvironment m_environment;
  std::unique_ptr<CaptureSession> m_CaptureSession_Video;
  std::unique_ptr<CaptureSession> m_CaptureSession_Audio;
  // The source tab taken out of m_tab_view while running, and its place.
  QWidget* m_hidden_tab_view_item = nullptr;
  int m_hidden_tab_view_item_index = -1;
  int m_last_num_connected = 0;
  timeval m_last_time_updated_preview{};
  bool m_showing_error = false;
  SaveFailureNotice m_save_failures;

  // The watchdogs are moved on by the capture threads, armed, fired and
  // stopped on the loop's thread. m_watchdog_run, kept on the loop's thread,
  // names the current arming and changes at every arming and stop: a
  // watchdog of an earlier arming that fires late does nothing.
  u64 m_watchdog_run = 0;
  CaptureWatchdogs m_watchdogs;
  EngineTimers::TimerId m_resume_timer = 0;
};
