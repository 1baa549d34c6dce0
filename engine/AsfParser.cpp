#include "engine/AsfParser.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/MediaPacket.h"
#include "foundation/ThreadData.h"
#include "foundation/Utilities.h"

namespace {

using Guid = std::array<u8, 16>;

// A GUID as ASF stores it: the first three fields little-endian, the last
// eight bytes as written.
constexpr Guid MakeGuid(u32 a, u16 b, u16 c, u64 d) {
  return {static_cast<u8>(a), static_cast<u8>(a >> 8), static_cast<u8>(a >> 16), static_cast<u8>(a >> 24),
          static_cast<u8>(b), static_cast<u8>(b >> 8), static_cast<u8>(c), static_cast<u8>(c >> 8),
          static_cast<u8>(d >> 56), static_cast<u8>(d >> 48), static_cast<u8>(d >> 40), static_cast<u8>(d >> 32),
          static_cast<u8>(d >> 24), static_cast<u8>(d >> 16), static_cast<u8>(d >> 8), static_cast<u8>(d)};
}

constexpr Guid kHeaderObject = MakeGuid(0x75B22630, 0x668E, 0x11CF, 0xA6D900AA0062CE6CULL);
constexpr Guid kDataObject = MakeGuid(0x75B22636, 0x668E, 0x11CF, 0xA6D900AA0062CE6CULL);
constexpr Guid kFilePropertiesObject = MakeGuid(0x8CABDCA1, 0xA947, 0x11CF, 0x8EE400C00C205365ULL);
constexpr Guid kStreamPropertiesObject = MakeGuid(0xB7DC0791, 0xA9B7, 0x11CF, 0x8EE600C00C205365ULL);
constexpr Guid kHeaderExtensionObject = MakeGuid(0x5FBF03B5, 0xA92E, 0x11CF, 0x8EE300C00C205365ULL);
constexpr Guid kAudioMedia = MakeGuid(0xF8699E40, 0x5B4D, 0x11CF, 0xA8FD00805F5C442BULL);
constexpr Guid kNoErrorCorrection = MakeGuid(0x20FB5700, 0x5B55, 0x11CF, 0xA8FD00805F5C442BULL);

bool IsGuid(const u8* at, const Guid& guid) { return std::memcmp(at, guid.data(), guid.size()) == 0; }

// Every object starts with its GUID and its 64-bit size, the size counting
// these 24 bytes.
constexpr u32 kObjectHeaderBytes = 24;
// The Header Object's fixed part: object header, count of objects, two
// reserved bytes.
constexpr u32 kHeaderObjectFixedBytes = 30;
// The Data Object's fixed part: object header, file ID, packet count, two
// reserved bytes; the data packets follow it.
constexpr u32 kDataObjectHeaderBytes = 50;
constexpr u32 kFilePropertiesBytes = 104;
// A Stream Properties Object up to the end of an audio format record without
// extra bytes.
constexpr u32 kAudioStreamPropertiesBytes = 96;

// The length-type and property flags that the audio packets of these
// cameras carry, which fix the 31-byte packet header.
constexpr u8 kPacketLengthTypeFlags = 0x10;
constexpr u8 kPacketPropertyFlags = 0x7D;
constexpr u32 kPacketStreamNumberByte = 13;

constexpr std::array<int, 16> kIndexTable = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};
constexpr std::array<int, 89> kStepTable = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

void PutSample(u8* out, u32 index, int sample) {
  const u16 value = static_cast<u16>(static_cast<i16>(sample));
  out[2 * index] = static_cast<u8>(value & 0xFF);
  out[2 * index + 1] = static_cast<u8>(value >> 8);
}

}  // namespace

void DecodeImaAdpcmBlock(const u8* block, u32 blockAlign, u8* out) {
  int predictor = static_cast<i16>(static_cast<u16>(block[0] | block[1] << 8));
  // An index beyond the table is clamped to it, as every later index is.
  int index = std::min<int>(block[2], 88);
  int step = kStepTable[static_cast<size_t>(index)];
  PutSample(out, 0, predictor);
  const u32 nibbles = 2 * blockAlign - 8;
  for (u32 i = 0; i < nibbles; ++i) {
    const u8 byte = block[4 + i / 2];
    const int nibble = (i % 2 == 0) ? (byte & 0x0F) : (byte >> 4);
    int difference = step >> 3;
    if ((nibble & 4) != 0) difference += step;
    if ((nibble & 2) != 0) difference += step >> 1;
    if ((nibble & 1) != 0) difference += step >> 2;
    predictor += (nibble & 8) != 0 ? -difference : difference;
    predictor = std::clamp(predictor, -32768, 32767);
    index = std::clamp(index + kIndexTable[static_cast<size_t>(nibble)], 0, 88);
    step = kStepTable[static_cast<size_t>(index)];
    PutSample(out, i + 1, predictor);
  }
}

AsfParser::AsfParser() { Reset(); }

void AsfParser::Reset() {
  m_packetSize = 0;
  m_inData = false;
  m_blockAlign = 0;
  m_audioStream = 0;
  m_headerSeen = false;
  m_audioFound = false;
  m_swapBytes = IsBigEndian();
  m_final = Result::kNeedMore;
  m_skip = 0;
}

u16 AsfParser::Swap16(u16 value) const { return m_swapBytes ? static_cast<u16>(value << 8 | value >> 8) : value; }

u32 AsfParser::Swap32(u32 value) const {
  if (!m_swapBytes) return value;
  return (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
}

u64 AsfParser::Swap64(u64 value) const {
  if (!m_swapBytes) return value;
  const u32 low = Swap32(static_cast<u32>(value));
  const u32 high = Swap32(static_cast<u32>(value >> 32));
  return static_cast<u64>(low) << 32 | high;
}

u16 AsfParser::Read16(const u8* at) const {
  u16 value;
  std::memcpy(&value, at, sizeof(value));
  return Swap16(value);
}

u32 AsfParser::Read32(const u8* at) const {
  u32 value;
  std::memcpy(&value, at, sizeof(value));
  return Swap32(value);
}

u64 AsfParser::Read64(const u8* at) const {
  u64 value;
  std::memcpy(&value, at, sizeof(value));
  return Swap64(value);
}

bool AsfParser::ReadHeaderObject(const u8* object, u64 size) {
  const u32 count = Read32(object + kObjectHeaderBytes);
  u64 at = kHeaderObjectFixedBytes;
  for (u32 i = 0; i < count && at + kObjectHeaderBytes <= size; ++i) {
    const u8* child = object + at;
    const u64 childSize = Read64(child + 16);
    if (childSize < kObjectHeaderBytes || childSize > size - at) return false;
    if (IsGuid(child, kFilePropertiesObject)) {
      Log("ASF_File_Properties_Object", 0);
      if (childSize < kFilePropertiesBytes) return false;
      const u32 minimum = Read32(child + 92);
      const u32 maximum = Read32(child + 96);
      char text[80];
      std::snprintf(text, sizeof(text), "Min and Max Data Packet Sizes: %u %u", minimum, maximum);
      Log(text, 0);
      m_packetSize = minimum;
    } else if (IsGuid(child, kStreamPropertiesObject)) {
      Log("ASF_Stream_Properties_Object", 0);
      if (childSize >= 56 && IsGuid(child + 24, kAudioMedia) && IsGuid(child + 40, kNoErrorCorrection)) {
        if (childSize < kAudioStreamPropertiesBytes) return false;
        m_audioFound = true;
        m_audioStream = static_cast<u8>(Read16(child + 72) & 0x7F);
        m_blockAlign = Read16(child + 90);
        char text[48];
        std::snprintf(text, sizeof(text), "Block alignment: %u", static_cast<unsigned>(m_blockAlign));
        Log(text, 0);
      }
    } else if (IsGuid(child, kHeaderExtensionObject)) {
      Log("ASF_Header_Entension_Object", 0);
    } else {
      Log("UNKNOWN HEADER OBJECT GUID", 0);
    }
    // Every object is passed by its own size, whatever fields were read.
    at += childSize;
  }
  return true;
}

bool AsfParser::CanDecode() const {
  if (m_blockAlign < 4 || m_packetSize == 0 || m_packetSize > kMaxObjectBytes) return false;
  return kPacketHeaderBytes + kBlocksPerPacket * static_cast<u32>(m_blockAlign) <= m_packetSize;
}

void AsfParser::DecodePacket(u32 camera, const u8* packet) const {
  const u32 pcmBytes = 4 * static_cast<u32>(m_blockAlign) - 14;
  std::vector<u8> pcm(pcmBytes);
  for (u32 b = 0; b < kBlocksPerPacket; ++b) {
    DecodeImaAdpcmBlock(packet + kPacketHeaderBytes + b * m_blockAlign, m_blockAlign, pcm.data());
    for (u32 at = 0; at < pcmBytes; at += kMaxPcmPacketBytes) {
      const u32 length = std::min(kMaxPcmPacketBytes, pcmBytes - at);
      // 8000 Hz 16-bit mono, signed, packed, little-endian.
      const MediaPacket out(pcm.data() + at, length, MediaPacket::kTypePcm, 8000, 1, 16, 1, 12, 0, 0);
      QueueAudioPacket(static_cast<int>(camera), out);
    }
  }
}

AsfParser::Result AsfParser::Parse(u32 camera, ByteBuffer& buffer) {
  if (m_final != Result::kNeedMore) return m_final;
  const u8* data = buffer.Data();
  const u32 size = buffer.Size();
  u32 at = 0;
  Result result = Result::kNeedMore;
  // Every pass consumes bytes or ends the loop.
  while (at < size) {
    const u32 left = size - at;
    const u8* here = data + at;
    if (m_skip > 0) {
      const u32 n = static_cast<u32>(std::min<u64>(m_skip, left));
      m_skip -= n;
      at += n;
      continue;
    }
    if (m_inData) {
      if (left < m_packetSize) break;
      if ((here[kPacketStreamNumberByte] & 0x7F) == m_audioStream) {
        if (here[3] != kPacketLengthTypeFlags || here[4] != kPacketPropertyFlags) {
          // Its layout is not the one the blocks are read from: the packet
          // is passed over rather than read wrongly.
          Log("Audio Data Packet Header is invalid", 0);
        } else {
          DecodePacket(camera, here);
        }
      }
      at += m_packetSize;
      continue;
    }
    if (left < kObjectHeaderBytes) break;
    const u64 objectSize = Read64(here + 16);
    if (IsGuid(here, kHeaderObject)) {
      Log("ASF_Header_Object", 0);
      if (objectSize < kHeaderObjectFixedBytes || objectSize > kMaxObjectBytes) {
        result = Result::kRefused;
        break;
      }
      if (left < objectSize) break;
      if (!ReadHeaderObject(here, objectSize)) {
        result = Result::kRefused;
        break;
      }
      m_headerSeen = true;
      at += static_cast<u32>(objectSize);
    } else if (IsGuid(here, kDataObject)) {
      Log("ASF_Data_Object", 0);
      // Only the Data Object's own header is passed: its size counts the
      // data packets that follow, which are what is read next.
      if (left < kDataObjectHeaderBytes) break;
      if (m_headerSeen && !m_audioFound) {
        // Video alone, or sound in a form not read here: the stream is
        // fine, it just brings no sound.
        Log("ASF stream without an audio stream to decode", 0);
        result = Result::kNoAudio;
        break;
      }
      if (!CanDecode()) {
        result = Result::kRefused;
        break;
      }
      m_inData = true;
      at += kDataObjectHeaderBytes;
    } else {
      Log("UNKNOWN TOP LEVEL OBJECT GUID", 0);
      // Passed over by its size; one larger than any a camera sends would
      // swallow the rest of the stream without a sound or an error.
      if (objectSize < kObjectHeaderBytes || objectSize > kMaxObjectBytes) {
        result = Result::kRefused;
        break;
      }
      m_skip = objectSize;
    }
  }
  buffer.EraseFront(at);
  m_final = result;
  return result;
}
