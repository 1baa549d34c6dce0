/*
 * Small stateless helpers. The SHA-1 functions build a SHA1 on the stack and call Update, Final
 * and GetHash in that order. GetVersionNumber builds on GetBundleVersion, and DeleteDebugLog
 * builds on GetBundlePath.
 */
#include "foundation/Utilities.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "foundation/SHA1.h"

// memcpy allows any alignment of destination.
void PutUInt32(u32 value, void* destination) { std::memcpy(destination, &value, 4); }

u32 GetUInt32(const void* source) {
  u32 value;
  std::memcpy(&value, source, 4);
  return value;
}

i32 ElapsedMs(const timeval& later, const timeval& earlier) {
  const i64 seconds = static_cast<i64>(later.tv_sec) - static_cast<i64>(earlier.tv_sec);
  const i64 micros = static_cast<i64>(later.tv_usec) - static_cast<i64>(earlier.tv_usec);
  // Seconds are bounded by time_t; clamp before multiplying so nothing
  // overflows even for absurd inputs. C++ division truncates toward zero.
  const i64 limit = static_cast<i64>(INT_MAX) / 1000 + 2;
  // Example: later 5 s 200000 µs and earlier 4 s 900000 µs give 1 s and -700000 µs, so the result
  // is 1000 - 700 = 300 ms. With earlier 0 and later about 1.7 billion seconds, seconds clamps to
  // 2147485 and the result clamps to INT_MAX.
  const i64 ms = std::clamp(seconds, -limit, limit) * 1000 + micros / 1000;
  return static_cast<i32>(std::clamp<i64>(ms, INT_MIN, INT_MAX));
}

void ComputeSha1(u8 out[20], const void* bytes, u32 length) {
  SHA1 sha;
  sha.Update(bytes, length);
  sha.Final();
  sha.GetHash(out);
}

void ComputeSha1WithNumber(u8 out[20], const void* bytes, u32 length, u32 number) {
  // The bytes are taken by shifting, so the order is little-endian on any host: 0x01020304 gives
  // 04 03 02 01.
  const u8 prefix[4] = {static_cast<u8>(number), static_cast<u8>(number >> 8),
                        static_cast<u8>(number >> 16), static_cast<u8>(number >> 24)};
  SHA1 sha;
  sha.Update(prefix, 4);
  sha.Update(bytes, length);
  sha.Final();
  sha.GetHash(out);
}

std::string ToHexString(const u8* bytes, u32 length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  // A null pointer gives "" whatever length says.
  if (bytes == nullptr) return text;
  text.resize(static_cast<size_t>(length) * 2);
  for (u32 i = 0; i < length; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return text;
}

std::string ToHexString(const ByteBuffer& buffer) { return ToHexString(buffer.Data(), buffer.Size()); }

u8 HexPairValue(char high, char low) {
  const char pair[3] = {high, low, 0};
  // strtoul stops at the first character that is not a hex digit, so '4','z' gives 4 and 'z','4'
  // gives 0.
  return static_cast<u8>(std::strtoul(pair, nullptr, 16));
}

ByteBuffer HexToDigest(const char* text) {
  ByteBuffer digest(20);
  if (text == nullptr) return digest;
  const size_t length = strnlen(text, 40);
  for (u32 i = 0; i < 20; ++i) {
    const size_t at = 2 * static_cast<size_t>(i);
    // A 0 for a missing character ends the pair early: "abc" gives 0xab, then 0x0c from "c", then
    // zeros.
    const char high = at < length ? text[at] : 0;
    const char low = at + 1 < length ? text[at + 1] : 0;
    digest.SetByte(HexPairValue(high, low), i);
  }
  return digest;
}

void Log(const char* /*text*/, int /*level*/) {}

bool IsBigEndian() {
  const u32 probe = 1;
  u8 first;
  std::memcpy(&first, &probe, 1);
  // The lowest-addressed byte of 1 is 0 only when the host stores the high byte first.
  return first == 0;
}

std::string PrintableText(const std::string& text, bool keep_line_breaks) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // '\r' is not kept even with keep_line_breaks, so it becomes '?'.
    if (c == '\n' && keep_line_breaks) {
      out += '\n';
    } else if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F in UTF-8: the C1 controls, CSI among them.
      out += '?';
      // Both bytes of the C1 sequence become one '?'. Other bytes from 0x80 up are copied
      // unchanged.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void PrintLine(const char* text) {
  std::fprintf(stderr, "%s\n", PrintableText(text == nullptr ? "" : text, true).c_str());
}

std::string BundlePathFromLink(const std::string& link) {
  static const std::string kDeleted = " (deleted)";
  // The link must be longer than the mark, so a link of exactly " (deleted)" comes back unchanged.
  if (link.size() > kDeleted.size() &&
      link.compare(link.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    return link.substr(0, link.size() - kDeleted.size());
  }
  return link;
}

std::string GetBundlePath() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  // The error_code overload reports failure without throwing, and a failure gives "".
  return error ? std::string() : BundlePathFromLink(path.string());
}

std::string GetBundleVersion() { return TAVI_VERSION; }

u32 ParseVersionNumber(const char* version) {
  unsigned parts[4] = {0, 0, 0, 0};
  if (version != nullptr) {
    // sscanf stops at the first component that does not read; the rest stay 0.
    std::sscanf(version, "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
  }
  return (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
}

u32 GetVersionNumber() { return ParseVersionNumber(GetBundleVersion().c_str()); }

void DeleteDebugLog(int number) {
  std::string path = GetBundlePath();
  path.erase(path.rfind('/') + 1);  // npos + 1 == 0 clears a path without '/'
  char name[64];
  std::snprintf(name, sizeof(name), "TaviSource_Debug_Log_%d.txt", number);
  path += name;
  unlink(path.c_str());
}
