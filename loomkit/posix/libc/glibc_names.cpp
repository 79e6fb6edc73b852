// The C library's other names for loomkit's calls: the __pthread_* entry
// points that older binaries (and older libstdc++) bind to, and
// __pthread_cleanup_routine, which glibc's pthread_cleanup_push calls in C
// built with -fexceptions. Each is the call it names; none has a behaviour
// of its own. (The _np names of the mutex kind calls are in mutex.cpp.)

#include <pthread.h>

#include "base/export.h"
#include "posix/libc/internal_calls.h"

namespace {
// As <pthread.h> lays it out for C with exceptions.
struct CleanupFrame {
  void (*routine)(void*);
  void* arg;
  int do_it;
  int cancel_type;
};
}  // namespace

extern "C" {

LOOMKIT_EXPORT int __pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) noexcept {
  return loomkit_pthread_key_create(key, destructor);
}
LOOMKIT_EXPORT void* __pthread_getspecific(pthread_key_t key) noexcept { return loomkit_pthread_getspecific(key); }
LOOMKIT_EXPORT int __pthread_setspecific(pthread_key_t key, const void* value) noexcept {
  return loomkit_pthread_setspecific(key, value);
}

LOOMKIT_EXPORT int __pthread_once(pthread_once_t* once, void (*init)(void)) {
  return loomkit_pthread_once(once, init);
}

LOOMKIT_EXPORT int __pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* a) noexcept {
  return loomkit_pthread_mutex_init(m, a);
}
LOOMKIT_EXPORT int __pthread_mutex_destroy(pthread_mutex_t* m) noexcept { return loomkit_pthread_mutex_destroy(m); }
LOOMKIT_EXPORT int __pthread_mutex_lock(pthread_mutex_t* m) noexcept { return loomkit_pthread_mutex_lock(m); }
LOOMKIT_EXPORT int __pthread_mutex_trylock(pthread_mutex_t* m) noexcept { return loomkit_pthread_mutex_trylock(m); }
LOOMKIT_EXPORT int __pthread_mutex_unlock(pthread_mutex_t* m) noexcept { return loomkit_pthread_mutex_unlock(m); }

LOOMKIT_EXPORT int __pthread_mutexattr_init(pthread_mutexattr_t* a) noexcept { return loomkit_pthread_mutexattr_init(a); }
LOOMKIT_EXPORT int __pthread_mutexattr_destroy(pthread_mutexattr_t* a) noexcept {
  return loomkit_pthread_mutexattr_destroy(a);
}
LOOMKIT_EXPORT int __pthread_mutexattr_settype(pthread_mutexattr_t* a, int kind) noexcept {
  return loomkit_pthread_mutexattr_settype(a, kind);
}

LOOMKIT_EXPORT int __pthread_rwlock_init(pthread_rwlock_t* l, const pthread_rwlockattr_t* a) noexcept {
  return loomkit_pthread_rwlock_init(l, a);
}
LOOMKIT_EXPORT int __pthread_rwlock_destroy(pthread_rwlock_t* l) noexcept { return loomkit_pthread_rwlock_destroy(l); }
LOOMKIT_EXPORT int __pthread_rwlock_rdlock(pthread_rwlock_t* l) noexcept { return loomkit_pthread_rwlock_rdlock(l); }
LOOMKIT_EXPORT int __pthread_rwlock_wrlock(pthread_rwlock_t* l) noexcept { return loomkit_pthread_rwlock_wrlock(l); }
LOOMKIT_EXPORT int __pthread_rwlock_tryrdlock(pthread_rwlock_t* l) noexcept {
  return loomkit_pthread_rwlock_tryrdlock(l);
}
LOOMKIT_EXPORT int __pthread_rwlock_trywrlock(pthread_rwlock_t* l) noexcept {
  return loomkit_pthread_rwlock_trywrlock(l);
}
LOOMKIT_EXPORT int __pthread_rwlock_unlock(pthread_rwlock_t* l) noexcept { return loomkit_pthread_rwlock_unlock(l); }

// Runs a handler at the end of its scope, when pthread_cleanup_pop asked for
// it or the thread is leaving through it.
LOOMKIT_EXPORT void __pthread_cleanup_routine(CleanupFrame* frame) {
  if (frame->do_it) frame->routine(frame->arg);
}

}  // extern "C"
