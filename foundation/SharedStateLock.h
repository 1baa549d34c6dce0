// The one process-wide lock that guards the shared per-camera state and
// serialises saves of the camera settings with it. Created on first use and
// never replaced or freed while the process runs.
#pragma once

#include <mutex>

std::mutex& SharedStateLock();
