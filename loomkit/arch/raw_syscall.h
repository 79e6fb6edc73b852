// System calls made straight with the `syscall` instruction: for the
// interposed calls, which must not reach loomkit's own definitions of the
// same names (nor its syscall()) and need no C library wrapper; and for
// loomkit's own bookkeeping of signals, so that a signal landing on one finds
// an instruction inside loomkit (the program's handler then waits for the
// next safe point instead of running in the middle of that bookkeeping:
// services/signals/handlers.cpp). They leave errno alone.
#pragma once

#include <cerrno>
#include <type_traits>

#include "arch/syscall_dispatch.h"

#if !defined(__x86_64__)
#error "a port provides its system call instruction here"
#endif

namespace loomkit {

namespace detail {
template <typename T>
inline long syscall_arg(T v) {
  if constexpr (std::is_null_pointer_v<T>)
    return 0;
  else if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<long>(v);
  else
    return static_cast<long>(v);
}

// The dispatch switch is open for the call, then as it was
// (arch/syscall_dispatch.h): loomkit's own calls are never trapped.
inline long syscall6(long n, long a, long b, long c, long d, long e, long f) {
  long r;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  std::int8_t was = loomkit_syscall_selector;
  loomkit_syscall_selector = 0;
  asm volatile("syscall"
               : "=a"(r)
               : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  loomkit_syscall_selector = was;
  return r;
}
}  // namespace detail

// The kernel's result: a value, or -errno. Arguments may be integers or
// pointers.
template <typename A = long, typename B = long, typename C = long, typename D = long,
          typename E = long, typename F = long>
inline long raw_syscall(long n, A a = 0, B b = 0, C c = 0, D d = 0, E e = 0, F f = 0) {
  return detail::syscall6(n, detail::syscall_arg(a), detail::syscall_arg(b),
                          detail::syscall_arg(c), detail::syscall_arg(d), detail::syscall_arg(e),
                          detail::syscall_arg(f));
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
