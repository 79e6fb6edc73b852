// Writing without going through loomkit's own write(), which may park the
// caller: for fatal messages and for write() itself.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace loomkit {

inline long raw_write(int fd, const void* buf, std::size_t n) { return syscall(SYS_write, fd, buf, n); }

inline void raw_print(const char* text) {
  long ignored = raw_write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

}  // namespace loomkit
