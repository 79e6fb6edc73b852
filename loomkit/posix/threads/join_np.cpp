// The C library's join variants: without waiting, and with a deadline.

#include <pthread.h>

#include <cerrno>

#include "base/export.h"
#include "base/time_util.h"
#include "core/registry.h"
#include "posix/threads/join.h"

using namespace loomkit;

extern "C" {

// EBUSY while the thread runs, whatever else is true of it (even when it is
// the caller, or detached), as the host's library answers.
LOOMKIT_EXPORT int pthread_tryjoin_np(pthread_t handle, void** result) noexcept {
  Thread* t = find_thread(handle);
  if (!t) return ESRCH;
  if (t->state != ThreadState::ended) return EBUSY;
  return join_thread(handle, result, nullptr, CLOCK_REALTIME, false);
}

LOOMKIT_EXPORT int pthread_clockjoin_np(pthread_t handle, void** result, clockid_t clock,
                                        const struct timespec* at) {
  if (!usable_clock(clock)) return EINVAL;
  return join_thread(handle, result, at, clock, true);
}

LOOMKIT_EXPORT int pthread_timedjoin_np(pthread_t handle, void** result, const struct timespec* at) {
  return join_thread(handle, result, at, CLOCK_REALTIME, true);
}

}  // extern "C"
