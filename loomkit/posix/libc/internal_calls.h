// loomkit's own threads calls, for loomkit's other layers (C11 threads, the
// C library's older names).
//
// An exported call made from another file of the library goes through the
// PLT, so the dynamic linker decides which library's definition it reaches.
// These are hidden aliases of the exported definitions: a call through one
// binds inside libloomkit.so, whatever else the process has loaded.
//
// A file that defines one of these calls also defines its alias, with
// LOOMKIT_DEFINE_INTERNAL(name) after the definition.
#pragma once

#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "loomkit.h"  // <pthread.h> without its renaming of pthread_yield

#define LOOMKIT_DECLARE_INTERNAL(name) \
  extern "C" __typeof__(name) loomkit_##name __attribute__((visibility("hidden")))
#define LOOMKIT_DEFINE_INTERNAL(name) \
  extern "C" __typeof__(name) loomkit_##name __attribute__((alias(#name)))

LOOMKIT_DECLARE_INTERNAL(pthread_create);
// tgkill is declared nothrow by the C library: its type is spelled out.
extern "C" int loomkit_tgkill(pid_t, pid_t, int) noexcept __attribute__((visibility("hidden")));
LOOMKIT_DECLARE_INTERNAL(pthread_join);
// pthread_detach is overloaded for C++ (loomkit.h): its type is spelled out.
extern "C" int loomkit_pthread_detach(pthread_t) noexcept __attribute__((visibility("hidden")));

LOOMKIT_DECLARE_INTERNAL(pthread_mutexattr_init);
LOOMKIT_DECLARE_INTERNAL(pthread_mutexattr_destroy);
LOOMKIT_DECLARE_INTERNAL(pthread_mutexattr_settype);
LOOMKIT_DECLARE_INTERNAL(pthread_mutex_init);
LOOMKIT_DECLARE_INTERNAL(pthread_mutex_destroy);
LOOMKIT_DECLARE_INTERNAL(pthread_mutex_lock);
LOOMKIT_DECLARE_INTERNAL(pthread_mutex_timedlock);
LOOMKIT_DECLARE_INTERNAL(pthread_mutex_trylock);
LOOMKIT_DECLARE_INTERNAL(pthread_mutex_unlock);

LOOMKIT_DECLARE_INTERNAL(pthread_cond_init);
LOOMKIT_DECLARE_INTERNAL(pthread_cond_destroy);
LOOMKIT_DECLARE_INTERNAL(pthread_cond_signal);
LOOMKIT_DECLARE_INTERNAL(pthread_cond_broadcast);
LOOMKIT_DECLARE_INTERNAL(pthread_cond_wait);
LOOMKIT_DECLARE_INTERNAL(pthread_cond_timedwait);

LOOMKIT_DECLARE_INTERNAL(pthread_rwlock_init);
LOOMKIT_DECLARE_INTERNAL(pthread_rwlock_destroy);
LOOMKIT_DECLARE_INTERNAL(pthread_rwlock_rdlock);
LOOMKIT_DECLARE_INTERNAL(pthread_rwlock_wrlock);
LOOMKIT_DECLARE_INTERNAL(pthread_rwlock_tryrdlock);
LOOMKIT_DECLARE_INTERNAL(pthread_rwlock_trywrlock);
LOOMKIT_DECLARE_INTERNAL(pthread_rwlock_unlock);

LOOMKIT_DECLARE_INTERNAL(pthread_key_create);
LOOMKIT_DECLARE_INTERNAL(pthread_key_delete);
LOOMKIT_DECLARE_INTERNAL(pthread_getspecific);
LOOMKIT_DECLARE_INTERNAL(pthread_setspecific);

LOOMKIT_DECLARE_INTERNAL(pthread_once);
LOOMKIT_DECLARE_INTERNAL(sched_yield);
LOOMKIT_DECLARE_INTERNAL(clock_nanosleep);
LOOMKIT_DECLARE_INTERNAL(nanosleep);

// The blocking calls a trapped raw call is served by
// (posix/io/trapped_calls.cpp).
LOOMKIT_DECLARE_INTERNAL(read);
LOOMKIT_DECLARE_INTERNAL(write);
LOOMKIT_DECLARE_INTERNAL(readv);
LOOMKIT_DECLARE_INTERNAL(writev);
LOOMKIT_DECLARE_INTERNAL(pread64);
LOOMKIT_DECLARE_INTERNAL(pwrite64);
LOOMKIT_DECLARE_INTERNAL(recvfrom);
LOOMKIT_DECLARE_INTERNAL(sendto);
LOOMKIT_DECLARE_INTERNAL(recvmsg);
LOOMKIT_DECLARE_INTERNAL(sendmsg);
LOOMKIT_DECLARE_INTERNAL(accept);
LOOMKIT_DECLARE_INTERNAL(accept4);
LOOMKIT_DECLARE_INTERNAL(connect);
LOOMKIT_DECLARE_INTERNAL(poll);
LOOMKIT_DECLARE_INTERNAL(ppoll);
LOOMKIT_DECLARE_INTERNAL(select);
LOOMKIT_DECLARE_INTERNAL(pselect);
LOOMKIT_DECLARE_INTERNAL(epoll_wait);
LOOMKIT_DECLARE_INTERNAL(epoll_pwait);
LOOMKIT_DECLARE_INTERNAL(epoll_pwait2);
LOOMKIT_DECLARE_INTERNAL(wait4);
LOOMKIT_DECLARE_INTERNAL(waitid);
LOOMKIT_DECLARE_INTERNAL(sem_init);
LOOMKIT_DECLARE_INTERNAL(sem_destroy);
