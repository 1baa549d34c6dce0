// SHA1: the system's own SHA-1 digest (FIPS 180-1). It serves the account
// keys, the peer connection's message digests, the installation key of the
// settings and the frame store's folder names. Plain value, no allocation.
#pragma once

#include "foundation/Types.h"

class SHA1 {
 public:
  enum ReportType : u8 { REPORT_HEX = 0, REPORT_DIGIT = 1 };

  SHA1();
  ~SHA1();

  void Reset();
  void Update(const void* bytes, u32 length);
  // Pads, stores the digest and wipes the state: Reset before hashing again.
  void Final();
  void GetHash(u8 out[20]) const;

  // Adds a whole file's content. Returns false when the path is null, the
  // file cannot be opened, or a read fails or comes up short; the message
  // is then incomplete and must not be used.
  bool HashFile(const char* path);

  // Appends the digest to text: type 0 as upper-case hex pairs separated by
  // blanks, type 1 as decimal bytes separated by blanks. Any other type
  // overwrites text with "Error: Unknown report type!". text must have room.
  void ReportHash(char* text, u8 type) const;

 private:
  void Transform(const u8 block[64]);

  u32 m_state[5];
  u32 m_count[2];
  u8 m_buffer[64];
  u8 m_digest[20];
  u8 m_workspace[64];
};
