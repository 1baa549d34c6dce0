/*
 * Keeps one slot per camera and thread kind in a process-wide registry, each slot holding the
 * std::thread and the shared record of its current run. A start raises the earlier run's stop flag
 * and hands the earlier thread to the new one, which joins it before running its body. A stop
 * raises the flag, waits on the run's condition variable for its ended mark, and joins the thread
 * only if the slot still holds that run. The registry lock guards only slot swaps; waits and joins
 * happen outside it.
 */
#include "engine/CameraThreads.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

constexpr int kCameras = 16;
constexpr int kKinds = 2;

// One start of one thread: its stop request and whether its work is over.
struct ThreadRun {
  // Shared with the context given to the body, so the body can read a stop request without holding
  // the run record.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::mutex lock;
  std::condition_variable ended_changed;
  // Set under lock once the body has returned or was skipped; stops wait for it through
  // ended_changed.
  bool ended = false;
};

struct ThreadSlot {
  std::thread thread;
  std::shared_ptr<ThreadRun> run;
};

struct Registry {
  std::mutex lock;
  // Indexed as [camera][kind], so camera must pass ValidCamera first; kind is 0 or 1.
  ThreadSlot slots[kCameras][kKinds];
};

Registry& TheRegistry() {
  // Never destroyed: a thread still ending when the process exits must not
  // meet a destroyed registry or an unjoined std::thread's destructor.
  static Registry* registry = new Registry;
  return *registry;
}

ThreadSlot& SlotOf(Registry& registry, int camera, CameraThreadKind kind) {
  return registry.slots[camera][static_cast<int>(kind)];
}

bool ValidCamera(int camera) { return camera >= 0 && camera < kCameras; }

}  // namespace

bool CameraThreadContext::ShouldStop() const { return p_stop->load(std::memory_order_acquire); }

void StartCameraThread(int camera, CameraThreadKind kind, CameraThreadBody body) {
  if (!ValidCamera(camera) || !body) return;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  ThreadSlot& slot = SlotOf(registry, camera, kind);
  // The run being replaced is told to end. Its thread is moved into the new thread and joined
  // there, so this call never blocks on it.
  if (slot.run != nullptr) slot.run->stop->store(true, std::memory_order_release);
  auto run = std::make_shared<ThreadRun>();
  std::thread predecessor = std::move(slot.thread);
  slot.run = run;
  slot.thread = std::thread([camera, run, body = std::move(body),
                             predecessor = std::move(predecessor)]() mutable {
    // The thread of the earlier start ends first (it has been asked to).
    if (predecessor.joinable()) predecessor.join();
    // A stop that arrived while the predecessor was being joined skips the body, but ended is
    // still set so waiters are released.
    if (!run->stop->load(std::memory_order_acquire)) body(CameraThreadContext(camera, run->stop));
    std::lock_guard<std::mutex> ended(run->lock);
    run->ended = true;
    run->ended_changed.notify_all();
  });
}

namespace {

// Asks camera's thread of that kind to end and waits until deadline at most.
bool StopCameraThreadBy(int camera, CameraThreadKind kind, std::chrono::steady_clock::time_point deadline) {
  if (!ValidCamera(camera)) return true;
  Registry& registry = TheRegistry();
  std::shared_ptr<ThreadRun> run;
  {
    std::lock_guard<std::mutex> hold(registry.lock);
    run = SlotOf(registry, camera, kind).run;
  }
  if (run == nullptr) return true;
  run->stop->store(true, std::memory_order_release);
  {
    std::unique_lock<std::mutex> wait(run->lock);
    // On time-out the run stays in its slot, so the next start joins its thread as a predecessor,
    // or a later stop waits for it again.
    if (!run->ended_changed.wait_until(wait, deadline, [&] { return run->ended; })) return false;
  }
  // The work is over; collect the thread unless a new start took the slot.
  std::thread finished;
  {
    std::lock_guard<std::mutex> hold(registry.lock);
    ThreadSlot& slot = SlotOf(registry, camera, kind);
    // When a newer start has taken the slot, that start's thread joins this one as its
    // predecessor.
    if (slot.run == run) {
      finished = std::move(slot.thread);
      slot.run = nullptr;
    }
  }
  if (finished.joinable()) finished.join();
  return true;
}

}  // namespace

bool StopCameraThread(int camera, CameraThreadKind kind, std::chrono::milliseconds timeout) {
  return StopCameraThreadBy(camera, kind, std::chrono::steady_clock::now() + timeout);
}

void AskCameraThreadsToStop(int camera) {
  // A zero timeout only raises the flag: wait_until with a past deadline checks ended once, so a
  // thread that has already ended is still collected.
  StopCameraThread(camera, CameraThreadKind::kTrimming, std::chrono::milliseconds(0));
  StopCameraThread(camera, CameraThreadKind::kConnection, std::chrono::milliseconds(0));
}

bool StopCameraThreadsBy(int camera, std::chrono::steady_clock::time_point deadline) {
  AskCameraThreadsToStop(camera);
  const bool trimming = StopCameraThreadBy(camera, CameraThreadKind::kTrimming, deadline);
  const bool connection = StopCameraThreadBy(camera, CameraThreadKind::kConnection, deadline);
  return trimming && connection;
}

bool StopCameraThreads(int camera, std::chrono::milliseconds timeout) {
  return StopCameraThreadsBy(camera, std::chrono::steady_clock::now() + timeout);
}

bool StopAllCameraThreadsBy(std::chrono::steady_clock::time_point deadline) {
  for (int camera = 0; camera < kCameras; ++camera) AskCameraThreadsToStop(camera);
  bool stopped = true;
  // stopped stays on the right so that every camera is waited for, even after one has failed.
  for (int camera = 0; camera < kCameras; ++camera) stopped = StopCameraThreadsBy(camera, deadline) && stopped;
  return stopped;
}

void LowerThisThreadsPriority(int steps) {
  // On Linux, the kernel thread ID passed with PRIO_PROCESS changes the priority of this thread
  // alone.
  const auto thread = static_cast<id_t>(syscall(SYS_gettid));
  // getpriority may legitimately return -1, so errno, not the result, tells whether the read
  // failed.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, thread);
  if (errno == 0) setpriority(PRIO_PROCESS, thread, nice + steps);
}
