#include "engine/AudioEncoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr u32 kSignedPacked = 12;
constexpr u32 kBigEndianFlag = 2;

// Interleaved 16-bit frames of a tone on every channel (channel c at
// amplitude / (c + 1)), as capture delivers them.
std::vector<i16> Tone(u32 rate, u32 channels, size_t frames, size_t first, double hertz, double amplitude) {
  std::vector<i16> samples;
  for (size_t f = first; f < first + frames; ++f) {
    const double value = amplitude * std::sin(2 * M_PI * hertz * static_cast<double>(f) / rate);
    for (u32 c = 0; c < channels; ++c) samples.push_back(static_cast<i16>(std::lround(value / (c + 1))));
  }
  return samples;
}

MediaPacket Packet(const std::vector<i16>& samples, u32 rate, u8 channels, u32 flags = kSignedPacked,
                   bool bigEndian = false) {
  std::vector<u8> bytes;
  for (const i16 sample : samples) {
    const u16 value = static_cast<u16>(sample);
    bytes.push_back(static_cast<u8>(bigEndian ? value >> 8 : value & 0xFF));
    bytes.push_back(static_cast<u8>(bigEndian ? value & 0xFF : value >> 8));
  }
  return MediaPacket(bytes.data(), static_cast<u32>(bytes.size()), MediaPacket::kTypePcm, rate, channels, 16, 1,
                     flags, 2u * channels, 2u * channels);
}

std::vector<i16> Samples(const MediaPacket& packet) {
  std::vector<i16> samples;
  for (u32 i = 0; i + 1 < packet.data.Size(); i += 2) {
    samples.push_back(static_cast<i16>(static_cast<u16>(packet.data.Data()[i] | packet.data.Data()[i + 1] << 8)));
  }
  return samples;
}

// Strength of one frequency in the samples (Goertzel), per sample.
double Level(const std::vector<i16>& samples, double hertz, double rate) {
  const double k = 2 * std::cos(2 * M_PI * hertz / rate);
  double s1 = 0, s2 = 0;
  for (const i16 sample : samples) {
    const double s0 = sample + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2)) / static_cast<double>(samples.size());
}

// The MPEG frames of an MP3 output, by their headers: MPEG-1 Layer III,
// 32 kbit/s, 44100 Hz, mono, so 104 bytes or 105 with the padding bit.
// Fails when the output is not made of whole frames of that kind.
size_t CountFrames(const MediaPacket& mp3) {
  const u8* data = mp3.data.Data();
  const u32 size = mp3.data.Size();
  size_t frames = 0;
  u32 at = 0;
  while (at < size) {
    if (size - at < 4) {
      ADD_FAILURE() << "a piece of a frame header at " << at;
      return frames;
    }
    EXPECT_EQ(data[at], 0xFF);
    EXPECT_EQ(data[at + 1] & 0xFE, 0xFA);  // sync, MPEG-1, Layer III
    EXPECT_EQ(data[at + 2] >> 4, 1);       // 32 kbit/s
    EXPECT_EQ((data[at + 2] >> 2) & 3, 0);  // 44100 Hz
    EXPECT_EQ(data[at + 3] >> 6, 3);       // mono
    if (::testing::Test::HasFailure()) return frames;
    at += 104 + ((data[at + 2] >> 1) & 1);
    ++frames;
  }
  EXPECT_EQ(at, size) << "the last frame runs past the output";
  return frames;
}

TEST(AudioEncodingTest, Mp3OfAStreamIsWholeFramesAsLongAsTheSound) {
  struct Case {
    u32 rate;
    size_t framesPerPacket;
  };
  // Network-camera blocks at 8 kHz, and capture buffers at 44.1 and 48 kHz.
  const Case cases[] = {{8000, 505}, {44100, 1024}, {48000, 480}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const MediaPacket first = Packet(Tone(c.rate, 1, c.framesPerPacket, 0, 440, 8000), c.rate, 1);
    Mp3Encoder encoder = CreateMp3Encoder(first);
    ASSERT_NE(encoder, nullptr);
    size_t frames = 0;
    size_t packets = 0;
    size_t inputFrames = 0;
    for (u32 seq = 0; inputFrames < 2 * c.rate; ++seq) {
      MediaPacket packet = Packet(Tone(c.rate, 1, c.framesPerPacket, inputFrames, 440, 8000), c.rate, 1);
      packet.seq = 1000 + seq;
      inputFrames += c.framesPerPacket;
      const MediaPacket mp3 = EncodeMp3(encoder, packet);
      EXPECT_EQ(mp3.type, MediaPacket::kTypeMp3);
      EXPECT_EQ(mp3.sampleRate, 44100u);
      EXPECT_EQ(mp3.channels, 1);
      EXPECT_EQ(mp3.bitsPerChannel, 0);
      EXPECT_EQ(mp3.framesPerPacket, 0u);
      EXPECT_EQ(mp3.formatFlags, 0u);
      EXPECT_EQ(mp3.bytesPerPacket, 0u);
      EXPECT_EQ(mp3.bytesPerFrame, 0u);
      EXPECT_EQ(mp3.seq, packet.seq);
      frames += CountFrames(mp3);
      packets += mp3.data.Size() > 0 ? 1 : 0;
      if (HasFailure()) break;
    }
    CloseMp3Encoder(encoder);
    EXPECT_GT(packets, 10u);
    // 1152 samples a frame at 44100 Hz: the frames cover the sound, with no
    // silence added between packets; the encoder holds back at most a few.
    const double seconds = static_cast<double>(inputFrames) / c.rate;
    const double covered = static_cast<double>(frames) * 1152 / 44100;
    EXPECT_LE(covered, seconds + 0.05);
    EXPECT_GE(covered, seconds - 0.15);
  }
}

TEST(AudioEncodingTest, Mp3OfOddAndEmptyPacketsAndWithoutEncoder) {
  const MediaPacket tone = Packet(Tone(8000, 1, 8000, 0, 440, 8000), 8000, 1);
  EXPECT_EQ(EncodeMp3(nullptr, tone).data.Size(), 0u);
  CloseMp3Encoder(nullptr);

  Mp3Encoder encoder = CreateMp3Encoder(tone);
  EXPECT_EQ(EncodeMp3(encoder, MediaPacket()).data.Size(), 0u);
  // An odd byte is no sample; the rest is encoded.
  const MediaPacket odd(tone.data.Data(), tone.data.Size() - 1, MediaPacket::kTypePcm, 8000, 1, 16, 1, 12, 0, 0);
  EXPECT_GT(EncodeMp3(encoder, odd).data.Size(), 0u);
  // Ten seconds at 48 kHz in one packet: far more MP3 than one LAME call may write.
  const MediaPacket big = Packet(Tone(48000, 1, 480000, 0, 440, 8000), 48000, 1);
  Mp3Encoder wide = CreateMp3Encoder(big);
  const MediaPacket mp3 = EncodeMp3(wide, big);
  EXPECT_GT(mp3.data.Size(), kMp3OutputArea);
  EXPECT_NEAR(static_cast<double>(CountFrames(mp3)) * 1152 / 44100, 10.0, 0.15);
  CloseMp3Encoder(wide);
  CloseMp3Encoder(encoder);
}

TEST(AudioEncodingTest, NativePcmMixesChannelsInHostOrderAtTheSameRate) {
  struct Case {
    const char* name;
    MediaPacket packet;
    std::vector<i16> expected;
  };
  const std::vector<i16> stereo = {100, 300, -7, -8, 32767, 32767, -32768, -32768, 1, 2};
  const std::vector<i16> mono = {5, -5, 1000, -32768, 32767};
  const Case cases[] = {
      {"stereo is averaged", Packet(stereo, 48000, 2), {200, -7, 32767, -32768, 1}},
      {"mono stays as it is", Packet(mono, 22050, 1), mono},
      {"big-endian becomes host order", Packet(mono, 16000, 1, kSignedPacked | kBigEndianFlag, true), mono},
      {"an incomplete last frame is left out", [&] {
         MediaPacket p = Packet(stereo, 48000, 2);
         p.data.Set(p.data.Data(), p.data.Size() - 3);
         return p;
       }(), {200, -7, 32767, -32768}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcmConverter stream;
    MediaPacket input = c.packet;
    input.seq = 77;
    const MediaPacket out = ConvertToNativePcm(stream, input);
    EXPECT_EQ(Samples(out), c.expected);
    EXPECT_EQ(out.type, MediaPacket::kTypePcm);
    EXPECT_EQ(out.sampleRate, c.packet.sampleRate);
    EXPECT_EQ(out.channels, 1);
    EXPECT_EQ(out.bitsPerChannel, 16);
    EXPECT_EQ(out.framesPerPacket, 1u);
    EXPECT_EQ(out.formatFlags, 12u);
    EXPECT_EQ(out.bytesPerPacket, 0u);
    EXPECT_EQ(out.bytesPerFrame, 0u);
    EXPECT_EQ(out.seq, 77u);
  }
}

TEST(AudioEncodingTest, EightKilohertzKeepsTheVoiceBandAndFiltersWhatLiesAbove) {
  struct Case {
    u32 rate;
    u32 channels;
    size_t framesPerPacket;
  };
  const Case cases[] = {{48000, 2, 1024}, {44100, 1, 441}, {16000, 1, 160}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    // One second of a 440 Hz tone with a 6 kHz tone over it: above the new
    // rate's 4 kHz limit, it would fold down to 2 kHz if it were not filtered.
    PcmConverter stream;
    std::vector<i16> out;
    size_t packets = 0;
    for (size_t at = 0; at < c.rate; at += c.framesPerPacket, ++packets) {
      std::vector<i16> low = Tone(c.rate, c.channels, c.framesPerPacket, at, 440, 8000);
      const std::vector<i16> high = Tone(c.rate, c.channels, c.framesPerPacket, at, 6000, 8000);
      for (size_t i = 0; i < low.size(); ++i) low[i] = static_cast<i16>(low[i] + high[i]);
      MediaPacket packet = Packet(low, c.rate, static_cast<u8>(c.channels));
      packet.seq = static_cast<u32>(packets);
      const MediaPacket converted = ConvertTo8kHzMono(stream, packet);
      EXPECT_EQ(converted.sampleRate, 8000u);
      EXPECT_EQ(converted.channels, 1);
      EXPECT_EQ(converted.bitsPerChannel, 16);
      EXPECT_EQ(converted.formatFlags, 12u);
      EXPECT_EQ(converted.seq, packet.seq);
      // Each packet fits a viewer's media datagram.
      EXPECT_LE(converted.data.Size(), 1400u);
      const std::vector<i16> more = Samples(converted);
      out.insert(out.end(), more.begin(), more.end());
    }
    // The stream keeps its length: only the filter's short delay is missing.
    const double input = static_cast<double>(packets * c.framesPerPacket);
    EXPECT_NEAR(static_cast<double>(out.size()), input * 8000 / c.rate, 80);
    const std::vector<i16> settled(out.begin() + 200, out.end());
    const double tone = Level(settled, 440, 8000);
    const double amplitude = c.channels == 2 ? 8000 * 0.75 : 8000;  // mixed: (1 + 1/2) / 2
    EXPECT_NEAR(tone, amplitude / 2, amplitude * 0.05);
    EXPECT_LT(Level(settled, 2000, 8000), tone / 100);
  }
}

TEST(AudioEncodingTest, OneConverterCarriesTheStreamAcrossPackets) {
  const std::vector<i16> tone = Tone(48000, 1, 48000, 0, 440, 10000);
  PcmConverter whole;
  const std::vector<i16> once = Samples(ConvertTo8kHzMono(whole, Packet(tone, 48000, 1)));
  // The same sound in packets of 480 frames through one converter gives the
  // same samples: nothing is lost or restarted at the packet edges.
  PcmConverter stream;
  std::vector<i16> pieces;
  for (size_t at = 0; at < tone.size(); at += 480) {
    const std::vector<i16> part(tone.begin() + static_cast<long>(at), tone.begin() + static_cast<long>(at + 480));
    const std::vector<i16> more = Samples(ConvertTo8kHzMono(stream, Packet(part, 48000, 1)));
    pieces.insert(pieces.end(), more.begin(), more.end());
  }
  const size_t common = std::min(once.size(), pieces.size());
  EXPECT_GT(common, 7900u);
  for (size_t i = 0; i < common; ++i) {
    ASSERT_NEAR(once[i], pieces[i], 1) << "at " << i;
  }
}

TEST(AudioEncodingTest, SourcesTheConverterCannotReadGiveEmptyPackets) {
  const std::vector<i16> samples = Tone(48000, 1, 480, 0, 440, 8000);
  struct Case {
    const char* name;
    MediaPacket packet;
  };
  auto with = [&](auto change) {
    MediaPacket packet = Packet(samples, 48000, 1);
    change(packet);
    return packet;
  };
  const Case cases[] = {
      {"8-bit", with([](MediaPacket& p) { p.bitsPerChannel = 8; })},
      {"float", with([](MediaPacket& p) { p.formatFlags = 1 | 8; p.bitsPerChannel = 32; })},
      {"unsigned", with([](MediaPacket& p) { p.formatFlags = 8; })},
      {"no channels", with([](MediaPacket& p) { p.channels = 0; })},
      {"rate 0", with([](MediaPacket& p) { p.sampleRate = 0; })},
      {"rate too far from 8 kHz", with([](MediaPacket& p) { p.sampleRate = 8000 * 257; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcmConverter stream;
    MediaPacket input = c.packet;
    input.seq = 5;
    const MediaPacket out = ConvertTo8kHzMono(stream, input);
    EXPECT_EQ(out.data.Size(), 0u);
    EXPECT_EQ(out.sampleRate, 8000u);
    EXPECT_EQ(out.seq, 5u);
    // The converter is still good for a readable packet afterwards.
    EXPECT_GT(ConvertTo8kHzMono(stream, Packet(samples, 48000, 1)).data.Size(), 0u);
  }
}

}  // namespace
