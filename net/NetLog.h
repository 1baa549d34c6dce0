// NetLog: formats one log line of the networking code and hands it to Log
// with its level. The line is built first, as every log call of the system
// does, so that a sink that keeps lines gets them whole.
// NetSay: formats one line for the program's own log, the one the user
// reads (through PrintLine), for what the user must be told, such as a link
// that was closed because it passed one of its bounds.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/Utilities.h"

__attribute__((format(printf, 2, 3))) inline void NetLog(int level, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  Log(line, level);
}

__attribute__((format(printf, 1, 2))) inline void NetSay(const char* format, ...) {
  static constexpr char kName[] = "TaviSource: ";
  constexpr size_t kPrefix = sizeof(kName) - 1;
  char line[512];
  std::memcpy(line, kName, kPrefix);
  va_list args;
  va_start(args, format);
  std::vsnprintf(line + kPrefix, sizeof(line) - kPrefix, format, args);
  va_end(args);
  PrintLine(line);
}
