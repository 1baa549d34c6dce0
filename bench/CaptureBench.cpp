// CPU time per captured 1280 x 720 frame, from the capture pipeline (test
// source, rate limit, scaling to 853 x 480, conversion to BGRX) into the
// frame store with motion detection on every frame, next to the frame store
// alone on a frame of the same size, and to the pipeline alone with a
// receiver that drops each frame. Every figure counts all threads of the
// process. The pipeline figures include the test source drawing its 30
// pictures a second, of which the rate limit passes 15.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/FrameStore.h"
#include "foundation/CameraSettings.h"
#include "platform/CaptureDevice.h"
#include "platform/CaptureSession.h"
#include "platform/SettingsStore.h"

namespace {

constexpr i32 kOutputWidth = 853;  // what a 16:9 camera is asked for
constexpr i32 kOutputHeight = 480;

// Settings in memory: camera 0 detects motion on every frame and records
// nothing, so the figure is the pipeline and detection, not the disk.
void UseBenchSettings() {
  SetCurrentSettingsStore(SettingsStore::InMemory());
  GetNumCameras();  // stores camera 0
  CameraSettings settings(0);
  settings.Load(0);
  settings.DetectMotion = true;
  settings.MotionDetectionWait = 0;
  settings.RecordMotionEvents = false;
  settings.Save(0);
  InitFrameStore();
}

class FrameStoreFeeder final : public CaptureReceiver {
 public:
  explicit FrameStoreFeeder(bool into_store) : m_into_store(into_store) {}
  void OnVideoFrame(const VideoFrame& frame, i64) override {
    if (m_into_store) ProcessFrame(0, &frame, nullptr);
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_frames;
    m_changed.notify_all();
  }
  void OnAudioBuffer(const CapturedAudioFormat&, const u8*, u32) override {}

  // Waits for the frame after the last one seen; false after 5 s without.
  bool WaitForNextFrame() {
    std::unique_lock<std::mutex> hold(m_lock);
    const u64 seen = m_seen;
    const bool arrived =
        m_changed.wait_for(hold, std::chrono::seconds(5), [&] { return m_frames > seen; });
    m_seen = m_frames;
    return arrived;
  }

 private:
  const bool m_into_store;
  std::mutex m_lock;
  std::condition_variable m_changed;
  u64 m_frames = 0;
  u64 m_seen = 0;
};

void CaptureFrames(benchmark::State& state, bool into_store) {
  UseBenchSettings();
  setenv(kTestCaptureSourcesVariable, "video:bench:1280x720", 1);
  FrameStoreFeeder feeder(into_store);
  CaptureSession session(feeder);
  auto camera = CaptureDevice::WithUniqueId("test:bench");
  VideoOutputSettings output;
  output.width = kOutputWidth;
  output.height = kOutputHeight;
  output.max_frames_per_second = 15;
  if (camera == nullptr || !camera->Open() || !session.AddVideoInput(*camera) ||
      !session.AddVideoOutput(output) || !session.StartRunning() || !feeder.WaitForNextFrame()) {
    state.SkipWithError("the capture pipeline did not start");
    return;
  }
  for (auto _ : state) {
    if (!feeder.WaitForNextFrame()) {
      state.SkipWithError("no frame for 5 s");
      break;
    }
  }
  session.StopRunning();
  unsetenv(kTestCaptureSourcesVariable);
}

void BM_CapturedFrameIntoFrameStore_1280x720(benchmark::State& state) { CaptureFrames(state, true); }
BENCHMARK(BM_CapturedFrameIntoFrameStore_1280x720)->MeasureProcessCPUTime()->Iterations(60);

void BM_CapturePipelineAlone_1280x720(benchmark::State& state) { CaptureFrames(state, false); }
BENCHMARK(BM_CapturePipelineAlone_1280x720)->MeasureProcessCPUTime()->Iterations(60);

// Two frames of the size capture delivers, alternated so that every frame
// differs from the one before, as a moving picture does.
void BM_FrameStoreAlone_853x480_Floor(benchmark::State& state) {
  UseBenchSettings();
  VideoFrame frames[2];
  for (int f = 0; f < 2; ++f) {
    Image image = Image::Allocate(kOutputWidth, kOutputHeight);
    u8* pixels = image.MutablePixels();
    for (i32 y = 0; y < kOutputHeight; ++y) {
      u8* row = pixels + static_cast<size_t>(y) * image.BytesPerRow();
      for (i32 x = 0; x < kOutputWidth; ++x) {
        const bool ball = (x - 300 - f * 40) * (x - 300 - f * 40) + (y - 240) * (y - 240) < 80 * 80;
        std::memset(row + x * 4, ball ? 255 : 0, 4);
      }
    }
    frames[f] = VideoFrame(image);
  }
  int next = 0;
  for (auto _ : state) {
    ProcessFrame(0, &frames[next], nullptr);
    next ^= 1;
  }
}
BENCHMARK(BM_FrameStoreAlone_853x480_Floor)->MeasureProcessCPUTime();

}  // namespace
