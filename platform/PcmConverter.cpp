#include "platform/PcmConverter.h"

#include <samplerate.h>

namespace {

constexpr u32 kFlagFloat = 1;
constexpr u32 kFlagBigEndian = 2;
constexpr u32 kFlagSignedInteger = 4;

// The band-limited sinc filter: a rate change down to 8 kHz must not fold
// the source's higher frequencies back into the voice band.
constexpr int kConverterType = SRC_SINC_FASTEST;

bool SameSource(const PcmSourceFormat& a, const PcmSourceFormat& b) {
  return a.sampleRate == b.sampleRate && a.formatFlags == b.formatFlags && a.channels == b.channels &&
         a.bitsPerChannel == b.bitsPerChannel;
}

}  // namespace

struct PcmConverter::State {
  ~State() {
    if (resampler != nullptr) src_delete(resampler);
  }
  SRC_STATE* resampler = nullptr;
  bool streaming = false;  // a packet of this source and rate has been converted
  PcmSourceFormat source{};
  u32 outRate = 0;
  std::vector<i32> mixed;
  std::vector<float> in;
  std::vector<float> out;
  std::vector<float> collected;
};

PcmConverter::PcmConverter() : m_state(std::make_unique<State>()) {}

PcmConverter::~PcmConverter() = default;

bool PcmConverter::CanConvert(const PcmSourceFormat& source, u32 outRate) {
  if (source.bitsPerChannel != 16 || (source.formatFlags & kFlagFloat) != 0 ||
      (source.formatFlags & kFlagSignedInteger) == 0) {
    return false;
  }
  if (source.channels < 1 || source.channels > 255 || source.sampleRate == 0 || outRate == 0) return false;
  const u64 in = source.sampleRate;
  const u64 out = outRate;
  return in <= out * kMaxRateFactor && out <= in * kMaxRateFactor;
}

void PcmConverter::Reset() { m_state->streaming = false; }

bool PcmConverter::Convert(const PcmSourceFormat& source, const u8* bytes, u32 length, u32 outRate,
                           std::vector<i16>& out) {
  out.clear();
  State& state = *m_state;
  if (!CanConvert(source, outRate)) {
    state.streaming = false;
    return false;
  }
  if (state.streaming && (!SameSource(state.source, source) || state.outRate != outRate)) state.streaming = false;
  if (!state.streaming) {
    // A new stream: the filter must not carry the old stream's tail into it.
    if (state.resampler != nullptr) src_reset(state.resampler);
    state.source = source;
    state.outRate = outRate;
    state.streaming = true;
  }

  // Mix the channels down to one, reading each sample in its byte order.
  const u32 channels = source.channels;
  const u32 frames = length / (2 * channels);
  const bool bigEndian = (source.formatFlags & kFlagBigEndian) != 0;
  state.mixed.resize(frames);
  for (u32 f = 0; f < frames; ++f) {
    const u8* frame = bytes + static_cast<size_t>(f) * 2 * channels;
    i32 sum = 0;
    for (u32 c = 0; c < channels; ++c) {
      const u8 first = frame[2 * c];
      const u8 second = frame[2 * c + 1];
      const u16 value = bigEndian ? static_cast<u16>(first << 8 | second) : static_cast<u16>(second << 8 | first);
      sum += static_cast<i16>(value);
    }
    state.mixed[f] = sum / static_cast<i32>(channels);
  }

  if (source.sampleRate == outRate) {
    out.assign(state.mixed.begin(), state.mixed.end());
    return true;
  }

  if (state.resampler == nullptr) {
    int error = 0;
    state.resampler = src_new(kConverterType, 1, &error);
    if (state.resampler == nullptr) {
      state.streaming = false;
      return false;
    }
  }
  state.in.resize(frames);
  for (u32 f = 0; f < frames; ++f) state.in[f] = static_cast<float>(state.mixed[f]) / 32768.0f;
  const double ratio = static_cast<double>(outRate) / source.sampleRate;
  const long room = static_cast<long>(static_cast<double>(frames) * ratio) + 64;
  state.out.resize(static_cast<size_t>(room));
  std::vector<float>& result = state.collected;
  result.clear();
  long used = 0;
  // Each pass takes input or gives output; the room is sized for the whole
  // packet, so one or two passes are the rule. The bound is a safety net.
  for (int pass = 0; pass < 64; ++pass) {
    SRC_DATA data{};
    data.data_in = state.in.data() + used;
    data.input_frames = static_cast<long>(frames) - used;
    data.data_out = state.out.data();
    data.output_frames = room;
    data.src_ratio = ratio;
    data.end_of_input = 0;
    if (src_process(state.resampler, &data) != 0) {
      state.streaming = false;
      return false;
    }
    used += data.input_frames_used;
    result.insert(result.end(), state.out.begin(), state.out.begin() + data.output_frames_gen);
    if (used >= static_cast<long>(frames) || (data.input_frames_used == 0 && data.output_frames_gen == 0)) break;
  }
  out.resize(result.size());
  src_float_to_short_array(result.data(), out.data(), static_cast<int>(result.size()));
  return true;
}
