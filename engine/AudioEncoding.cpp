/*
 * Turns PCM packets into 16-bit mono PCM at a chosen rate and byte order, and encodes such PCM to
 * MP3 with LAME. Both conversions go through Convert, which takes the source format from the
 * packet's own fields and hands it to the PcmConverter passed in by the caller. An encoder is made
 * from a packet's channel count and rate by CreateMp3Encoder, fed packet after packet by
 * EncodeMp3, and released by CloseMp3Encoder. Every output packet keeps its input's sequence
 * number.
 */
#include "engine/AudioEncoding.h"

#include <lame/lame.h>

#include <algorithm>
#include <array>
#include <climits>
#include <vector>

#include "foundation/Utilities.h"

namespace {

constexpr u32 kFlagsLittleEndianPcm = 12;  // signed integer, packed
constexpr u32 kFlagsBigEndianPcm = 14;     // the same, big-endian

// Samples given to LAME in one call: their MP3 (at most about 1.25 bytes a
// sample plus 7200, by LAME's own bound) always fits the output area.
constexpr u32 kMp3SamplesPerCall = 4096;
// Flushes after one packet: the first writes what is left, the next none.
constexpr int kMaxFlushes = 8;

// Writes each sample low byte first, or high byte first when bigEndian; for example -2 (0xFFFE)
// becomes FE FF little-endian and FF FE big-endian.
MediaPacket PcmPacket(const std::vector<i16>& samples, u32 sampleRate, u32 formatFlags, bool bigEndian, u32 seq) {
  std::vector<u8> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const u16 value = static_cast<u16>(samples[i]);
    bytes[2 * i] = static_cast<u8>(bigEndian ? value >> 8 : value & 0xFF);
    bytes[2 * i + 1] = static_cast<u8>(bigEndian ? value & 0xFF : value >> 8);
  }
  MediaPacket packet(bytes.data(), static_cast<u32>(bytes.size()), MediaPacket::kTypePcm, sampleRate, 1, 16, 1,
                     formatFlags, 0, 0);
  packet.seq = seq;
  return packet;
}

MediaPacket Convert(PcmConverter& stream, const MediaPacket& packet, u32 outRate, u32 formatFlags, bool bigEndian) {
  PcmSourceFormat source;
  source.sampleRate = packet.sampleRate;
  source.formatFlags = packet.formatFlags;
  source.channels = packet.channels;
  source.bitsPerChannel = packet.bitsPerChannel;
  std::vector<i16> samples;
  // The converter fills samples at outRate, and the packet built from them is mono whatever the
  // source's channel count.
  stream.Convert(source, packet.data.Data(), packet.data.Size(), outRate, samples);
  return PcmPacket(samples, outRate, formatFlags, bigEndian, packet.seq);
}

}  // namespace

Mp3Encoder CreateMp3Encoder(const MediaPacket& packet) {
  lame_global_flags* encoder = lame_init();
  if (encoder == nullptr) return nullptr;
  lame_set_num_channels(encoder, packet.channels);
  // Rates above INT_MAX are clamped so that the cast to int cannot turn negative.
  lame_set_in_samplerate(encoder, static_cast<int>(std::min<u32>(packet.sampleRate, INT_MAX)));
  lame_set_out_samplerate(encoder, static_cast<int>(kMp3SampleRate));
  lame_set_mode(encoder, MONO);
  lame_set_preset(encoder, 32);
  lame_set_VBR(encoder, vbr_off);
  lame_init_params(encoder);
  return encoder;
}

MediaPacket EncodeMp3(Mp3Encoder encoder, const MediaPacket& packet) {
  MediaPacket result;
  result.type = MediaPacket::kTypeMp3;
  result.channels = 1;
  result.seq = packet.seq;
  // A null encoder gives an MP3 packet with no data, carrying only its type, channel count and
  // sequence number.
  if (encoder == nullptr) return result;
  result.sampleRate = static_cast<u32>(lame_get_out_samplerate(encoder));

  std::array<u8, kMp3OutputArea> area{};
  std::vector<u8> mp3;
  const auto* samples = reinterpret_cast<const short*>(packet.data.Data());
  // The data is read as host-order 16-bit samples, and an odd trailing byte is dropped.
  const u32 count = packet.data.Size() / 2;
  for (u32 at = 0; at < count; at += kMp3SamplesPerCall) {
    // For example, 10000 samples go in slices of 4096, 4096 and 1808.
    const u32 slice = std::min(kMp3SamplesPerCall, count - at);
    const int n = lame_encode_buffer(encoder, samples + at, nullptr, static_cast<int>(slice), area.data(),
                                     static_cast<int>(area.size()));
    // On an encoder error the packet goes back without data, dropping what earlier slices
    // produced.
    if (n < 0) return result;
    mp3.insert(mp3.end(), area.begin(), area.begin() + n);
  }
  // When no slice produced bytes, nothing is flushed, so held samples stay in the encoder for the
  // next packet.
  if (!mp3.empty()) {
    // Frames still held by the encoder go out with this packet; the no-gap
    // flush pads the last frame and leaves the encoder ready for the next.
    for (int i = 0; i < kMaxFlushes; ++i) {
      const int n = lame_encode_flush_nogap(encoder, area.data(), static_cast<int>(area.size()));
      if (n < 0) return result;
      if (n == 0) break;
      mp3.insert(mp3.end(), area.begin(), area.begin() + n);
    }
  }
  result.data.Set(mp3.data(), static_cast<u32>(mp3.size()));
  return result;
}

void CloseMp3Encoder(Mp3Encoder encoder) {
  if (encoder != nullptr) lame_close(encoder);
}

MediaPacket ConvertTo8kHzMono(PcmConverter& stream, const MediaPacket& packet) {
  return Convert(stream, packet, 8000, kFlagsLittleEndianPcm, false);
}

MediaPacket ConvertToNativePcm(PcmConverter& stream, const MediaPacket& packet) {
  // The rate is kept; only the byte order follows the host's.
  const bool bigEndian = IsBigEndian();
  return Convert(stream, packet, packet.sampleRate, bigEndian ? kFlagsBigEndianPcm : kFlagsLittleEndianPcm,
                 bigEndian);
}
