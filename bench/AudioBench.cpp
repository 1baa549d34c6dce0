// CPU time per second of camera sound made ready for viewers: MP3 encoding
// of 48 kHz mono capture sound, and the conversion of 48 kHz stereo capture
// sound to 8 kHz mono, each through one encoder or converter kept across the
// packets as a viewer connection keeps it; next to the floor, a plain copy of
// the same samples packet by packet. One iteration is one second of sound.
#include <benchmark/benchmark.h>

#include <cmath>
#include <algorithm>
#include <vector>

#include "engine/AudioEncoding.h"

namespace {

constexpr u32 kRate = 48000;
// Capture delivers about 21 ms per buffer.
constexpr u32 kFramesPerPacket = 1024;

// One second of a voice-like mix of tones, as capture packets.
std::vector<MediaPacket> OneSecond(u8 channels) {
  std::vector<MediaPacket> packets;
  std::vector<u8> bytes;
  for (u32 start = 0; start < kRate; start += kFramesPerPacket) {
    const u32 frames = std::min(kFramesPerPacket, kRate - start);
    bytes.assign(static_cast<size_t>(frames) * channels * 2, 0);
    for (u32 f = 0; f < frames; ++f) {
      const double t = static_cast<double>(start + f) / kRate;
      const double value = 6000 * std::sin(2 * M_PI * 220 * t) + 3000 * std::sin(2 * M_PI * 1330 * t) +
                           1000 * std::sin(2 * M_PI * 5100 * t);
      const u16 sample = static_cast<u16>(static_cast<i16>(std::lround(value)));
      for (u8 c = 0; c < channels; ++c) {
        bytes[(static_cast<size_t>(f) * channels + c) * 2] = static_cast<u8>(sample & 0xFF);
        bytes[(static_cast<size_t>(f) * channels + c) * 2 + 1] = static_cast<u8>(sample >> 8);
      }
    }
    packets.emplace_back(bytes.data(), static_cast<u32>(bytes.size()), MediaPacket::kTypePcm, kRate, channels, 16, 1,
                         12, 2u * channels, 2u * channels);
  }
  return packets;
}

void BM_Mp3EncodeSecondOf48kHzMono(benchmark::State& state) {
  const std::vector<MediaPacket> second = OneSecond(1);
  Mp3Encoder encoder = CreateMp3Encoder(second.front());
  size_t bytes = 0;
  for (auto _ : state) {
    for (const MediaPacket& packet : second) {
      const MediaPacket mp3 = EncodeMp3(encoder, packet);
      bytes += mp3.data.Size();
      benchmark::DoNotOptimize(mp3.data.Data());
    }
  }
  CloseMp3Encoder(encoder);
  state.SetItemsProcessed(state.iterations());
  state.counters["mp3_bytes_per_second"] = benchmark::Counter(static_cast<double>(bytes) / state.iterations());
}
BENCHMARK(BM_Mp3EncodeSecondOf48kHzMono)->Unit(benchmark::kMicrosecond);

void BM_ConvertSecondOf48kHzStereoTo8kHzMono(benchmark::State& state) {
  const std::vector<MediaPacket> second = OneSecond(2);
  PcmConverter stream;
  for (auto _ : state) {
    for (const MediaPacket& packet : second) {
      const MediaPacket out = ConvertTo8kHzMono(stream, packet);
      benchmark::DoNotOptimize(out.data.Data());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertSecondOf48kHzStereoTo8kHzMono)->Unit(benchmark::kMicrosecond);

void BM_ConvertSecondOf48kHzMonoToNativePcm(benchmark::State& state) {
  const std::vector<MediaPacket> second = OneSecond(1);
  PcmConverter stream;
  for (auto _ : state) {
    for (const MediaPacket& packet : second) {
      const MediaPacket out = ConvertToNativePcm(stream, packet);
      benchmark::DoNotOptimize(out.data.Data());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertSecondOf48kHzMonoToNativePcm)->Unit(benchmark::kMicrosecond);

// The floor: each packet's samples copied into a new packet, as every
// conversion must at least do.
void BM_CopySecondOf48kHzStereo_Floor(benchmark::State& state) {
  const std::vector<MediaPacket> second = OneSecond(2);
  for (auto _ : state) {
    for (const MediaPacket& packet : second) {
      MediaPacket copy(packet.data.Data(), packet.data.Size(), MediaPacket::kTypePcm, kRate, 2, 16, 1, 12, 4, 4);
      benchmark::DoNotOptimize(copy.data.Data());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopySecondOf48kHzStereo_Floor)->Unit(benchmark::kMicrosecond);

}  // namespace
