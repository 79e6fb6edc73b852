// C11 mutexes: mtx_*, loomkit mutexes in the host's mtx_t.

#include <threads.h>

#include "base/export.h"
#include "posix/c11/result.h"
#include "posix/libc/internal_calls.h"

using namespace loomkit;

static_assert(sizeof(mtx_t) == sizeof(pthread_mutex_t));
static_assert(alignof(mtx_t) == alignof(pthread_mutex_t));

namespace {
pthread_mutex_t* as_mutex(mtx_t* m) { return reinterpret_cast<pthread_mutex_t*>(m); }
}  // namespace

extern "C" {

// Plain and timed mutexes are the default kind (every loomkit mutex can
// wait with a deadline); either may be recursive. Any other type is refused.
LOOMKIT_EXPORT int mtx_init(mtx_t* mutex, int type) noexcept {
  bool recursive;
  switch (type) {
    case mtx_plain:
    case mtx_timed: recursive = false; break;
    case mtx_plain | mtx_recursive:
    case mtx_timed | mtx_recursive: recursive = true; break;
    default: return thrd_error;
  }
  pthread_mutexattr_t attr;
  loomkit_pthread_mutexattr_init(&attr);
  if (recursive) loomkit_pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int r = loomkit_pthread_mutex_init(as_mutex(mutex), &attr);
  loomkit_pthread_mutexattr_destroy(&attr);
  return c11_result(r);
}

LOOMKIT_EXPORT int mtx_lock(mtx_t* mutex) noexcept {
  return c11_result(loomkit_pthread_mutex_lock(as_mutex(mutex)));
}

LOOMKIT_EXPORT int mtx_timedlock(mtx_t* __restrict mutex, const struct timespec* __restrict at) noexcept {
  return c11_result(loomkit_pthread_mutex_timedlock(as_mutex(mutex), at));
}

LOOMKIT_EXPORT int mtx_trylock(mtx_t* mutex) noexcept {
  return c11_result(loomkit_pthread_mutex_trylock(as_mutex(mutex)));
}

LOOMKIT_EXPORT int mtx_unlock(mtx_t* mutex) noexcept {
  return c11_result(loomkit_pthread_mutex_unlock(as_mutex(mutex)));
}

LOOMKIT_EXPORT void mtx_destroy(mtx_t* mutex) noexcept { loomkit_pthread_mutex_destroy(as_mutex(mutex)); }

}  // extern "C"
