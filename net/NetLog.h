// NetLog: formats one log line of the networking code and hands it to Log
// with its level. The line is built first, as every log call of the system
// does, so that a sink that keeps lines gets them whole.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "foundation/Utilities.h"

__attribute__((format(printf, 2, 3))) inline void NetLog(int level, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  Log(line, level);
}
