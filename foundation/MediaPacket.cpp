/*
 * Converts a MediaPacket to and from its wire bytes. The fields sit at fixed big-endian offsets
 * (sequence 0–3, type 4, rate 5–8, channels 9, bits 10, frames 11–14, flags 15–18, payload length
 * 19–22), followed by the payload. The payload is encrypted only when a crypto object is present
 * and ready, with the sequence number as the counter, so Unpack reads the sequence before it
 * decrypts.
 */
#include "foundation/MediaPacket.h"

#include <cstring>

#include "foundation/BigEndian.h"
#include "foundation/ConnectionCrypto.h"

namespace {

bool Encrypting(const ConnectionCrypto* crypto) { return crypto != nullptr && crypto->IsReady(); }

}  // namespace

MediaPacket::MediaPacket(const void* bytes, u32 length, u32 type_, u32 sampleRate_, u8 channels_,
                         u8 bitsPerChannel_, u32 framesPerPacket_, u32 formatFlags_, u32 bytesPerPacket_,
                         u32 bytesPerFrame_)
    : data(bytes, length),
      type(type_),
      sampleRate(sampleRate_),
      channels(channels_),
      bitsPerChannel(bitsPerChannel_),
      framesPerPacket(framesPerPacket_),
      formatFlags(formatFlags_),
      bytesPerPacket(bytesPerPacket_),
      bytesPerFrame(bytesPerFrame_) {}

u32 MediaPacket::Pack(u8* out, u32 capacity, const ConnectionCrypto* crypto) const {
  // Encrypts before the size check, because padding can make the payload longer than data.
  const ByteBuffer encrypted = Encrypting(crypto) ? crypto->EncryptCtr(data, seq) : ByteBuffer();
  const ByteBuffer& payload = Encrypting(crypto) ? encrypted : data;
  const u32 length = payload.Size();
  // Written as a subtraction so that header plus a huge length cannot wrap; a 100-byte payload
  // needs a capacity of at least 123.
  if (out == nullptr || capacity < kHeaderLength || capacity - kHeaderLength < length) return 0;

  PutBigEndian32(out, seq);
  // Only the low byte of type travels.
  out[4] = static_cast<u8>(type);
  PutBigEndian32(out + 5, sampleRate);
  out[9] = channels;
  out[10] = bitsPerChannel;
  PutBigEndian32(out + 11, framesPerPacket);
  PutBigEndian32(out + 15, formatFlags);
  PutBigEndian32(out + 19, length);
  if (length > 0) std::memcpy(out + kHeaderLength, payload.Data(), length);
  return kHeaderLength + length;
}

u32 MediaPacket::Unpack(const u8* in, u32 length, const ConnectionCrypto* crypto) {
  if (in == nullptr || length < kHeaderLength) return 0;
  const u32 payloadLength = GetBigEndian32(in + 19);
  // Compares against the bytes after the header, so an announced length near 2^32 cannot wrap a
  // sum.
  if (length - kHeaderLength < payloadLength) return 0;

  // Fields change only after both length checks have passed.
  seq = GetBigEndian32(in);
  type = in[4];
  sampleRate = GetBigEndian32(in + 5);
  channels = in[9];
  bitsPerChannel = in[10];
  framesPerPacket = GetBigEndian32(in + 11);
  formatFlags = GetBigEndian32(in + 15);
  bytesPerPacket = 0;
  bytesPerFrame = 0;
  const ByteBuffer payload(in + kHeaderLength, payloadLength);
  data = Encrypting(crypto) ? crypto->DecryptCtr(payload, seq) : payload;
  // Bytes beyond the announced payload are not consumed, so a caller can read the next packet from
  // the returned offset.
  return kHeaderLength + payloadLength;
}
