// C11 thread-specific storage: tss_*, loomkit's thread-specific data keys
// (so destructors run as pthread_key_create's do: TSS_DTOR_ITERATIONS rounds).

#include <limits.h>
#include <threads.h>

#include "base/export.h"
#include "posix/c11/result.h"
#include "posix/libc/internal_calls.h"

using namespace loomkit;

static_assert(sizeof(tss_t) == sizeof(pthread_key_t));
static_assert(TSS_DTOR_ITERATIONS == PTHREAD_DESTRUCTOR_ITERATIONS);

extern "C" {

LOOMKIT_EXPORT int tss_create(tss_t* key, tss_dtor_t destructor) noexcept {
  return c11_result(loomkit_pthread_key_create(key, destructor));
}

LOOMKIT_EXPORT void* tss_get(tss_t key) noexcept { return loomkit_pthread_getspecific(key); }

LOOMKIT_EXPORT int tss_set(tss_t key, void* value) noexcept {
  return c11_result(loomkit_pthread_setspecific(key, value));
}

LOOMKIT_EXPORT void tss_delete(tss_t key) noexcept { loomkit_pthread_key_delete(key); }

}  // extern "C"
