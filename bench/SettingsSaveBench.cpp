// How long a camera thread waits for the shared-state lock while the
// preferences panel saves camera records, which it does on every change of a
// text field. One thread saves camera 0 to a settings file on disk in a loop;
// this thread takes and releases the shared-state lock every 100 us, as the
// frame pipeline and the sound path do, and records each wait. The figures
// are the waits at the 50th and 99th percentile and the longest, next to the
// same loop with no saving (the floor) in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/CameraSettings.h"
#include "foundation/SharedStateLock.h"
#include "tests/support/TempSettings.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLockTakes = 20000;

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
  return values[at];
}

void MeasureLockWaits(benchmark::State& state, bool saving) {
  const TempSettings temp;  // a settings file in a fresh folder under $TMPDIR or /tmp
  CameraSettings record(-1);
  record.Login = "owner@example.com";
  record.Password = "correct horse";
  record.AddScheduleItem();
  record.Save(0);

  std::atomic<bool> stop{false};
  std::atomic<long> saves{0};
  std::thread saver;
  if (saving) {
    saver = std::thread([&] {
      CameraSettings changing = record;
      for (long n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        // A description being typed, one more letter each time.
        changing.Description = "Front door " + std::to_string(n);
        if (changing.Save(0)) saves.fetch_add(1, std::memory_order_relaxed);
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
}

void BM_SharedStateLockWait_WhileSaving(benchmark::State& state) { MeasureLockWaits(state, true); }
BENCHMARK(BM_SharedStateLockWait_WhileSaving)->Iterations(kLockTakes)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SharedStateLockWait_NoSaving_Floor(benchmark::State& state) { MeasureLockWaits(state, false); }
BENCHMARK(BM_SharedStateLockWait_NoSaving_Floor)->Iterations(kLockTakes)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
