// A camera's worker threads: started, stopped with a bounded wait, and never
// two of one kind at once for one camera, however fast a stop and a start
// follow each other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/CameraThreads.h"

namespace {

using namespace std::chrono_literals;

// A thread body that records how many copies run at once and can be held
// past its stop request, like a thread in the middle of a long pass.
class Probe {
 public:
  CameraThreadBody Body() {
    return [this](const CameraThreadContext& context) {
      const int now = ++m_running;
      int seen = m_max_running.load();
      while (now > seen && !m_max_running.compare_exchange_weak(seen, now)) {
      }
      std::unique_lock<std::mutex> hold(m_lock);
      ++m_starts;
      m_camera = context.Camera();
      m_changed.notify_all();
      // Bounded: every wait below ends within seconds even if a test fails.
      m_changed.wait_for(hold, 10s, [&] { return context.ShouldStop() && !m_hold; });
      --m_running;
      ++m_ends;
      m_changed.notify_all();
    };
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_hold = hold;
    m_changed.notify_all();
  }
  // Wakes the bodies so that they look at their stop request again.
  void Poke() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_changed.notify_all();
  }
  bool WaitForStarts(int count) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, 10s, [&] { return m_starts >= count; });
  }
  int Starts() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_starts;
  }
  int Ends() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_ends;
  }
  int Camera() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_camera;
  }
  int MaxRunning() const { return m_max_running.load(); }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_hold = false;
  int m_starts = 0;
  int m_ends = 0;
  int m_camera = -1;
  std::atomic<int> m_running{0};
  std::atomic<int> m_max_running{0};
};

// Stops a thread whose body waits on the probe's condition: the stop request
// alone does not wake it, so keep poking until the bounded wait succeeds.
bool StopAndPoke(Probe& probe, int camera, CameraThreadKind kind) {
  for (int i = 0; i < 200; ++i) {
    probe.Poke();
    if (StopCameraThread(camera, kind, 50ms)) return true;
  }
  return false;
}

TEST(CameraThreadsTest, StartedThreadSeesItsCameraAndEndsWhenStopped) {
  Probe probe;
  StartCameraThread(3, CameraThreadKind::kConnection, probe.Body());
  ASSERT_TRUE(probe.WaitForStarts(1));
  EXPECT_EQ(probe.Camera(), 3);
  EXPECT_TRUE(StopAndPoke(probe, 3, CameraThreadKind::kConnection));
  EXPECT_EQ(probe.Ends(), 1);
  // Nothing left to stop; an index out of range is refused quietly.
  EXPECT_TRUE(StopCameraThread(3, CameraThreadKind::kConnection, 0ms));
  StartCameraThread(16, CameraThreadKind::kConnection, probe.Body());
  StartCameraThread(-1, CameraThreadKind::kConnection, probe.Body());
  EXPECT_EQ(probe.Starts(), 1);
}

TEST(CameraThreadsTest, AThreadSlowToEndDelaysItsSuccessorInsteadOfRunningBesideIt) {
  Probe probe;
  StartCameraThread(5, CameraThreadKind::kTrimming, probe.Body());
  ASSERT_TRUE(probe.WaitForStarts(1));
  probe.Hold(true);
  // The bounded wait gives up while the thread is still busy...
  EXPECT_FALSE(StopCameraThread(5, CameraThreadKind::kTrimming, 20ms));
  // ...and the camera starts again at once.
  StartCameraThread(5, CameraThreadKind::kTrimming, probe.Body());
  EXPECT_EQ(probe.Starts(), 1);
  // The other kind of the same camera is not held up by it.
  Probe other;
  StartCameraThread(5, CameraThreadKind::kConnection, other.Body());
  ASSERT_TRUE(other.WaitForStarts(1));

  probe.Hold(false);
  probe.Poke();
  ASSERT_TRUE(probe.WaitForStarts(2));
  EXPECT_EQ(probe.Ends(), 1);
  EXPECT_TRUE(StopAndPoke(probe, 5, CameraThreadKind::kTrimming));
  EXPECT_TRUE(StopAndPoke(other, 5, CameraThreadKind::kConnection));
  EXPECT_EQ(probe.Ends(), 2);
  EXPECT_EQ(probe.MaxRunning(), 1);
}

TEST(CameraThreadsTest, AStartStoppedBeforeItsPredecessorEndedNeverRuns) {
  Probe probe;
  StartCameraThread(7, CameraThreadKind::kConnection, probe.Body());
  ASSERT_TRUE(probe.WaitForStarts(1));
  probe.Hold(true);
  EXPECT_FALSE(StopCameraThread(7, CameraThreadKind::kConnection, 0ms));
  // Many quick restarts while the first is still busy: only the last may run.
  for (int i = 0; i < 5; ++i) {
    StartCameraThread(7, CameraThreadKind::kConnection, probe.Body());
  }
  EXPECT_FALSE(StopCameraThread(7, CameraThreadKind::kConnection, 0ms));
  probe.Hold(false);
  EXPECT_TRUE(StopAndPoke(probe, 7, CameraThreadKind::kConnection));
  EXPECT_EQ(probe.Starts(), 1);
  EXPECT_EQ(probe.Ends(), 1);
  EXPECT_EQ(probe.MaxRunning(), 1);
}

TEST(CameraThreadsTest, StoppingBothThreadsAsksEachBeforeWaitingForEither) {
  // Here the trimming thread ends only once the connection thread has been
  // asked to end, so a stop that waited for one before asking the other
  // would give up on it.
  struct Shared {
    std::atomic<int> started{0};
    std::atomic<bool> connection_asked{false};
  };
  auto shared = std::make_shared<Shared>();
  StartCameraThread(9, CameraThreadKind::kConnection, [shared](const CameraThreadContext& context) {
    ++shared->started;
    for (int i = 0; i < 10000 && !context.ShouldStop(); ++i) std::this_thread::sleep_for(1ms);
    shared->connection_asked = context.ShouldStop();
  });
  StartCameraThread(9, CameraThreadKind::kTrimming, [shared](const CameraThreadContext& context) {
    ++shared->started;
    for (int i = 0; i < 10000 && !(context.ShouldStop() && shared->connection_asked); ++i) {
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 10000 && shared->started != 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(shared->started, 2);
  EXPECT_TRUE(StopCameraThreads(9, 5s));
  EXPECT_TRUE(shared->connection_asked);
  // Nothing is left to stop.
  EXPECT_TRUE(StopCameraThreads(9, 0ms));
}

}  // namespace
