// Writing straight to the kernel, past loomkit's own write() (which may park
// the caller) and its syscall() (which serves futexes, and looks the C
// library's up on first use): for messages from places that must not wait,
// a signal handler or a failed check among them. errno is left alone.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "arch/raw_syscall.h"

namespace loomkit {

// The kernel's result: the bytes written, or -errno.
inline long raw_write(int fd, const void* buf, std::size_t n) { return raw_syscall(SYS_write, fd, buf, n); }

inline void raw_print(const char* text) { raw_write(STDERR_FILENO, text, std::strlen(text)); }

// A formatted line (at most 255 bytes) to standard error, the same way: for
// messages while another thread may hold the stream, and where a flush of
// stderr's stream would write the program's buffered output (a fork's child).
[[gnu::format(printf, 1, 2)]] inline void raw_say(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) raw_write(STDERR_FILENO, line, n < int(sizeof line) ? std::size_t(n) : sizeof line - 1);
}

}  // namespace loomkit
