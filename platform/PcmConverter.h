// Conversion of a stream of linear PCM sound to 16-bit mono samples at a
// chosen rate: channels are mixed down, then libsamplerate changes the rate.
// One converter serves one stream of packets and keeps its resampler from
// packet to packet, so the filter runs on across packet edges without clicks
// and without being set up again for every packet.
#pragma once

#include <memory>
#include <vector>

#include "foundation/Types.h"

// A linear PCM source as the capture layer describes it. Format flags use the
// linear-PCM flag bits: 1 float, 2 big-endian, 4 signed integer, 8 packed.
struct PcmSourceFormat {
  u32 sampleRate = 0;
  u32 formatFlags = 0;
  u32 channels = 0;
  u32 bitsPerChannel = 0;
};

class PcmConverter {
 public:
  // Rates are changed by at most this factor either way (libsamplerate's range).
  static constexpr u32 kMaxRateFactor = 256;

  PcmConverter();
  ~PcmConverter();
  PcmConverter(const PcmConverter&) = delete;
  PcmConverter& operator=(const PcmConverter&) = delete;

  // Whether the source is one the converter reads: packed interleaved signed
  // 16-bit integer samples in either byte order, 1 to 255 channels, and a
  // rate within kMaxRateFactor of outRate.
  static bool CanConvert(const PcmSourceFormat& source, u32 outRate);

  // Converts length bytes of source into mono samples at outRate, in host
  // order, replacing out. A last incomplete frame is left out. When the
  // source or the output rate differ from the previous call the stream
  // starts afresh. A source it cannot read gives no samples and false.
  // While the resampler's filter fills, a packet may give fewer samples than
  // its length at the new rate; the stream as a whole keeps its length.
  bool Convert(const PcmSourceFormat& source, const u8* bytes, u32 length, u32 outRate, std::vector<i16>& out);

  // Forgets the stream: the next packet starts afresh.
  void Reset();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};
