#include "app/TaviSourceView.h"

#include <QSignalBlocker>

#include <chrono>
#include <initializer_list>

#include "app/Dialogs.h"
#include "app/PanelRules.h"
#include "app/ProgramStart.h"
#include "app/TaviSourceAppDelegate.h"
#include "app/ViewArguments.h"
#include "app/ViewSteps.h"
#include "engine/Camera.h"
#include "engine/CameraDelegate.h"
#include "engine/CameraThreads.h"
#include "engine/FrameStore.h"
#include "foundation/CameraSettings.h"
#include "foundation/GlobalSettings.h"
#include "foundation/ThreadData.h"
#include "foundation/Utilities.h"
#include "platform/CaptureDevice.h"
#include "platform/Clock.h"

namespace {

// The single camera of this view.
constexpr int kCamera = 0;
// Captured pictures come at this size, and no more of them a second than
// local capture ever delivers.
constexpr i32 kCaptureWidth = 640;
constexpr i32 kCaptureHeight = 480;
constexpr u32 kMaxCaptureFramesPerSecond = 15;

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

// The unique ID of the device that the menu's selected item carries; ""
// when nothing is selected or the item carries no device.
std::string SelectedDeviceId(const QComboBox* menu) {
  if (menu->currentIndex() < 0) return "";
  return S(menu->currentData().toString());
}

}  // namespace

TaviSourceView::TaviSourceView(TaviSourceAppDelegate& delegate, ViewEnvironment environment, QWidget* parent)
    : QWidget(parent),
      m_delegate(delegate),
      m_environment(std::move(environment)),
      m_watchdogs(*m_environment.timers, [this](u64 run) -> std::function<void()> {
        return [this, run] { onWatchdogTimer(run); };
      }) {
  BuildLayout(this);
  ConnectControls();
}

TaviSourceView::~TaviSourceView() {
  CancelResumeTimer();
  stopWatchdogTimer();
  // No capture callback runs once the sessions are gone.
  m_CaptureSession_Video.reset();
  m_CaptureSession_Audio.reset();
  if (IsRunning()) KillThread();
}

void TaviSourceView::ConnectControls() {
  for (QLineEdit* field :
       {m_email, m_pass, m_desc, m_mjpeg_url, m_mjpeg_login, m_mjpeg_pass, m_port_range_start, m_port_range_end}) {
    connect(field, &QLineEdit::textEdited, this, [this] { controlTextDidChange(); });
  }
  connect(m_email, &QLineEdit::returnPressed, this, [this] { onEnter(); });
  connect(m_pass, &QLineEdit::returnPressed, this, [this] { onEnter(); });
  connect(m_go, &QPushButton::clicked, this, [this] { onGo(); });
  // The automatic start box is stored when Start is pressed.
  connect(m_set_port_range, &QCheckBox::clicked, this, [this] { onSetUDPPortRange(); });
  connect(m_motion_sensitivity, &QSlider::valueChanged, this, [this] { onMotionSensitivityChange(); });
  connect(m_send_push_notifications, &QCheckBox::clicked, this, [this] { onSendPushNotifications(); });
  connect(m_record_motion_events, &QCheckBox::clicked, this, [this] { onRecordMotionEvents(); });
  connect(m_motion_events_folder_limit, &QSpinBox::valueChanged, this, [this] { onChangeMotionEventsFolderLimit(); });
  connect(m_auto_config_router, &QCheckBox::clicked, this, [this] { onAutoConfigRouter(); });
  connect(m_view_motion_events_folder_button, &QPushButton::clicked, this, [this] { onViewMotionEventsFolder(); });
  connect(m_change_motion_events_folder_button, &QPushButton::clicked, this, [this] { onChangeMotionEventsFolder(); });
  connect(m_help_button, &QPushButton::clicked, this, [this] { onHelp(); });
}

// ---------------------------------------------------------------------------
// Loading

void TaviSourceView::viewDidLoad() {
  InitFrameStore();
  // The frame store tells the window about the selected camera's frames;
  // here that is always camera 0.
  SetSelectedCamera(kCamera);
  m_last_time_updated_preview = Now();
  m_last_num_connected = 0;

  {
    const QSignalBlocker quiet(m_motion_sensitivity);
    m_motion_sensitivity->setRange(0, 56);
  }
  m_send_push_notifications->setEnabled(true);
  m_send_push_notifications_text->hide();
  LoadStartFields();
  LoadSavedAtOnceControls();
  m_mjpeg_url->setText(Q(GetMJPEGURL()));
  m_mjpeg_login->setText(Q(GetMJPEGLogin()));
  m_mjpeg_pass->setText(Q(GetMJPEGPass()));
  m_radio->SelectRow(GetMJPEGType());
  const int tab = GetLastCameraTabIndex();
  if (tab >= 0 && tab < m_tab_view->count()) m_tab_view->setCurrentIndex(tab);

  if (!GetLogin().empty() && !GetPassword().empty()) SetStartEnabled(true);

  // The device menus. The system names no default device: the first one
  // listed stands for it, and the stored choice replaces it when present.
  const std::vector<CaptureDeviceInfo> devices =
      m_environment.list_devices ? m_environment.list_devices() : std::vector<CaptureDeviceInfo>{};
  m_video->clear();
  m_audio->clear();
  for (const CaptureDeviceInfo& device : devices) {
    QComboBox* menu = device.type == CaptureMediaType::kVideo ? m_video : m_audio;
    menu->addItem(Q(device.name), Q(device.unique_id));
  }
  m_audio->addItem(QString::fromUtf8(kNoAudio), QVariant());
  if (m_video->count() > 0) m_video->setCurrentIndex(0);
  const std::string video_id = GetLastUniqueVideoID();
  if (!video_id.empty()) SelectItemWithData(m_video, Q(video_id));
  m_audio->setCurrentIndex(0);
  const std::string audio_id = GetLastUniqueAudioID();
  if (audio_id == kNoAudio) {
    m_audio->setCurrentIndex(m_audio->count() - 1);
  } else if (!audio_id.empty()) {
    SelectItemWithData(m_audio, Q(audio_id));
  }

  const ViewArgumentChoices choices = ReadViewArguments(m_environment.arguments, m_video->count(), m_audio->count());
  // A negative number selects no item.
  if (choices.video_item) m_video->setCurrentIndex(*choices.video_item < 0 ? -1 : *choices.video_item);
  if (choices.audio_item) m_audio->setCurrentIndex(*choices.audio_item < 0 ? -1 : *choices.audio_item);
  if (choices.email) m_email->setText(Q(*choices.email));
  if (choices.password) m_pass->setText(Q(*choices.password));

  onChangeMotionEventsFolderLimit();
  m_auto_config_router_text->clear();

  // Automatic start comes last, so that Start stores what the controls now
  // hold. Like every start, it needs an account: one with an empty login or
  // password would store it over camera 0's, so the window comes up
  // instead, as the cameras window does for a camera without one.
  StartOrBringUpWindow(*this, m_delegate, m_environment.has_status_item, GetAutoStart() && HasAccountInFields());
}

// ---------------------------------------------------------------------------
// Start and stop

bool TaviSourceView::IsRunning() const { return m_go->text() == QStringLiteral("Stop"); }

void TaviSourceView::SetStartEnabled(bool enabled) {
  m_go->setEnabled(enabled);
  m_delegate.setStartStopEnabled(enabled);
}

void TaviSourceView::controlTextDidChange() { ApplyStartRule(); }

void TaviSourceView::ApplyStartRule() {
  if (IsRunning()) return;
  SetStartEnabled(HasAccountInFields());
}

bool TaviSourceView::HasAccountInFields() const { return !m_email->text().isEmpty() && !m_pass->text().isEmpty(); }

void TaviSourceView::onEnter() {
  if (m_go->isEnabled()) onGo();
}

void TaviSourceView::onGo() {
  CancelResumeTimer();
  Go();
}

void TaviSourceView::Go() {
  if (m_go->text() != QStringLiteral("Start")) {
    stopCapture();
    return;
  }
  // Checked before anything is stored: an empty account must not take the
  // place of the stored one, here or in camera 0's record.
  if (!HasAccountInFields()) {
    ApplyStartRule();
    return;
  }
  if (!StorePortRangeForStart(*this, *m_environment.dialogs, [this](bool saved) { return Saved(saved); })) return;
  // What Start stores of the window goes first: a store that cannot be
  // written stops the start here and the user is told, rather than running
  // on settings that are not stored. The fields keep what was typed, for
  // the next Start.
  if (!Saved(SetAutoStart(m_auto->isChecked()) && SetAutoConfigRouter(m_auto_config_router->isChecked()) &&
             SetSourceDescription(S(m_desc->text())) && SetLogin(S(m_email->text())) &&
             SetPassword(S(m_pass->text())))) {
    return;
  }
  startCapture();
}

void TaviSourceView::startCapture() {
  // Nothing of camera 0 runs now: its stop flag and counters start afresh,
  // or its new threads would see the stop of the last run and end at once.
  InitThreadData();

  for (QWidget* control : std::initializer_list<QWidget*>{m_email, m_pass, m_video, m_audio, m_auto, m_set_port_range,
                                                           m_port_range_start, m_port_range_end, m_desc}) {
    control->setEnabled(false);
  }
  const int selected = m_tab_view->currentIndex() == 1 ? 1 : 0;
  SetLastCameraTabIndex(selected);
  // Only the source that runs stays in view.
  m_hidden_tab_view_item_index = selected ^ 1;
  m_hidden_tab_view_item = m_tab_view->widget(m_hidden_tab_view_item_index);
  m_tab_view->removeTab(m_hidden_tab_view_item_index);

  for (QWidget* control :
       std::initializer_list<QWidget*>{m_mjpeg_url, m_mjpeg_login, m_mjpeg_pass, m_radio, m_auto_config_router}) {
    control->setEnabled(false);
  }
  m_auto_config_router_text->clear();
  m_status_text->clear();
  m_mjpeg_url->setText(Q(WithHttpPrefix(S(m_mjpeg_url->text()))));

  m_go->setText(QStringLiteral("Stop"));
  // The account fields are locked while running: Stop is offered whatever
  // they hold.
  SetStartEnabled(true);
  m_delegate.setStatusRunning(true);

  if (m_hidden_tab_view_item_index == 0) {
    // A network camera: its pictures come through camera 0's connection
    // thread. No watchdog runs for it.
    Saved(SetMJPEGSettings(S(m_mjpeg_url->text()), S(m_mjpeg_login->text()), S(m_mjpeg_pass->text()),
                           m_radio->SelectedRow()));
    StoreCameraZeroSource(true);
    StartThread();
    return;
  }

  // A capture device. The sessions of an earlier start go first, so that
  // one device never feeds two of them.
  m_CaptureSession_Video.reset();
  m_CaptureSession_Audio.reset();
  m_CaptureSession_Video = std::make_unique<CaptureSession>(*this);
  m_CaptureSession_Audio = std::make_unique<CaptureSession>(*this);

  const std::string video_id = SelectedDeviceId(m_video);
  const std::string audio_id = SelectedDeviceId(m_audio);
  if (video_id.empty()) {
    PrintLine("no device");
    SetLastUniqueVideoID("");
    StoreCameraZeroSource(false);
    m_CaptureSession_Video->StartRunning();
    m_CaptureSession_Audio->StartRunning();
    StartThread();
    return;
  }

  SetLastUniqueVideoID(video_id);
  auto devices = CaptureDevice::WithUniqueIds({video_id, audio_id});
  CaptureDevice* video = devices[0].get();
  CaptureDevice* audio = audio_id.empty() ? nullptr : devices[1].get();
  // A device that is gone cannot be opened; set-up goes on, and the
  // watchdog restarts the view until the device is back.
  if (video == nullptr || !video->Open()) PrintLine("error opening video device");
  if (audio_id.empty()) {
    SetLastUniqueAudioID(kNoAudio);
    startWatchdogTimer(false);
  } else {
    SetLastUniqueAudioID(audio_id);
    if (audio != nullptr && audio->IsOpen()) {
      PrintLine("audio device already open");
    } else if (audio == nullptr || !audio->Open()) {
      PrintLine("error opening audio device");
    }
    startWatchdogTimer(true);
  }

  if (video == nullptr || !m_CaptureSession_Video->AddVideoInput(*video)) PrintLine("error adding video device");
  if (!audio_id.empty() && (audio == nullptr || !m_CaptureSession_Audio->AddAudioInput(*audio))) {
    PrintLine("error adding audio device");
  }
  VideoOutputSettings output;
  output.width = kCaptureWidth;
  output.height = kCaptureHeight;
  output.max_frames_per_second = kMaxCaptureFramesPerSecond;
  output.drop_late_frames = true;
  if (!m_CaptureSession_Video->AddVideoOutput(output)) PrintLine("error adding decompressed video output");
  if (!audio_id.empty() && !m_CaptureSession_Audio->AddAudioOutput()) PrintLine("error adding movie file output");

  StoreCameraZeroSource(false);
  m_CaptureSession_Video->StartRunning();
  m_CaptureSession_Audio->StartRunning();
  StartThread();
}

void TaviSourceView::StoreCameraZeroSource(bool network_camera) {
  CameraSettings camera(kCamera);
  camera.Login = GetLogin();
  camera.Password = GetPassword();
  camera.Description = GetSourceDescription();
  camera.Type = network_camera ? 1 : 0;
  if (network_camera) {
    camera.MJPEGURL = GetMJPEGURL();
    camera.MJPEGLogin = GetMJPEGLogin();
    camera.MJPEGPass = GetMJPEGPass();
    camera.MJPEGType = GetMJPEGType();
  } else {
    camera.LastVideoID = GetLastUniqueVideoID();
    camera.LastAudioID = GetLastUniqueAudioID();
  }
  // The start is under way by now: a record that cannot be stored is said
  // (camera 0's threads then run on the one stored before).
  Saved(camera.Save(kCamera));
}

void TaviSourceView::stopCapture() {
  stopWatchdogTimer();
  for (QWidget* control : std::initializer_list<QWidget*>{m_email, m_pass, m_video, m_audio, m_auto, m_set_port_range,
                                                           m_port_range_start, m_port_range_end}) {
    control->setEnabled(true);
  }
  if (m_hidden_tab_view_item != nullptr) {
    PutSourceTabBack(m_hidden_tab_view_item);
    m_hidden_tab_view_item = nullptr;
  }
  for (QWidget* control : std::initializer_list<QWidget*>{m_mjpeg_url, m_mjpeg_login, m_mjpeg_pass, m_radio,
                                                           m_auto_config_router, m_desc}) {
    control->setEnabled(true);
  }
  m_go->setText(QStringLiteral("Start"));
  // Start is offered again only for an account.
  ApplyStartRule();
  m_delegate.setStatusRunning(false);
  m_num_connected->setText(QStringLiteral("Num Connected : 0"));
  m_last_num_connected = 0;
  if (m_hidden_tab_view_item_index == 1) {
    if (m_CaptureSession_Video != nullptr) m_CaptureSession_Video->StopRunning();
    if (m_CaptureSession_Audio != nullptr) m_CaptureSession_Audio->StopRunning();
  }
  KillThread();
}

void TaviSourceView::StartThread() {
  if (m_environment.bodies.trimming) {
    StartCameraThread(kCamera, CameraThreadKind::kTrimming, m_environment.bodies.trimming);
  }
  if (m_environment.bodies.connection) {
    StartCameraThread(kCamera, CameraThreadKind::kConnection, m_environment.bodies.connection);
  }
}

void TaviSourceView::KillThread() {
  for (int camera = 0; camera < kMaxCameras; ++camera) SetKillThread(camera, 1);
  StopCameraThreads(kCamera, std::chrono::milliseconds(kThreadStopWaitMs));
}

void TaviSourceView::ShowMenuBarNotice() {
  ShowStillRunningNotice(*m_environment.dialogs, m_environment.has_status_item);
}

// ---------------------------------------------------------------------------
// Watchdogs

void TaviSourceView::startWatchdogTimer(bool with_audio) { m_watchdogs.Start(with_audio, ++m_watchdog_run); }

void TaviSourceView::stopWatchdogTimer() {
  m_watchdogs.Stop();
  ++m_watchdog_run;
}

void TaviSourceView::onWatchdogTimer(u64 run) {
  if (run != m_watchdog_run) return;  // stopped or moved on meanwhile
  // Capture has delivered nothing for 30 s: stop, and try again shortly.
  Go();
  startResumeTimer();
}

void TaviSourceView::startResumeTimer() {
  CancelResumeTimer();
  m_resume_timer = m_environment.timers->Schedule(kResumeDelayMs, false, [this] { onResumeTimer(); });
}

void TaviSourceView::onResumeTimer() {
  m_resume_timer = 0;
  if (m_go->text() == QStringLiteral("Start")) Go();
}

void TaviSourceView::CancelResumeTimer() {
  if (m_resume_timer == 0) return;
  m_environment.timers->Cancel(m_resume_timer);
  m_resume_timer = 0;
}

// ---------------------------------------------------------------------------
// Capture callbacks (capture threads)

void TaviSourceView::OnVideoFrame(const VideoFrame& frame, i64 /*timestamp_ns*/) {
  m_watchdogs.Restart(false);
  // Stored as camera 0's picture for viewers, motion detection and the
  // preview; storing it tells the window, camera 0 being the selected one.
  ProcessFrame(kCamera, &frame, nullptr);
}

void TaviSourceView::OnAudioBuffer(const CapturedAudioFormat& format, const u8* bytes, u32 length) {
  m_watchdogs.Restart(true);
  // No sound detection runs on this road.
  ThreadData_QueuePacket(kCamera, CapturedPcmPacket(format, bytes, length));
}

// ---------------------------------------------------------------------------
// Controls

bool TaviSourceView::Saved(bool saved) {
  return m_save_failures.Check(saved, *m_environment.dialogs, [this] {
    LoadSavedAtOnceControls();
    ApplyStartRule();
  });
}

void TaviSourceView::LoadStartFields() {
  m_desc->setText(Q(GetSourceDescription()));
  m_email->setText(Q(GetLogin()));
  m_pass->setText(Q(GetPassword()));
  m_auto->setChecked(GetAutoStart());
  LoadPortRangeFields(*this);
}

void TaviSourceView::LoadSavedAtOnceControls() {
  const CameraSettings camera(kCamera);
  m_send_push_notifications->setChecked(camera.SendMotionDetectionPushNotifications);
  SetValueQuietly(m_motion_sensitivity, camera.MotionSensitivity);
  m_record_motion_events->setChecked(camera.RecordMotionEvents);
  SetValueQuietly(m_motion_events_folder_limit, camera.MotionEventsFolderLimit);
  m_motion_events_folder_limit_label->setText(Q(FormatMotionEventsFolderLimit(camera.MotionEventsFolderLimit)));
  LoadPortRangeSwitch(*this);
  m_auto_config_router->setChecked(GetAutoConfigRouter());
}

void TaviSourceView::onSetUDPPortRange() {
  const bool on = m_set_port_range->isChecked();
  if (!Saved(SetPortRangeSet(on))) return;
  ShowPortRangeFields(*this, on);
}

void TaviSourceView::onMotionSensitivityChange() {
  CameraSettings camera(kCamera);
  camera.MotionSensitivity = m_motion_sensitivity->value();
  if (!Saved(camera.Save(kCamera))) return;
  SetSettingsChanged(kCamera, 1);
}

void TaviSourceView::onSendPushNotifications() {
  CameraSettings camera(kCamera);
  camera.SendMotionDetectionPushNotifications = m_send_push_notifications->isChecked();
  if (!Saved(camera.Save(kCamera))) return;
  m_send_push_notifications_text->hide();
  SetSettingsChanged(kCamera, 1);
}

void TaviSourceView::onRecordMotionEvents() {
  CameraSettings camera(kCamera);
  camera.RecordMotionEvents = m_record_motion_events->isChecked();
  if (!Saved(camera.Save(kCamera))) return;
  SetSettingsChanged(kCamera, 1);
}

void TaviSourceView::onViewMotionEventsFolder() { ShowMotionEventsFolder(*m_environment.dialogs, kCamera); }

void TaviSourceView::onChangeMotionEventsFolder() {
  Saved(ChooseMotionEventsFolder(*m_environment.dialogs, kCamera));
}

void TaviSourceView::onChangeMotionEventsFolderLimit() {
  const int limit = m_motion_events_folder_limit->value();
  CameraSettings camera(kCamera);
  camera.MotionEventsFolderLimit = limit;
  if (!Saved(camera.Save(kCamera))) return;
  m_motion_events_folder_limit_label->setText(Q(FormatMotionEventsFolderLimit(limit)));
}

void TaviSourceView::onAutoConfigRouter() { Saved(SetAutoConfigRouter(m_auto_config_router->isChecked())); }

void TaviSourceView::onHelp() { OpenNetworkCameraHelp(*m_environment.dialogs); }

// ---------------------------------------------------------------------------
// What the engine reports

void TaviSourceView::UpdateNumConnected() {
  if (!IsRunning()) return;
  const int count = static_cast<int>(GetNumConnected(kCamera));
  if (count == m_last_num_connected) return;
  m_last_num_connected = count;
  m_num_connected->setText(QStringLiteral("Num Connected : %1").arg(count));
}

void TaviSourceView::ReceivedVideoFrame() {
  if (!window()->isVisible()) return;
  if (!PreviewRedrawDue(&m_last_time_updated_preview)) return;
  QImage image = ImageOfPicture(GetPreviewImageRep(kCamera));
  if (!image.isNull()) m_mjpeg_image_view->SetImage(std::move(image));
  UpdateNumConnected();
}

void TaviSourceView::ReceivedMJPEGFrame(ByteBuffer jpeg) {
  if (!window()->isVisible()) return;
  QImage image = ImageFromJpeg(jpeg);
  if (!image.isNull()) m_mjpeg_image_view->SetImage(std::move(image));
  UpdateNumConnected();
}

void TaviSourceView::MotionDetected(bool motion) { m_motion_detected->setValue(motion ? 1 : 0); }

void TaviSourceView::ReceivedMJPEGError(int camera) {
  // Only camera 0 runs here.
  if (camera != kCamera) return;
  const CameraError error = GetCameraError(kCamera);
  if (error.source != CameraErrorSource::kNetworkCamera) {
    // No failure of the camera: its pictures still come.
    m_status_text->setText(Q(error.text));
    return;
  }
  // An error that was under way when the view stopped must not start it
  // again, and errors that come while the alert is up need no alert of
  // their own: the view stops once it is closed.
  if (!IsRunning() || m_showing_error) return;
  m_showing_error = true;
  m_environment.dialogs->BringToFront(window());
  m_environment.dialogs->Alert(QStringLiteral("MJPEG Error"), Q(error.text));
  m_showing_error = false;
  if (IsRunning()) Go();
}

void TaviSourceView::UpdateMotionDetectionSettings(int camera) {
  if (camera != kCamera) return;
  const CameraSettings settings(kCamera);
  m_send_push_notifications->setChecked(settings.SendMotionDetectionPushNotifications);
  if (settings.SendMotionDetectionPushNotifications) m_send_push_notifications_text->hide();
  SetValueQuietly(m_motion_sensitivity, settings.MotionSensitivity);
  m_record_motion_events->setChecked(settings.RecordMotionEvents);
  SetSettingsChanged(kCamera, 1);
}

void TaviSourceView::TurnOffSendPushNotifications(int camera) {
  if (camera != kCamera) return;
  ShowNoPushDeviceNote(m_send_push_notifications_text);
  m_send_push_notifications->setChecked(false);
  TurnOffCameraPushNotifications(kCamera);
}

void TaviSourceView::EnableSendPushNotifications() {
  m_send_push_notifications->setEnabled(true);
  m_send_push_notifications_text->hide();
}

void TaviSourceView::CheckThreadData() {
  for (int camera = 0; camera < kMaxCameras; ++camera) {
    const std::string status = TakeRouterStatusText(camera);
    if (status.empty()) continue;
    // The last camera with news wins.
    m_auto_config_router_text->setText(Q(status));
    Log(("CheckThreadData : " + status).c_str(), 1);
  }
}
