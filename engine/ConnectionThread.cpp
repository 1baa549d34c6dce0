#include "engine/ConnectionThread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "engine/MacConnectionManager.h"
#include "foundation/ThreadData.h"

namespace {

// The network thread runs a step below the capture and interface threads
// (and above the camera's trimming thread, which lowers itself further).
void LowerThisThreadsPriority() {
  const auto thread = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, thread);
  if (errno == 0) setpriority(PRIO_PROCESS, thread, nice + 1);
}

}  // namespace

void ConnectionThread::Run(const CameraThreadContext& context) {
  const int camera = context.Camera();
  LowerThisThreadsPriority();
  MacConnectionManager manager(static_cast<u32>(camera));
  for (;;) {
    if (manager.Process() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (GetKillThread(camera) == 1 || context.ShouldStop()) {
      manager.CloseAll();
      return;
    }
  }
}
