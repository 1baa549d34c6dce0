/*
 * Computes SHA-1 digests incrementally inside a fixed-size object. Update gathers bytes in
 * m_buffer and runs Transform on each full 64-byte block, while m_count keeps the message length
 * in bits as a 64-bit value split over two words. Final pads the message through Update, writes
 * m_state out as the 20-byte digest and wipes everything else. The calls must come in this order:
 * construction or Reset, any number of Update or HashFile calls, Final, and then GetHash or
 * ReportHash, which only read m_digest.
 */
#include "foundation/SHA1.h"

#include <cstdio>
#include <cstring>

#include "foundation/BigEndian.h"
#include "foundation/Utilities.h"

namespace {

inline u32 Rol(u32 value, int bits) { return (value << bits) | (value >> (32 - bits)); }

}  // namespace

SHA1::SHA1() { Reset(); }

SHA1::~SHA1() { Reset(); }

void SHA1::Reset() {
  // These are the algorithm's five fixed starting words. The count, buffer, digest and workspace
  // all start at zero, so GetHash before any Final gives 20 zero bytes.
  m_state[0] = 0x67452301;
  m_state[1] = 0xEFCDAB89;
  m_state[2] = 0x98BADCFE;
  m_state[3] = 0x10325476;
  m_state[4] = 0xC3D2E1F0;
  m_count[0] = 0;
  m_count[1] = 0;
  std::memset(m_buffer, 0, sizeof(m_buffer));
  std::memset(m_digest, 0, sizeof(m_digest));
  std::memset(m_workspace, 0, sizeof(m_workspace));
}

// The 80 rounds written out: W holds the 16 words of the schedule in the
// workspace, extended in place as the rounds go.
#define SHA1_W(i) (w[(i) & 15])
// Extends the schedule in place. Slot i & 15 holds word i - 16, and slots (i + 13), (i + 8) and (i
// + 2) modulo 16 hold words i - 3, i - 8 and i - 14. Sixteen words are therefore enough for all 80
// rounds.
#define SHA1_BLK(i) \
  (SHA1_W(i) = Rol(SHA1_W((i) + 13) ^ SHA1_W((i) + 8) ^ SHA1_W((i) + 2) ^ SHA1_W(i), 1))
// In one round, t (the oldest working word) gains the round function of x, y and z, the schedule
// word, the constant and v rotated by 5; then x is rotated by 30. The callers rotate the argument
// order instead of moving values. This function takes y where x has a bit set and z elsewhere. R1
// differs only by extending the schedule from round 16 on.
#define SHA1_R0(v, x, y, z, t, i)                                   \
  t += ((x & (y ^ z)) ^ z) + SHA1_W(i) + 0x5A827999 + Rol(v, 5); \
  x = Rol(x, 30);
#define SHA1_R1(v, x, y, z, t, i)                                   \
  t += ((x & (y ^ z)) ^ z) + SHA1_BLK(i) + 0x5A827999 + Rol(v, 5); \
  x = Rol(x, 30);
#define SHA1_R2(v, x, y, z, t, i)                           \
  t += (x ^ y ^ z) + SHA1_BLK(i) + 0x6ED9EBA1 + Rol(v, 5); \
  x = Rol(x, 30);
#define SHA1_R3(v, x, y, z, t, i)                                         \
  t += (((x | y) & z) | (x & y)) + SHA1_BLK(i) + 0x8F1BBCDC + Rol(v, 5); \
  x = Rol(x, 30);
#define SHA1_R4(v, x, y, z, t, i)                           \
  t += (x ^ y ^ z) + SHA1_BLK(i) + 0xCA62C1D6 + Rol(v, 5); \
  x = Rol(x, 30);

void SHA1::Transform(const u8 block[64]) {
  u32 w[16];
  // Message words are big-endian on the wire of the algorithm.
  for (int i = 0; i < 16; ++i) w[i] = GetBigEndian32(block + 4 * i);
  u32 a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3], e = m_state[4];

  SHA1_R0(a, b, c, d, e, 0) SHA1_R0(e, a, b, c, d, 1) SHA1_R0(d, e, a, b, c, 2)
  SHA1_R0(c, d, e, a, b, 3) SHA1_R0(b, c, d, e, a, 4) SHA1_R0(a, b, c, d, e, 5)
  SHA1_R0(e, a, b, c, d, 6) SHA1_R0(d, e, a, b, c, 7) SHA1_R0(c, d, e, a, b, 8)
  SHA1_R0(b, c, d, e, a, 9) SHA1_R0(a, b, c, d, e, 10) SHA1_R0(e, a, b, c, d, 11)
  SHA1_R0(d, e, a, b, c, 12) SHA1_R0(c, d, e, a, b, 13) SHA1_R0(b, c, d, e, a, 14)
  SHA1_R0(a, b, c, d, e, 15) SHA1_R1(e, a, b, c, d, 16) SHA1_R1(d, e, a, b, c, 17)
  SHA1_R1(c, d, e, a, b, 18) SHA1_R1(b, c, d, e, a, 19)

  SHA1_R2(a, b, c, d, e, 20) SHA1_R2(e, a, b, c, d, 21) SHA1_R2(d, e, a, b, c, 22)
  SHA1_R2(c, d, e, a, b, 23) SHA1_R2(b, c, d, e, a, 24) SHA1_R2(a, b, c, d, e, 25)
  SHA1_R2(e, a, b, c, d, 26) SHA1_R2(d, e, a, b, c, 27) SHA1_R2(c, d, e, a, b, 28)
  SHA1_R2(b, c, d, e, a, 29) SHA1_R2(a, b, c, d, e, 30) SHA1_R2(e, a, b, c, d, 31)
  SHA1_R2(d, e, a, b, c, 32) SHA1_R2(c, d, e, a, b, 33) SHA1_R2(b, c, d, e, a, 34)
  SHA1_R2(a, b, c, d, e, 35) SHA1_R2(e, a, b, c, d, 36) SHA1_R2(d, e, a, b, c, 37)
  SHA1_R2(c, d, e, a, b, 38) SHA1_R2(b, c, d, e, a, 39)

  SHA1_R3(a, b, c, d, e, 40) SHA1_R3(e, a, b, c, d, 41) SHA1_R3(d, e, a, b, c, 42)
  SHA1_R3(c, d, e, a, b, 43) SHA1_R3(b, c, d, e, a, 44) SHA1_R3(a, b, c, d, e, 45)
  SHA1_R3(e, a, b, c, d, 46) SHA1_R3(d, e, a, b, c, 47) SHA1_R3(c, d, e, a, b, 48)
  SHA1_R3(b, c, d, e, a, 49) SHA1_R3(a, b, c, d, e, 50) SHA1_R3(e, a, b, c, d, 51)
  SHA1_R3(d, e, a, b, c, 52) SHA1_R3(c, d, e, a, b, 53) SHA1_R3(b, c, d, e, a, 54)
  SHA1_R3(a, b, c, d, e, 55) SHA1_R3(e, a, b, c, d, 56) SHA1_R3(d, e, a, b, c, 57)
  SHA1_R3(c, d, e, a, b, 58) SHA1_R3(b, c, d, e, a, 59)

  SHA1_R4(a, b, c, d, e, 60) SHA1_R4(e, a, b, c, d, 61) SHA1_R4(d, e, a, b, c, 62)
  SHA1_R4(c, d, e, a, b, 63) SHA1_R4(b, c, d, e, a, 64) SHA1_R4(a, b, c, d, e, 65)
  SHA1_R4(e, a, b, c, d, 66) SHA1_R4(d, e, a, b, c, 67) SHA1_R4(c, d, e, a, b, 68)
  SHA1_R4(b, c, d, e, a, 69) SHA1_R4(a, b, c, d, e, 70) SHA1_R4(e, a, b, c, d, 71)
  SHA1_R4(d, e, a, b, c, 72) SHA1_R4(c, d, e, a, b, 73) SHA1_R4(b, c, d, e, a, 74)
  SHA1_R4(a, b, c, d, e, 75) SHA1_R4(e, a, b, c, d, 76) SHA1_R4(d, e, a, b, c, 77)
  SHA1_R4(c, d, e, a, b, 78) SHA1_R4(b, c, d, e, a, 79)

  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
  m_state[4] += e;
  // Keep the last schedule in the object's workspace so Final can wipe it.
  std::memcpy(m_workspace, w, sizeof(m_workspace));
}

#undef SHA1_W
#undef SHA1_BLK
#undef SHA1_R0
#undef SHA1_R1
#undef SHA1_R2
#undef SHA1_R3
#undef SHA1_R4

// Example: with 60 bytes buffered and 10 new, 4 bytes complete the buffer for one Transform. The
// loop then runs no whole block, because 4 + 63 is not below 10, and the last 6 bytes go to the
// start of the buffer.
void SHA1::Update(const void* bytes, u32 length) {
  if (length == 0) return;
  const u8* input = static_cast<const u8*>(bytes);
  u32 offset = (m_count[0] >> 3) & 63;
  // length << 3 drops the top three bits of length, and the addition of length >> 29 puts them
  // into the high word. A wrap of the low word carries 1 into the high word as well.
  const u32 low = m_count[0] + (length << 3);
  if (low < m_count[0]) ++m_count[1];
  m_count[0] = low;
  m_count[1] += length >> 29;

  u32 i = 0;
  if (offset + length >= 64) {
    i = 64 - offset;
    std::memcpy(m_buffer + offset, input, i);
    Transform(m_buffer);
    for (; i + 63 < length; i += 64) Transform(input + i);
    offset = 0;
  }
  std::memcpy(m_buffer + offset, input + i, length - i);
}

void SHA1::Final() {
  // The message length in bits, high word first.
  u8 length_bytes[8];
  PutBigEndian32(length_bytes, m_count[1]);
  PutBigEndian32(length_bytes + 4, m_count[0]);
  const u8 one_bit = 0x80;
  Update(&one_bit, 1);
  const u8 zero = 0;
  while ((m_count[0] & 504) != 448) Update(&zero, 1);
  Update(length_bytes, 8);
  for (int i = 0; i < 5; ++i) PutBigEndian32(m_digest + 4 * i, m_state[i]);
  // Leave no message data behind in the object.
  std::memset(m_buffer, 0, sizeof(m_buffer));
  std::memset(m_state, 0, sizeof(m_state));
  std::memset(m_count, 0, sizeof(m_count));
  // Transform on the zeroed buffer overwrites m_workspace with a schedule computed from zeros
  // only, so no message words remain there.
  Transform(m_buffer);
}

void SHA1::GetHash(u8 out[20]) const { std::memcpy(out, m_digest, 20); }

// Only feeds the file through Update; the caller runs Reset before and Final after. The size is
// measured once, and exactly that many bytes are read in 8000-byte pieces. Bytes appended during
// the read are not hashed, and a file that shrinks ends in a short read.
bool SHA1::HashFile(const char* path) {
  if (path == nullptr) return false;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  bool ok = std::fseek(file, 0, SEEK_END) == 0;
  const long size = ok ? std::ftell(file) : -1;
  ok = ok && size >= 0 && std::fseek(file, 0, SEEK_SET) == 0;
  u8 block[8000];
  long left = size;
  while (ok && left > 0) {
    const size_t want = left > 8000 ? 8000 : static_cast<size_t>(left);
    const size_t got = std::fread(block, 1, want, file);
    if (got != want) {
      ok = false;  // a failed or short read: the digest would be garbage
      break;
    }
    Update(block, static_cast<u32>(got));
    left -= static_cast<long>(got);
  }
  std::fclose(file);
  return ok;
}

// text must already hold a terminated string, because strcat appends to it. The bytes 0x0A and
// 0xFF give "0A FF" as hex and "10 255" as decimal.
void SHA1::ReportHash(char* text, u8 type) const {
  if (text == nullptr) return;
  char piece[8];
  if (type == REPORT_HEX) {
    for (int i = 0; i < 20; ++i) {
      std::snprintf(piece, sizeof(piece), i == 0 ? "%02X" : " %02X", m_digest[i]);
      std::strcat(text, piece);
    }
  } else if (type == REPORT_DIGIT) {
    for (int i = 0; i < 20; ++i) {
      std::snprintf(piece, sizeof(piece), i == 0 ? "%u" : " %u", m_digest[i]);
      std::strcat(text, piece);
    }
  } else {
    std::strcpy(text, "Error: Unknown report type!");
  }
}
