/*
 * The process's own fail: vprintf of the message, then std::exit with kExitFailure, which flushes
 * it.
 */
#include "platform/platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void fail(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
  std::exit(kExitFailure);
}
