// One configured camera while the cameras run: it starts and stops the
// camera's worker threads and, for a capture device of the computer, its
// capture session, and restarts a device that has gone silent.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "engine/CameraDelegate.h"
#include "engine/CameraThreads.h"
#include "engine/EngineTimers.h"
#include "platform/CaptureSession.h"

class CameraSettings;

// The work of a camera's two worker threads; an empty one is not started.
struct CameraThreadBodies {
  CameraThreadBody trimming;
  CameraThreadBody connection;
};

// A camera stopped by its watchdog starts again this much later.
constexpr u32 kResumeDelayMs = 10000;
// How long a stop waits for the camera's threads to end (for all cameras'
// threads, when the manager stops every camera): a thread still ending then
// finishes on its own, and a new start of it waits for it.
constexpr u32 kThreadStopWaitMs = 2000;

// The size capture frames are asked for, from the device's size (0 x 0 when
// it names none) and the size the settings saved from an earlier device.
// Never less than 640 wide and 480 high, aspect kept: 4:3 gives 640 x 480,
// 16:9 853.33 x 480. A device reporting exactly 160 x 120 stands for the
// saved size when there is one. *save_device_size tells whether the device's
// size is to be saved as the settings' size.
struct PixelBufferSize {
  float width = 640;
  float height = 480;
};
PixelBufferSize RequestedPixelBufferSize(i32 device_width, i32 device_height, i32 saved_width,
                                         i32 saved_height, bool* save_device_size);

class Camera : public std::enable_shared_from_this<Camera> {
 public:
  // Made by the camera manager with std::make_shared: timers fired after
  // the camera is gone must find nothing.
  Camera(int index, EngineTimers& timers, CameraThreadBodies bodies);
  ~Camera();  // stops the camera
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  int Index() const { return m_index; }
  void Start();
  // BeginStop, then FinishStop with a deadline kThreadStopWaitMs from now.
  void Stop();
  // A stop in two steps, so that many cameras are all asked to stop before
  // any is waited for: BeginStop stops capture, watchdogs and a pending
  // resume and asks the camera's threads to end; FinishStop waits for those
  // threads until deadline at most. A start between the two leaves
  // FinishStop nothing to wait for.
  void BeginStop();
  void FinishStop(std::chrono::steady_clock::time_point deadline);
  // True while a capture session delivers the camera's frames.
  bool IsCapturingVideo();

  // Timer entry points: the watchdog of start run fired; the resume after
  // the watchdog stop named by run is due. Stale ones do nothing.
  void OnWatchdogTimer(u64 run);
  void OnResumeTimer(u64 run);

 private:
  void StartLocked();
  void StopLocked();
  void BeginStopLocked();
  void FinishStopLocked(std::chrono::steady_clock::time_point deadline);
  void StartCapture(CameraSettings& settings);

  const int m_index;
  EngineTimers& m_timers;
  const CameraThreadBodies m_bodies;
  CameraDelegate m_delegate;
  // Serialises start, stop, watchdog and resume, whichever thread runs them.
  std::mutex m_control;
  std::unique_ptr<CaptureSession> p_session;
  bool m_video_pipeline = false;  // the session has a camera and its output
  bool m_running = false;
  // The threads of this camera's last start were asked to end and not yet
  // waited for.
  bool m_threads_ending = false;
  u64 m_run = 0;  // changes at every start and stop
  EngineTimers::TimerId m_resume_timer = 0;
};
