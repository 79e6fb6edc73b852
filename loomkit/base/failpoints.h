// Failpoints: make chosen calls fail on purpose, to drive a program's error
// paths against the real library.
//
//   LOOMKIT_FAILPOINTS=pthread_create@2=EAGAIN,pthread_join@1=ESRCH
//
// Each entry is CALL@N=RESULT: the Nth call of CALL (counting from 1) returns
// RESULT without doing anything else. CALL@N+=RESULT hits the Nth call and
// every later one. RESULT is an errno name, a number, or 0 (report success
// without acting: "the check went undetected"). For gettimeofday the result
// is stored in errno and the call returns -1. io_uring_register_ring_fd is
// loomkit's own call: failed, the ring keeps a descriptor, as on a kernel
// that cannot register it.
#pragma once

#include "base/watched_calls.h"

#include <cstddef>

#include "base/export.h"

namespace loomkit {

enum class Call : unsigned char {
  pthread_create,
  pthread_join,
  pthread_detach,
  pthread_mutex_init,
  pthread_mutex_lock,
  pthread_mutex_trylock,
  pthread_mutex_unlock,
  pthread_mutex_destroy,
  pthread_cond_wait,
  pthread_cond_timedwait,
  pthread_cond_signal,
  gettimeofday,
  io_uring_register_ring_fd,  // loomkit's own: as on a kernel older than 5.18
  count_
};

inline constexpr int no_failure = -1;

// Counts this call of `call` and returns the result to fake, or no_failure.
int failpoint_hit(Call call);

// True once any failpoint is configured: one bit (watched_calls.h), the
// only cost on a fast path.
inline bool failpoints_armed() { return calls_watched & watched_by_failpoints; }

inline int failpoint(Call call) {
  return LOOMKIT_UNLIKELY(failpoints_armed()) ? failpoint_hit(call) : no_failure;
}

// Parses a LOOMKIT_FAILPOINTS text and arms it. On a malformed text arms
// nothing, writes the reason into `error` and returns false.
bool parse_failpoints(const char* text, char* error, std::size_t error_size);

// Forgets every failpoint and count (for the unit tests).
void clear_failpoints();

}  // namespace loomkit
