// Big-endian 32-bit fields in byte arrays: the order, most significant byte
// first, in which the relay, peer-link, proxy-link and viewer protocols write
// their numbers, and in which SHA-1 reads its message words.
#pragma once

#include "foundation/Types.h"

// Writes value into out[0..3], most significant byte first.
inline void PutBigEndian32(u8* out, u32 value) {
  out[0] = static_cast<u8>(value >> 24);
  out[1] = static_cast<u8>(value >> 16);
  out[2] = static_cast<u8>(value >> 8);
  out[3] = static_cast<u8>(value);
}

// The number in in[0..3], most significant byte first.
inline u32 GetBigEndian32(const u8* in) {
  return (static_cast<u32>(in[0]) << 24) | (static_cast<u32>(in[1]) << 16) | (static_cast<u32>(in[2]) << 8) |
         static_cast<u32>(in[3]);
}
