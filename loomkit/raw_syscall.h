// System calls made straight with the `syscall` instruction, for the
// interposed I/O calls: they must not reach loomkit's own definitions of the
// same names (nor its syscall()), and they need no C library wrapper.
#pragma once

#include <cerrno>

namespace loomkit {

// The kernel's result: a value, or -errno.
inline long raw_syscall(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                        long f = 0) {
  long r;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  asm volatile("syscall"
               : "=a"(r)
               : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return r;
}

// As the C library reports it: -1 and errno on failure.
inline long as_libc(long r) {
  if (__builtin_expect(r < 0 && r > -4096, 0)) {
    errno = static_cast<int>(-r);
    return -1;
  }
  return r;
}

}  // namespace loomkit
