// MediaPacket: one unit of sound on its way from an audio source to the
// viewers, with its sequence number and a description of its format, and its
// wire form: a 23-byte big-endian header followed by the payload, which is
// encrypted in counter mode (the sequence number is the counter) when the link
// has agreed a key.
#pragma once

#include "foundation/ByteBuffer.h"
#include "foundation/Types.h"

class ConnectionCrypto;

class MediaPacket {
 public:
  // Length of the wire header.
  static constexpr u32 kHeaderLength = 23;

  // Packet types.
  static constexpr u32 kTypePcm = 0;
  static constexpr u32 kTypeCompressed = 1;
  static constexpr u32 kTypeMp3 = 2;

  MediaPacket() = default;
  // Copies the bytes; the sequence number starts at 0.
  MediaPacket(const void* bytes, u32 length, u32 type, u32 sampleRate, u8 channels, u8 bitsPerChannel,
              u32 framesPerPacket, u32 formatFlags, u32 bytesPerPacket, u32 bytesPerFrame);

  // Writes the wire form into out, which holds capacity bytes, and returns
  // its length: 23 plus the payload, which with a ready crypto object is the
  // data padded to the next whole block (a whole extra block when the length
  // is already a multiple). Returns 0 and writes nothing when it does not fit.
  u32 Pack(u8* out, u32 capacity, const ConnectionCrypto* crypto) const;

  // Reads a wire form of length bytes and returns the bytes consumed. Input
  // too short for the header or for the payload it announces is refused: 0 is
  // returned and the packet is left as it was. With a ready crypto object the
  // payload is decrypted; a payload whose padding is bad gives empty data.
  // The two lengths that do not travel come back 0.
  u32 Unpack(const u8* in, u32 length, const ConnectionCrypto* crypto);

  ByteBuffer data;
  u32 seq = 0;
  u32 type = 0;
  u32 sampleRate = 0;
  u8 channels = 0;
  u8 bitsPerChannel = 0;
  u32 framesPerPacket = 0;
  // Linear PCM flag bits: 4 signed integer, 8 packed, 2 big-endian.
  u32 formatFlags = 0;
  u32 bytesPerPacket = 0;
  u32 bytesPerFrame = 0;
};
