// The picture hot path next to its floors, each pair in the same run:
// - a live-frame JPEG on a cache miss (1280 x 720 captured, 427 x 320 asked)
//   against libyuv scaling plus TurboJPEG encoding of the same picture and
//   sizes called directly;
// - a cache hit against a copy of a JPEG of the same length;
// - motion detection against a plain copy of the frame.
#include <benchmark/benchmark.h>
#include <libyuv/scale_argb.h>
#include <turbojpeg.h>

#include <cstring>
#include <vector>

#include "engine/FrameStore.h"
#include "engine/MotionDetector.h"
#include "foundation/CameraSettings.h"
#include "platform/SettingsStore.h"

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

// Camera 0 with the settings every figure below uses, kept in memory.
void SetUpCamera() {
  static const bool done = [] {
    SetCurrentSettingsStore(SettingsStore::InMemory());
    CameraSettings settings(-1);
    settings.MotionEventsFolder = "/tmp";
    settings.DetectMotion = false;  // only the viewers' side is measured
    settings.Save(0);
    return true;
  }();
  (void)done;
}

// A captured 1280 x 720 frame stored as camera 0's picture.
void StoreFrame() {
  SetUpCamera();
  const std::vector<u8> bytes = MakeFrame(1280, 720);
  auto pixels = std::make_shared<std::vector<u8>>(bytes);
  const VideoFrame frame(Image::Wrap(pixels->data(), 1280, 720, 1280 * 4, pixels));
  ProcessFrame(0, &frame, nullptr);
}

void BM_GetFrameJPEG_Miss_1280x720_to_427x320(benchmark::State& state) {
  StoreFrame();
  for (auto _ : state) {
    ClearJpegCache(0);
    benchmark::DoNotOptimize(GetFrameJPEG(0, 427, 320));
  }
}
BENCHMARK(BM_GetFrameJPEG_Miss_1280x720_to_427x320);

void BM_GetFrameJPEG_Miss_Floor_ScaleAndEncode(benchmark::State& state) {
  // The same work by hand: the frame's 960 x 720 centre scaled to 427 x 320
  // and encoded at the same quality (ImageCompressionFactor 0) and sampling.
  const std::vector<u8> frame = MakeFrame(1280, 720);
  std::vector<u8> scaled(427 * 320 * 4);
  tjhandle encoder = tjInitCompress();
  for (auto _ : state) {
    libyuv::ARGBScale(frame.data() + 160 * 4, 1280 * 4, 960, 720, scaled.data(), 427 * 4, 427, 320,
                      libyuv::kFilterBox);
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2(encoder, scaled.data(), 427, 427 * 4, 320, TJPF_BGRX, &jpeg, &size, TJSAMP_420, 1, 0);
    benchmark::DoNotOptimize(jpeg);
    tjFree(jpeg);
  }
  tjDestroy(encoder);
}
BENCHMARK(BM_GetFrameJPEG_Miss_Floor_ScaleAndEncode);

void BM_GetFrameJPEG_Hit_427x320(benchmark::State& state) {
  StoreFrame();
  const ByteBuffer first = GetFrameJPEG(0, 427, 320);
  for (auto _ : state) benchmark::DoNotOptimize(GetFrameJPEG(0, 427, 320));
  state.counters["jpeg_bytes"] = first.Size();
}
BENCHMARK(BM_GetFrameJPEG_Hit_427x320);

void BM_GetFrameJPEG_Hit_Floor_Copy(benchmark::State& state) {
  StoreFrame();
  const ByteBuffer jpeg = GetFrameJPEG(0, 427, 320);
  for (auto _ : state) benchmark::DoNotOptimize(ByteBuffer(jpeg));
}
BENCHMARK(BM_GetFrameJPEG_Hit_Floor_Copy);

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

void BM_Detect_Floor_Copy(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const std::vector<u8> frame = MakeFrame(width, height);
  std::vector<u8> copy(frame.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), frame.data(), frame.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_Detect_Floor_Copy)->Args({640, 480})->Args({1920, 1080});

}  // namespace
