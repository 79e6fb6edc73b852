// The per-thread state of the C and C++ runtimes that the switch carries
// from thread to thread when all loomkit threads share one thread-local
// storage block (LOOMKIT_TLS=shared): errno, the C++ runtime's exception
// state (the stack of caught exceptions and the count of uncaught ones, what
// `throw;`, std::current_exception and std::uncaught_exceptions read) and
// std::call_once's hand-over of the callable to pthread_once.
//
// With one block these live at one address for the whole process; the
// leaving thread's values are copied out and the arriving thread's copied
// in. With a block per thread (tls_block.h) none of this is needed: each
// thread's values are in its own block.
#pragma once

#include <cstddef>

namespace loomkit {

// The C++ part is laid out as libstdc++ lays out its thread-local state:
// the exception globals, then call_once's function and callable.
struct SharedTlsState {
  int error = 0;                        // errno
  void* caught_exceptions = nullptr;    // innermost caught exception
  unsigned uncaught_exceptions = 0;
  void (*once_call)() = nullptr;        // std::call_once's function that runs
  void* once_callable = nullptr;        // its callable
};
inline constexpr std::size_t cxx_state_bytes = 32;
static_assert(offsetof(SharedTlsState, once_callable) + sizeof(void*) -
                  offsetof(SharedTlsState, caught_exceptions) == cxx_state_bytes);

// The addresses of that state in the one shared block, learned once at
// start (start_shared_tls).
struct SharedTlsSlots {
  int* error;
  // libstdc++'s __cxa_eh_globals: caughtExceptions, then uncaughtExceptions.
  struct ExceptionGlobals {
    void* caught;
    unsigned uncaught;
  }* exceptions;
  void** once_callable;
  void (**once_call)();
  // All four C++ fields in one run of cxx_state_bytes at `exceptions`, as
  // libstdc++ 12 has them: one copy each way instead of four.
  bool cxx_contiguous;
};
extern SharedTlsSlots shared_tls;

void start_shared_tls();

inline void save_shared_tls(SharedTlsState& s) {
  s.error = *shared_tls.error;
  if (__builtin_expect(shared_tls.cxx_contiguous, 1)) {
    __builtin_memcpy(&s.caught_exceptions, shared_tls.exceptions, cxx_state_bytes);
    return;
  }
  s.caught_exceptions = shared_tls.exceptions->caught;
  s.uncaught_exceptions = shared_tls.exceptions->uncaught;
  s.once_callable = *shared_tls.once_callable;
  s.once_call = *shared_tls.once_call;
}

inline void restore_shared_tls(const SharedTlsState& s) {
  *shared_tls.error = s.error;
  if (__builtin_expect(shared_tls.cxx_contiguous, 1)) {
    __builtin_memcpy(shared_tls.exceptions, &s.caught_exceptions, cxx_state_bytes);
    return;
  }
  shared_tls.exceptions->caught = s.caught_exceptions;
  shared_tls.exceptions->uncaught = s.uncaught_exceptions;
  *shared_tls.once_callable = s.once_callable;
  *shared_tls.once_call = s.once_call;
}

}  // namespace loomkit
