// Camera sound made ready for viewers: the MP3 encoder (LAME, 44100 Hz mono
// at 32 kbit/s) and the two conversions to 16-bit mono linear PCM, to 8 kHz
// and to the packet's own rate in host byte order. A viewer connection keeps
// one encoder and one converter for its stream of packets; both run on the
// camera's connection thread. (Sound detection is in foundation/SoundDetection.)
#pragma once

#include "foundation/MediaPacket.h"
#include "foundation/Types.h"
#include "platform/PcmConverter.h"

struct lame_global_struct;
// The LAME encoder of one stream; null when none is open.
using Mp3Encoder = lame_global_struct*;

// The MP3 encoder's output rate.
inline constexpr u32 kMp3SampleRate = 44100;
// Bytes of MP3 that one LAME call may write.
inline constexpr u32 kMp3OutputArea = 16384;

// A LAME encoder for the packet's channel count and sample rate, giving
// 44100 Hz mono CBR MP3 at 32 kbit/s. Close it with CloseMp3Encoder.
Mp3Encoder CreateMp3Encoder(const MediaPacket& packet);

// The MP3 bytes for a packet of 16-bit mono samples in host order: a type 2
// packet at the encoder's output rate, 1 channel, with the input's sequence
// number. The encoder is flushed without a gap after the packet, so its
// output is whole frames and the next packet carries on seamlessly. Empty
// while the encoder is still collecting samples, and empty on any error of
// the encoder (or with no encoder); a last odd byte is not a sample.
MediaPacket EncodeMp3(Mp3Encoder encoder, const MediaPacket& packet);

// Releases the encoder; null is allowed.
void CloseMp3Encoder(Mp3Encoder encoder);

// The packet as 16-bit mono linear PCM at 8000 Hz, little-endian (format
// flags 12), with the input's sequence number. The converter carries the
// stream from packet to packet. A packet the converter cannot read (not
// 16-bit signed integer, or a rate beyond its range) gives an empty packet.
MediaPacket ConvertTo8kHzMono(PcmConverter& stream, const MediaPacket& packet);

// The packet as 16-bit mono linear PCM at its own rate, in host byte order
// (format flags 12, or 14 on a big-endian host), with the input's sequence
// number; an empty packet when the converter cannot read it.
MediaPacket ConvertToNativePcm(PcmConverter& stream, const MediaPacket& packet);
