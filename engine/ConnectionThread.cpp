#include "engine/ConnectionThread.h"

#include <chrono>
#include <thread>

#include "engine/MacConnectionManager.h"
#include "foundation/ThreadData.h"

void ConnectionThread::Run(const CameraThreadContext& context) {
  const int camera = context.Camera();
  // The network thread runs a step below the capture and interface threads
  // (and above the camera's trimming thread, which lowers itself further).
  LowerThisThreadsPriority(1);
  MacConnectionManager manager(static_cast<u32>(camera));
  for (;;) {
    if (manager.Process() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (GetKillThread(camera) == 1 || context.ShouldStop()) {
      manager.CloseAll();
      return;
    }
  }
}
