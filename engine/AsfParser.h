// The reader of the ASF stream in which some network cameras send their
// sound: it walks the Header Object for the data packet size and the audio
// stream's IMA ADPCM block size, passes the Data Object's header, then cuts
// the data packets of the audio stream into ADPCM blocks, decodes each to
// 8000 Hz 16-bit mono PCM and queues it for the camera. Only an audio stream
// without error correction is read; a stream that has no such audio stream
// (video alone, or audio spread for error correction) simply has no sound
// here, which is no fault of the camera. The stream comes from the network:
// every object size, packet size and block is checked against what is
// buffered before a byte of it is read.
#pragma once

#include "foundation/ByteBuffer.h"
#include "foundation/Types.h"

class AsfParser {
 public:
  // A Header Object, a data packet or an unknown top-level object larger
  // than this is refused: the stream is not one a camera sends, and it
  // would only fill memory or swallow the stream.
  static constexpr u32 kMaxObjectBytes = 1u << 20;
  // Decoded sound goes out in packets of at most this many bytes, so that
  // each fits a viewer's media datagram; a 256-byte block (1010 bytes of
  // PCM) stays one packet.
  static constexpr u32 kMaxPcmPacketBytes = 1024;
  // ADPCM blocks in one data packet, after its fixed 31-byte header.
  static constexpr u32 kBlocksPerPacket = 4;
  static constexpr u32 kPacketHeaderBytes = 31;

  enum class Result {
    kNeedMore,  // everything usable was taken; waiting for more bytes
    kRefused,   // the stream is malformed, or its audio stream cannot be decoded
    kNoAudio,   // the header names no audio stream this reader decodes
  };

  AsfParser();

  // Back to the start of a stream: no sizes known, before the Data Object.
  void Reset();

  // Consumes what it can from the front of buffer and queues the decoded
  // sound for the camera (QueueAudioPacket). Returns when more bytes are
  // needed, or at once with kRefused or kNoAudio once the Data Object shows
  // that nothing can be decoded; either answer stays until Reset.
  Result Parse(u32 camera, ByteBuffer& buffer);

  // The value byte-swapped on a big-endian host (ASF fields are
  // little-endian), unchanged otherwise.
  u16 Swap16(u16 value) const;
  u32 Swap32(u32 value) const;
  u64 Swap64(u64 value) const;

  u32 GetPacketSize() const { return m_packetSize; }
  bool IsInData() const { return m_inData; }
  u16 GetBlockAlign() const { return m_blockAlign; }
  u8 GetAudioStream() const { return m_audioStream; }

 private:
  // Reads the objects inside a whole Header Object of size bytes; false when
  // one of them does not fit in it or is too short for its fields.
  bool ReadHeaderObject(const u8* object, u64 size);
  // Whether the header named an audio stream whose four blocks fit a packet.
  bool CanDecode() const;
  void DecodePacket(u32 camera, const u8* packet) const;

  u16 Read16(const u8* at) const;
  u32 Read32(const u8* at) const;
  u64 Read64(const u8* at) const;

  u32 m_packetSize = 0;   // the data packet size; 0 until the File Properties Object
  bool m_inData = false;  // the Data Object's header has been passed
  u16 m_blockAlign = 0;   // bytes per ADPCM block
  u8 m_audioStream = 0;   // the ASF stream number of the audio stream
  bool m_headerSeen = false;  // a whole Header Object has been read
  bool m_audioFound = false;  // it named an audio stream without error correction
  bool m_swapBytes = false;
  Result m_final = Result::kNeedMore;  // kRefused or kNoAudio once decided
  u64 m_skip = 0;  // bytes of an unknown top-level object still to pass over
};

// Decodes one mono IMA ADPCM block of blockAlign bytes (at least 4) into
// 2 x blockAlign - 7 samples, written little-endian to out, which holds
// 4 x blockAlign - 14 bytes.
void DecodeImaAdpcmBlock(const u8* block, u32 blockAlign, u8* out);
