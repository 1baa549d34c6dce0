// Small helpers shared by every subsystem: unaligned 32-bit access, elapsed
// time, SHA-1 digests and their hex text, the discarding log call, and the
// program's own path and version.
#pragma once

#include <sys/time.h>

#include <string>

#include "foundation/ByteBuffer.h"
#include "foundation/Types.h"

// Unaligned 32-bit store and load, host byte order. Wire fields are swapped
// to big-endian by the caller first.
void PutUInt32(u32 value, void* destination);
u32 GetUInt32(const void* source);

// Milliseconds from earlier to later. Computed in 64 bits and clamped to the
// 32-bit range, so a stored time of 0 ("never") gives a huge positive value
// rather than an overflow.
i32 ElapsedMs(const timeval& later, const timeval& earlier);

void ComputeSha1(u8 out[20], const void* bytes, u32 length);
// SHA-1 of the four bytes of number (little-endian) followed by the bytes.
void ComputeSha1WithNumber(u8 out[20], const void* bytes, u32 length, u32 number);

std::string ToHexString(const u8* bytes, u32 length);
std::string ToHexString(const ByteBuffer& buffer);
// One byte from two characters read in base 16 with strtoul's rules.
u8 HexPairValue(char high, char low);
// A 20-byte digest from the first 40 characters of text. A shorter text ends
// where it ends: the missing characters are read as the end of the text.
ByteBuffer HexToDigest(const char* text);

// Takes a finished log line and a level (0, 1, 2 or 4); the system keeps no log.
void Log(const char* text, int level);

bool IsBigEndian();

// Writes one line of UTF-8 text to the console log (stderr). Control
// characters other than line breaks are printed as '?', so no text can
// retitle, clear or rewrite the terminal it is read on.
void PrintLine(const char* text);

// Text from outside the program (a camera's or gateway's reply, a relay, a
// viewer, a file's contents) made safe to keep as status or error text and
// to print: every control character (C0, DEL and C1) becomes '?'. Line breaks
// become '?' too unless kept, so outside text cannot start a line that looks
// like one of the program's own.
std::string PrintableText(const std::string& text, bool keep_line_breaks = false);

// The real path of the running program.
std::string GetBundlePath();
// The program's path from the text of its /proc/self/exe link. A program file
// replaced while it runs (a package upgrade) reads as "<path> (deleted)";
// the path is still the program's own, so the mark is dropped and the
// options kept under the path are still found.
std::string BundlePathFromLink(const std::string& link);
// The program's version text, "2.7.2.0".
std::string GetBundleVersion();
// The version as a.b.c.d packed into a<<24 | b<<16 | c<<8 | d.
u32 GetVersionNumber();
// Parses "%u.%u.%u.%u" the same way; missing components count as 0.
u32 ParseVersionNumber(const char* version);
// Removes "TaviSource_Debug_Log_<number>.txt" beside the program.
void DeleteDebugLog(int number);
