// The worker threads of each camera (its connection thread and its
// motion-events trimming thread). A camera's start starts them and its stop
// asks them to end and waits a bounded time. A thread still ending from an
// earlier start is waited for by its successor before the successor's work
// begins, so a fast stop and start never runs two threads of one kind for
// one camera.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

enum class CameraThreadKind { kTrimming = 0, kConnection = 1 };

// What a camera thread's work is given: its camera and when to end.
class CameraThreadContext {
 public:
  CameraThreadContext(int camera, std::shared_ptr<const std::atomic<bool>> stop)
      : m_camera(camera), p_stop(std::move(stop)) {}
  int Camera() const { return m_camera; }
  // True once the thread is to end: its camera stopped or was restarted.
  // The work polls it and returns soon after it turns true.
  bool ShouldStop() const;

 private:
  int m_camera;
  std::shared_ptr<const std::atomic<bool>> p_stop;
};

using CameraThreadBody = std::function<void(const CameraThreadContext&)>;

// Starts camera's thread of that kind running body (camera 0 to 15). An
// earlier thread of the same kind and camera is asked to end, and the new one
// runs body only after it has.
void StartCameraThread(int camera, CameraThreadKind kind, CameraThreadBody body);

// Lowers the calling thread's scheduling priority by steps (nice levels), so
// that a camera's background work gives way to capture and the interface.
// Nothing changes when the present priority cannot be read.
void LowerThisThreadsPriority(int steps);

// Asks camera's thread of that kind to end and waits up to timeout for it.
// True when no such thread is left running; false when it is still ending
// (the next start of that kind then waits for it).
bool StopCameraThread(int camera, CameraThreadKind kind, std::chrono::milliseconds timeout);

// Asks both of camera's threads to end and returns at once.
void AskCameraThreadsToStop(int camera);

// Stops both of camera's threads: both are asked to end first, then waited
// for until deadline at most, so that their ends overlap instead of adding
// up, and so that the threads of many cameras, all asked first, can be
// waited for against one deadline. True when neither is left running; a
// thread still ending then finishes on its own.
bool StopCameraThreadsBy(int camera, std::chrono::steady_clock::time_point deadline);
// The same, with a deadline timeout from now.
bool StopCameraThreads(int camera, std::chrono::milliseconds timeout);

// Stops the threads of every camera there are, also those still ending from
// an earlier stop, against one deadline; true when none is left running (each
// is then joined). The way out of the program waits here, so that no camera
// thread runs on while the process ends.
bool StopAllCameraThreadsBy(std::chrono::steady_clock::time_point deadline);
