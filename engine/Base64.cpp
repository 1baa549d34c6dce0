/*
 * Turns bytes into standard Base64 text and back, using one 64-character alphabet for both
 * directions. The decode table is built at compile time and maps each alphabet character to its
 * 6-bit value and every other byte to -1. Encoding packs three input bytes into a 24-bit group and
 * emits four characters. Decoding shifts in 6 bits per character and emits a byte each time 8 or
 * more bits are held.
 */
#include "engine/Base64.h"

#include <array>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each character of the alphabet, -1 for every other byte.
constexpr std::array<i8, 256> MakeDecodeTable() {
  std::array<i8, 256> table{};
  for (auto& value : table) value = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<u8>(kAlphabet[i])] = static_cast<i8>(i);
  return table;
}
constexpr std::array<i8, 256> kDecode = MakeDecodeTable();

}  // namespace

std::string Base64Encode(const void* bytes, u32 length) {
  std::string text;
  if (bytes == nullptr || length == 0) return text;
  const u8* in = static_cast<const u8*>(bytes);
  // Four characters for every started group of three bytes, padding included: 5 bytes reserve (5 +
  // 2) / 3 * 4 = 8 characters.
  text.reserve((static_cast<size_t>(length) + 2) / 3 * 4);
  u32 i = 0;
  for (; i + 3 <= length; i += 3) {
    const u32 group = (u32{in[i]} << 16) | (u32{in[i + 1]} << 8) | in[i + 2];
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += kAlphabet[(group >> 6) & 63];
    text += kAlphabet[group & 63];
  }
  const u32 rest = length - i;
  if (rest > 0) {
    // The last one or two bytes are padded with zero bits.
    const u32 group = (u32{in[i]} << 16) | (rest == 2 ? u32{in[i + 1]} << 8 : 0);
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    // One leftover byte gives two characters and "==", two leftover bytes give three characters
    // and "=".
    text += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

ByteBuffer Base64Decode(const std::string& text) {
  std::string bytes;
  u32 group = 0;
  int bits = 0;
  for (const char c : text) {
    const i8 value = kDecode[static_cast<u8>(c)];
    if (value < 0) break;  // '=' or any byte outside the alphabet ends the text
    // Older bits shift out of the top of the u32 harmlessly, because only the low bits + 8 bits
    // are ever read.
    group = (group << 6) | static_cast<u32>(value);
    bits += 6;
    // After four characters, 24 bits have given three bytes with nothing left over. "QQ" holds 12
    // bits and gives one byte; its last 4 bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((group >> bits) & 0xFF);
    }
  }
  return ByteBuffer(bytes.data(), static_cast<u32>(bytes.size()));
}
