#include "engine/CameraManager.h"

#include <chrono>

#include "foundation/CameraSettings.h"
#include "foundation/ThreadData.h"

CameraManager::CameraManager(EngineTimers& timers, CameraThreadBodies bodies)
    : m_timers(timers), m_bodies(std::move(bodies)) {}

CameraManager::~CameraManager() { StopAll(); }

void CameraManager::StartAll() {
  if (!v_cameras.empty()) StopAll();
  const u32 count = GetNumCameras();
  if (count < 1) return;
  // The shared per-camera state is reset once, before the first camera
  // starts, never under a camera that already runs.
  InitThreadData();
  for (u32 i = 0; i < count; ++i) {
    const int index = static_cast<int>(i);
    auto camera = std::make_shared<Camera>(index, m_timers, m_bodies);
    v_cameras.push_back(camera);
    SetKillThread(index, 0);
    camera->Start();
  }
}

void CameraManager::StopAll() {
  // Every camera is asked first and all are waited for against one deadline,
  // so that threads slow to end (a connection thread inside a name lookup or
  // router discovery) hold the caller for that deadline at most, not for a
  // wait of each camera in turn.
  for (const auto& camera : v_cameras) {
    camera->BeginStop();
    SetKillThread(camera->Index(), 1);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kThreadStopWaitMs);
  for (const auto& camera : v_cameras) camera->FinishStop(deadline);
  // A camera is freed here, or by a timer callback that still holds it.
  v_cameras.clear();
}
