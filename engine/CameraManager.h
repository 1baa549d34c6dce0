// Starts and stops every configured camera. Owned by whoever runs the
// engine (the preferences view, or the headless program); start and stop are
// called from one thread, the one that serves the engine's timers or another.
#pragma once

#include <memory>
#include <vector>

#include "engine/Camera.h"
#include "engine/EngineTimers.h"

class CameraManager {
 public:
  // timers serve the cameras' watchdogs and resumes and must outlive the
  // manager; bodies are the work of each camera's two worker threads.
  explicit CameraManager(EngineTimers& timers, CameraThreadBodies bodies = {});
  ~CameraManager();  // stops every camera
  CameraManager(const CameraManager&) = delete;
  CameraManager& operator=(const CameraManager&) = delete;

  // Starts every camera of the settings, camera index = position in the
  // list. Cameras that are running are stopped first.
  void StartAll();
  // Stops every camera and sets its stop flag; a pending watchdog resume is
  // cancelled with it. All cameras' threads are asked to end first, then
  // waited for until one deadline, kThreadStopWaitMs after the asking.
  void StopAll();

  // The running cameras, in camera index order.
  const std::vector<std::shared_ptr<Camera>>& Cameras() const { return v_cameras; }

 private:
  EngineTimers& m_timers;
  const CameraThreadBodies m_bodies;
  std::vector<std::shared_ptr<Camera>> v_cameras;
};
