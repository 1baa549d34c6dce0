// The picture hot path next to its floors: motion detection against a plain
// copy of the same frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/MotionDetector.h"

namespace {

std::vector<u8> MakeFrame(int width, int height) {
  std::vector<u8> bytes(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      u8* p = &bytes[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<u8>(x + y);
      p[1] = static_cast<u8>(x * 3 - y);
      p[2] = static_cast<u8>((x ^ y) * 5);
      p[3] = 255;
    }
  }
  return bytes;
}

void BM_Detect(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const std::vector<u8> frame = MakeFrame(width, height);
  MotionDetector detector;
  const MotionDetectionOptions options;
  for (auto _ : state) {
    // The same picture each time: every block is compared, none differs.
    benchmark::DoNotOptimize(detector.Detect(options, frame.data(), static_cast<u32>(frame.size()), width, height, 4));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_Detect)->Args({640, 480})->Args({1920, 1080});

void BM_Detect_CopyFloor(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const std::vector<u8> frame = MakeFrame(width, height);
  std::vector<u8> copy(frame.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), frame.data(), frame.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_Detect_CopyFloor)->Args({640, 480})->Args({1920, 1080});

}  // namespace
