#include "engine/Camera.h"

#include <cmath>
#include <string>

#include "foundation/CameraSettings.h"
#include "foundation/ThreadData.h"
#include "foundation/Utilities.h"
#include "platform/CaptureDevice.h"

namespace {

// Local capture never delivers more frames a second than this.
constexpr u32 kMaxCaptureFramesPerSecond = 15;

// A requested side in whole pixels; 0 for a size no session can give, which
// the session then refuses.
i32 ToPixels(float side) {
  if (!(side >= 1.0f) || side > 1e6f) return 0;
  return static_cast<i32>(std::lround(side));
}

// The device of that kind, or null.
std::unique_ptr<CaptureDevice> OfKind(std::unique_ptr<CaptureDevice> device, CaptureMediaType type) {
  if (device != nullptr && device->Info().type != type) return nullptr;
  return device;
}

}  // namespace

PixelBufferSize RequestedPixelBufferSize(i32 device_width, i32 device_height, i32 saved_width,
                                         i32 saved_height, bool* save_device_size) {
  *save_device_size = false;
  float width = 640, height = 480;
  if (device_width > 0 && device_height > 0) {
    if (device_width == 160 && device_height == 120) {
      // Some cameras name their smallest format first; the size saved from an
      // earlier start is the better guess. A size that no device can have
      // (zero or negative) counts as none.
      if (saved_width > 0 && saved_height > 0) {
        width = static_cast<float>(saved_width);
        height = static_cast<float>(saved_height);
      } else {
        width = 160;
        height = 120;
      }
    } else {
      width = static_cast<float>(device_width);
      height = static_cast<float>(device_height);
      *save_device_size = true;
    }
  }
  const float ratio = width / height;
  PixelBufferSize size;
  size.height = 480;
  size.width = 480 * ratio;
  if (480 * ratio < 640) {
    size.width = 640;
    size.height = 640 / ratio;
  }
  return size;
}

Camera::Camera(int index, EngineTimers& timers, CameraThreadBodies bodies)
    : m_index(index), m_timers(timers), m_bodies(std::move(bodies)), m_delegate(index, *this, timers) {}

Camera::~Camera() {
  Stop();
  // The session goes before the delegate that receives its callbacks.
  p_session.reset();
}

void Camera::Start() {
  std::lock_guard<std::mutex> hold(m_control);
  StartLocked();
}

void Camera::Stop() {
  std::lock_guard<std::mutex> hold(m_control);
  StopLocked();
}

void Camera::BeginStop() {
  std::lock_guard<std::mutex> hold(m_control);
  BeginStopLocked();
}

void Camera::FinishStop(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard<std::mutex> hold(m_control);
  FinishStopLocked(deadline);
}

bool Camera::IsCapturingVideo() {
  std::lock_guard<std::mutex> hold(m_control);
  return m_video_pipeline && p_session != nullptr && p_session->IsRunning();
}

void Camera::StartLocked() {
  ++m_run;
  m_running = true;
  // The threads of the stop before, if still ending, are now waited for by
  // their successors.
  m_threads_ending = false;
  CameraSettings settings(m_index);
  settings.Load(static_cast<u32>(m_index));

  if (m_bodies.trimming) StartCameraThread(m_index, CameraThreadKind::kTrimming, m_bodies.trimming);
  // A network camera's pictures and sound come from its connection thread.
  if (settings.Type != 1) StartCapture(settings);
  if (m_bodies.connection) {
    StartCameraThread(m_index, CameraThreadKind::kConnection, m_bodies.connection);
  }
}

void Camera::StartCapture(CameraSettings& settings) {
  // The session of an earlier start is gone before a new one is made, so a
  // camera never has two pipelines.
  if (p_session != nullptr) p_session->StopRunning();
  p_session.reset();
  m_video_pipeline = false;
  p_session = std::make_unique<CaptureSession>(m_delegate);

  auto devices = CaptureDevice::WithUniqueIds({settings.LastVideoID, settings.LastAudioID});
  auto video = OfKind(std::move(devices[0]), CaptureMediaType::kVideo);
  if (video == nullptr) {
    // Nothing else would tell a user without the window why the camera
    // sends no pictures, nor which device "LastVideoID" may name instead.
    // The devices just looked at serve: asking the back-ends again would
    // cost a probe at every start of a camera whose device is gone.
    std::string present;
    for (const CaptureDeviceInfo& device : KnownCaptureDevices()) {
      if (device.type != CaptureMediaType::kVideo) continue;
      present += (present.empty() ? " \"" : ", \"") + device.unique_id + "\" (" + device.name + ")";
    }
    PrintLine(("camera " + std::to_string(m_index) + " has no capture device: " +
               (settings.LastVideoID.empty() ? std::string("its settings name no video device (\"LastVideoID\")")
                                             : "the video device \"" + settings.LastVideoID +
                                                   "\" it looked for is not present") +
               "; video devices present:" + (present.empty() ? std::string(" none") : present))
                  .c_str());
  }
  if (video != nullptr) {
    auto audio = OfKind(std::move(devices[1]), CaptureMediaType::kAudio);
    if (!video->Open()) PrintLine("error opening video device");
    if (audio != nullptr) {
      if (audio->IsOpen()) {
        PrintLine("audio device already open");
      } else if (!audio->Open()) {
        PrintLine("error opening audio device");
      }
    }
    m_delegate.StartWatchdogTimers(audio != nullptr, m_run);

    const bool video_input = p_session->AddVideoInput(*video);
    if (!video_input) PrintLine("error adding video device");
    if (audio != nullptr && !p_session->AddAudioInput(*audio)) PrintLine("error adding audio device");

    i32 device_width = 0, device_height = 0;
    if (!video->FirstFormatPixelSize(&device_width, &device_height)) device_width = device_height = 0;
    bool save_device_size = false;
    const PixelBufferSize size = RequestedPixelBufferSize(
        device_width, device_height, settings.Width, settings.Height, &save_device_size);
    // Saved only when it changed: a restart must not write back a record
    // loaded before a change the user made meanwhile.
    if (save_device_size && (settings.Width != device_width || settings.Height != device_height)) {
      settings.Width = device_width;
      settings.Height = device_height;
      settings.Save(static_cast<u32>(m_index));
    }
    VideoOutputSettings output;
    output.width = ToPixels(size.width);
    output.height = ToPixels(size.height);
    output.max_frames_per_second = kMaxCaptureFramesPerSecond;
    output.drop_late_frames = true;
    const bool video_output = p_session->AddVideoOutput(output);
    if (!video_output) PrintLine("error adding decompressed video output");
    if (audio != nullptr && !p_session->AddAudioOutput()) PrintLine("error adding movie file output");
    m_video_pipeline = video_input && video_output;
  }
  // Set-up failures are only logged; the start goes on with what was built.
  p_session->StartRunning();
}

void Camera::StopLocked() {
  BeginStopLocked();
  FinishStopLocked(std::chrono::steady_clock::now() + std::chrono::milliseconds(kThreadStopWaitMs));
}

void Camera::BeginStopLocked() {
  const bool was_running = m_running;
  ++m_run;
  m_running = false;
  // A resume still pending from a watchdog stop must not start the camera
  // again after it was stopped.
  if (m_resume_timer != 0) m_timers.Cancel(m_resume_timer);
  m_resume_timer = 0;
  m_delegate.StopWatchdogTimers();
  // Whatever the camera's type is now: the settings may have changed since
  // the start, and a session left running would capture on.
  if (p_session != nullptr) p_session->StopRunning();

  // The worker threads are known by camera index. A camera that is not
  // running has asked its own to end already; what runs under its index now
  // belongs to a newer camera, which a late stop or the destruction of this
  // one must leave alone.
  if (!was_running) return;
  AskCameraThreadsToStop(m_index);
  m_threads_ending = true;
}

void Camera::FinishStopLocked(std::chrono::steady_clock::time_point deadline) {
  if (!m_threads_ending) return;
  m_threads_ending = false;
  StopCameraThreadsBy(m_index, deadline);
}

void Camera::OnWatchdogTimer(u64 run) {
  std::lock_guard<std::mutex> hold(m_control);
  if (!m_running || run != m_run) return;  // stopped or restarted meanwhile
  m_delegate.StopWatchdogTimers();
  StopLocked();
  SetKillThread(m_index, 1);
  m_resume_timer = m_timers.Schedule(kResumeDelayMs, false,
                                     [camera = weak_from_this(), resume = m_run] {
                                       if (auto alive = camera.lock()) alive->OnResumeTimer(resume);
                                     });
}

void Camera::OnResumeTimer(u64 run) {
  std::lock_guard<std::mutex> hold(m_control);
  if (m_running || run != m_run) return;  // started or stopped again meanwhile
  m_resume_timer = 0;
  SetKillThread(m_index, 0);
  StartLocked();
}
