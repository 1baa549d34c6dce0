// ByteBuffer: the one owned byte array of the system. Every payload, packet,
// frame, JPEG and digest is carried in one. The contents are always followed
// by a 0 byte so that text payloads can be read as C strings without a copy.
#pragma once

#include <string>

#include "foundation/Types.h"

class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(u32 size);
  ByteBuffer(const void* bytes, u32 size);
  ByteBuffer(const ByteBuffer& other);
  ByteBuffer(ByteBuffer&& other) noexcept;
  ~ByteBuffer();

  ByteBuffer& operator=(const ByteBuffer& other);
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  bool operator==(const ByteBuffer& other) const;

  // Frees the array and zeroes every field.
  void Clear();
  // Replaces the contents with a copy of size bytes (zeros when bytes is
  // null), which may lie inside this buffer. Resets the tag when an array was
  // held.
  void Set(const void* bytes, u32 size);

  u8* Data() { return m_data; }
  const u8* Data() const { return m_data; }
  u32 Size() const { return m_size; }
  u32 Tag() const { return m_tag; }

  // Single bytes. Out-of-range indexes read 0 and write nothing.
  u8 GetByte(u32 index) const;
  void SetByte(u8 value, u32 index);

  // Copies length bytes at offset (0: everything from offset to the end).
  // The count is cut to what the buffer holds; returns the bytes copied.
  // Source and destination may overlap, here and in Write.
  u32 Read(void* out, u32 length, u32 offset) const;
  // Copies length bytes into the buffer at offset (0: up to the end); never
  // grows the buffer; returns the bytes copied.
  u32 Write(const void* in, u32 length, u32 offset);

  // The four bytes at offset in host order (0 when they lie outside).
  u32 GetU32(u32 offset) const;
  // Stores value little-endian at offset; returns 4 (0 when it does not fit).
  u32 WriteU32(u32 value, u32 offset);

  void Append(const ByteBuffer& other);
  void Append(const void* bytes, u32 length);
  // Drops count bytes from the front.
  void EraseFront(u32 count);

  std::string ToHex() const;
  // Decodes hexadecimal text; each pair is read with strtoul's rules, so the
  // pair "7g" gives 7 and "g7" gives 0. An odd last character is ignored.
  static ByteBuffer FromHex(const char* text);

 private:
  void Allocate(u32 size);

  u8* m_data = nullptr;
  u32 m_size = 0;
  u32 m_tag = 0;
};
