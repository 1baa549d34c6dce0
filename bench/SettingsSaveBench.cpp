// How long a camera thread waits for the shared-state lock while the
// preferences panel saves camera records, which it does on every change of a
// text field, counting the cameras each time. One thread counts the cameras
// and saves camera 0 to a settings file on disk in a loop; this thread takes
// and releases the shared-state lock every 100 us, as the frame pipeline and
// the sound path do, and records each wait. The figures are the waits at the
// 50th and 99th percentile and the longest, next to the same loop with no
// saving (the floor) in the same run.
//
// Two settings files: a small one (one camera, one schedule item) and a
// large one (16 cameras, each with a full 64 x 64 zone grid switched off,
// about 1.2 MB). What a save does under the lock must not grow with the
// other cameras' records. GetNumCameras, which the panel calls on every
// change, is timed on both, and so is one whole save.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/CameraSettings.h"
#include "foundation/SharedStateLock.h"
#include "platform/SettingsStore.h"
#include "tests/support/TempSettings.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLockTakes = 20000;
constexpr int kLargeCameras = 16;
constexpr i32 kLargeGrid = 64;

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
  return values[at];
}

// Fills the temporary settings with the small or the large file and returns
// the record of camera 0.
CameraSettings StoreCameras(bool large) {
  CameraSettings record(-1);
  record.Login = "owner@example.com";
  record.Password = "correct horse";
  record.AddScheduleItem();
  if (large) {
    ZoneGrid grid;
    grid.GridSize = kLargeGrid;
    for (i32 zone = 0; zone < kLargeGrid * kLargeGrid; ++zone) grid.DisabledZones.push_back(zone);
    record.MotionDetectionZoneGrids = {grid};
    record.MotionDetectionZoneGridSize = kLargeGrid;
  }
  for (int camera = 0; camera < (large ? kLargeCameras : 1); ++camera) {
    CameraSettings copy = record;
    copy.Description = "Camera " + std::to_string(camera);
    copy.Save(static_cast<u32>(camera));
  }
  return record;
}

void CountFileBytes(benchmark::State& state, const TempSettings& temp) {
  struct stat info{};
  state.counters["file_bytes"] = stat(temp.Path().c_str(), &info) == 0 ? static_cast<double>(info.st_size) : 0.0;
  state.counters["cameras"] = static_cast<double>(GetNumCameras());
}

void MeasureLockWaits(benchmark::State& state, bool saving, bool large) {
  const TempSettings temp;  // a settings file in a fresh folder under $TMPDIR or /tmp
  const CameraSettings record = StoreCameras(large);

  std::atomic<bool> stop{false};
  std::atomic<long> saves{0};
  std::thread saver;
  if (saving) {
    saver = std::thread([&] {
      CameraSettings changing = record;
      for (long n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        // A description being typed, one more letter each time.
        changing.Description = "Front door " + std::to_string(n);
        if (GetNumCameras() > 0 && changing.Save(0)) saves.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  std::vector<double> waits;
  waits.reserve(kLockTakes);
  for (auto _ : state) {
    const Clock::time_point asked = Clock::now();
    SharedStateLock().lock();
    const Clock::time_point got = Clock::now();
    SharedStateLock().unlock();
    waits.push_back(std::chrono::duration<double, std::micro>(got - asked).count());
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  stop = true;
  if (saver.joinable()) saver.join();

  state.counters["wait_p50_us"] = Percentile(waits, 0.50);
  state.counters["wait_p99_us"] = Percentile(waits, 0.99);
  state.counters["wait_max_us"] = waits.empty() ? 0.0 : *std::max_element(waits.begin(), waits.end());
  state.counters["saves"] = static_cast<double>(saves.load());
  CountFileBytes(state, temp);
}

// Both files, each wait timed on the wall clock.
void LockWaitRuns(benchmark::internal::Benchmark* runs) {
  runs->ArgName("large")->Arg(0)->Arg(1)->Iterations(kLockTakes)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

void BM_SharedStateLockWait_WhileSaving(benchmark::State& state) { MeasureLockWaits(state, true, state.range(0) != 0); }
BENCHMARK(BM_SharedStateLockWait_WhileSaving)->Apply(LockWaitRuns);

void BM_SharedStateLockWait_NoSaving_Floor(benchmark::State& state) {
  MeasureLockWaits(state, false, state.range(0) != 0);
}
BENCHMARK(BM_SharedStateLockWait_NoSaving_Floor)->Apply(LockWaitRuns);

// One GetNumCameras as the panel makes it, lock included.
void BM_GetNumCameras(benchmark::State& state) {
  const TempSettings temp;
  StoreCameras(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(GetNumCameras());
  CountFileBytes(state, temp);
}
BENCHMARK(BM_GetNumCameras)->ArgName("large")->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

// One save of camera 0 as the panel makes it, the file written, next to the
// same save into a store that keeps the settings in memory only (the floor:
// everything but the file). Before it replaces the file, a save reads the
// file and compares its text with the version the store last wrote.
void MeasureSave(benchmark::State& state, bool to_file) {
  const TempSettings temp;
  CameraSettings record = StoreCameras(state.range(0) != 0);
  if (!to_file) {
    std::shared_ptr<SettingsStore> memory = SettingsStore::InMemory();
    memory->Update([](SettingsValue::Dictionary& values) {
      values = CurrentSettingsStore()->Snapshot();
      return true;
    });
    SetCurrentSettingsStore(memory);
  }
  long n = 0;
  for (auto _ : state) {
    record.Description = "Front door " + std::to_string(n++);
    if (!record.Save(0)) state.SkipWithError("the save failed");
  }
  CountFileBytes(state, temp);
}

void SaveRuns(benchmark::internal::Benchmark* runs) {
  runs->ArgName("large")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

void BM_SaveCamera(benchmark::State& state) { MeasureSave(state, true); }
BENCHMARK(BM_SaveCamera)->Apply(SaveRuns);

void BM_SaveCamera_InMemory_Floor(benchmark::State& state) { MeasureSave(state, false); }
BENCHMARK(BM_SaveCamera_InMemory_Floor)->Apply(SaveRuns);

}  // namespace
