// The one process-wide lock that guards the shared per-camera state and
// serialises changes of the camera settings with it (the settings file itself
// is written outside it). Created on first use and never replaced or freed
// while the process runs.
#pragma once

#include <mutex>

std::mutex& SharedStateLock();
