// C11 condition variables: cnd_*, loomkit condition variables in the host's
// cnd_t, waiting with C11 mutexes.

#include <threads.h>

#include "base/export.h"
#include "posix/c11/result.h"
#include "posix/libc/internal_calls.h"

using namespace loomkit;

static_assert(sizeof(cnd_t) == sizeof(pthread_cond_t));
static_assert(alignof(cnd_t) == alignof(pthread_cond_t));

namespace {
pthread_cond_t* as_cond(cnd_t* c) { return reinterpret_cast<pthread_cond_t*>(c); }
pthread_mutex_t* as_mutex(mtx_t* m) { return reinterpret_cast<pthread_mutex_t*>(m); }
}  // namespace

extern "C" {

LOOMKIT_EXPORT int cnd_init(cnd_t* cond) noexcept {
  return c11_result(loomkit_pthread_cond_init(as_cond(cond), nullptr));
}

LOOMKIT_EXPORT int cnd_signal(cnd_t* cond) noexcept {
  return c11_result(loomkit_pthread_cond_signal(as_cond(cond)));
}

LOOMKIT_EXPORT int cnd_broadcast(cnd_t* cond) noexcept {
  return c11_result(loomkit_pthread_cond_broadcast(as_cond(cond)));
}

LOOMKIT_EXPORT int cnd_wait(cnd_t* cond, mtx_t* mutex) {
  return c11_result(loomkit_pthread_cond_wait(as_cond(cond), as_mutex(mutex)));
}

// The deadline is on TIME_UTC, the realtime clock: a fresh loomkit condition
// variable's clock.
LOOMKIT_EXPORT int cnd_timedwait(cnd_t* __restrict cond, mtx_t* __restrict mutex,
                                 const struct timespec* __restrict at) {
  return c11_result(loomkit_pthread_cond_timedwait(as_cond(cond), as_mutex(mutex), at));
}

LOOMKIT_EXPORT void cnd_destroy(cnd_t* cond) noexcept { loomkit_pthread_cond_destroy(as_cond(cond)); }

}  // extern "C"
