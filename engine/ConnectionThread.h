// ConnectionThread: the body of a camera's connection thread. It owns the
// camera's connection manager for as long as it runs and drives it in a
// loop, resting 1 ms after a step that found nothing to do, until the
// camera's stop flag is raised or its thread is asked to end.
#pragma once

#include "engine/CameraThreads.h"

class ConnectionThread {
 public:
  // Runs on the camera's connection thread (started through
  // StartCameraThread with CameraThreadKind::kConnection); returns once the
  // manager has closed every link and is gone.
  static void Run(const CameraThreadContext& context);
};
