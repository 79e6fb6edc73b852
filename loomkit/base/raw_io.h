// Writing straight to the kernel, past loomkit's own write() (which may park
// the caller) and its syscall() (which serves futexes, and looks the C
// library's up on first use): for messages from places that must not wait,
// a signal handler or a failed check among them. errno is left alone.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "arch/raw_syscall.h"

namespace loomkit {

// The kernel's result: the bytes written, or -errno.
inline long raw_write(int fd, const void* buf, std::size_t n) { return raw_syscall(SYS_write, fd, buf, n); }

inline void raw_print(const char* text) { raw_write(STDERR_FILENO, text, std::strlen(text)); }

}  // namespace loomkit
