/*
 * Implements the owned byte array. Every array holds size + 1 bytes, the last one 0. Set, Append
 * and EraseFront build a new array and copy into it before freeing the old one. The accessors cut
 * offsets and lengths to the held size instead of failing. The tag is copied and moved with the
 * contents and compared by operator==, and Clear zeroes it.
 */
#include "foundation/ByteBuffer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "foundation/Utilities.h"

void ByteBuffer::Allocate(u32 size) {
  // Exactly size + 1 bytes: the contents and the trailing 0, no spare room.
  m_data = new u8[static_cast<size_t>(size) + 1];
  m_data[size] = 0;
  m_size = size;
}

ByteBuffer::ByteBuffer(u32 size) { Set(nullptr, size); }

ByteBuffer::ByteBuffer(const void* bytes, u32 size) { Set(bytes, size); }

// Even an empty source gets a 1-byte array here, so the copy has a non-null Data() while the
// source may have none.
ByteBuffer::ByteBuffer(const ByteBuffer& other) : m_tag(other.m_tag) {
  Allocate(other.m_size);
  if (other.m_size > 0) std::memcpy(m_data, other.m_data, other.m_size);
}

// The source is left as a default buffer: null array, size 0, tag 0.
ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_tag(std::exchange(other.m_tag, 0)) {}

ByteBuffer::~ByteBuffer() { Clear(); }

void ByteBuffer::Clear() {
  delete[] m_data;
  m_data = nullptr;
  m_size = 0;
  m_tag = 0;
}

void ByteBuffer::Set(const void* bytes, u32 size) {
  // The new array is filled before the old one is freed, so the source may
  // lie inside this buffer (keeping a part of it).
  u8* fresh = new u8[static_cast<size_t>(size) + 1];
  if (size > 0) {
    if (bytes != nullptr) {
      std::memcpy(fresh, bytes, size);
    } else {
      std::memset(fresh, 0, size);
    }
  }
  fresh[size] = 0;
  if (m_data != nullptr) Clear();
  m_data = fresh;
  m_size = size;
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
  if (this == &other) return *this;
  Clear();
  Allocate(other.m_size);
  if (other.m_size > 0) std::memcpy(m_data, other.m_data, other.m_size);
  m_tag = other.m_tag;
  return *this;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this == &other) return *this;
  Clear();
  m_data = std::exchange(other.m_data, nullptr);
  m_size = std::exchange(other.m_size, 0);
  m_tag = std::exchange(other.m_tag, 0);
  return *this;
}

// Two empty buffers are equal whether or not either holds an array; the tags must still match.
bool ByteBuffer::operator==(const ByteBuffer& other) const {
  if (m_size != other.m_size || m_tag != other.m_tag) return false;
  return m_size == 0 || std::memcmp(m_data, other.m_data, m_size) == 0;
}

u8 ByteBuffer::GetByte(u32 index) const { return index < m_size ? m_data[index] : 0; }

void ByteBuffer::SetByte(u8 value, u32 index) {
  if (index < m_size) m_data[index] = value;
}

// offset equal to the size is allowed and copies nothing. For example, with size 10, offset 4 and
// length 0, the 6 bytes from 4 to 9 are copied.
u32 ByteBuffer::Read(void* out, u32 length, u32 offset) const {
  if (offset > m_size) return 0;
  const u32 available = m_size - offset;
  if (length == 0 || length > available) length = available;
  if (length > 0) std::memmove(out, m_data + offset, length);
  return length;
}

u32 ByteBuffer::Write(const void* in, u32 length, u32 offset) {
  if (offset > m_size) return 0;
  const u32 available = m_size - offset;
  if (length == 0 || length > available) length = available;
  // memmove: the source may be another part of this buffer.
  if (length > 0) std::memmove(m_data + offset, in, length);
  return length;
}

// The size test comes first so that m_size - 4 cannot wrap below zero. With size 6, offset 2 is
// read and offset 3 gives 0.
u32 ByteBuffer::GetU32(u32 offset) const {
  if (m_size < 4 || offset > m_size - 4) return 0;
  return GetUInt32(m_data + offset);
}

u32 ByteBuffer::WriteU32(u32 value, u32 offset) {
  if (m_size < 4 || offset > m_size - 4) return 0;
  // On big-endian hosts the value is byte-swapped before PutUInt32 stores it.
  if (IsBigEndian()) value = __builtin_bswap32(value);
  PutUInt32(value, m_data + offset);
  return 4;
}

void ByteBuffer::Append(const ByteBuffer& other) {
  // Appending a buffer to itself must copy before the old array goes away;
  // the general path below reads other's bytes before freeing its own.
  Append(other.m_data, other.m_size);
}

void ByteBuffer::Append(const void* bytes, u32 length) {
  // A buffer without an array takes the Set path, which also handles a null bytes by filling with
  // zeros.
  if (m_data == nullptr) {
    Set(bytes, length);
    return;
  }
  // The sum is formed in size_t so the allocation size does not wrap. The stored size is then cut
  // back to u32.
  const size_t total = static_cast<size_t>(m_size) + length;
  u8* grown = new u8[total + 1];
  std::memcpy(grown, m_data, m_size);
  if (length > 0) {
    if (bytes != nullptr) {
      std::memcpy(grown + m_size, bytes, length);
    } else {
      std::memset(grown + m_size, 0, length);
    }
  }
  grown[total] = 0;
  delete[] m_data;
  m_data = grown;
  m_size = static_cast<u32>(total);
}

void ByteBuffer::EraseFront(u32 count) {
  if (m_data == nullptr) return;
  // Dropping the whole contents or more goes through Clear, which also zeroes the tag. A shorter
  // drop keeps the tag.
  if (count >= m_size) {
    Clear();
    return;
  }
  const u32 remaining = m_size - count;
  u8* kept = new u8[static_cast<size_t>(remaining) + 1];
  std::memcpy(kept, m_data + count, remaining);
  kept[remaining] = 0;
  delete[] m_data;
  m_data = kept;
  m_size = remaining;
}

std::string ByteBuffer::ToHex() const {
  if (m_data == nullptr || m_size == 0) return "";
  return ToHexString(m_data, m_size);
}

ByteBuffer ByteBuffer::FromHex(const char* text) {
  ByteBuffer result;
  const size_t length = text == nullptr ? 0 : std::strlen(text);
  // An odd length loses its last character, for example "abc" gives one byte from "ab". The
  // zero-filled array is then overwritten pair by pair.
  result.Set(nullptr, static_cast<u32>(length / 2));
  for (u32 i = 0; i < result.m_size; ++i) {
    result.m_data[i] = HexPairValue(text[2 * i], text[2 * i + 1]);
  }
  return result;
}
