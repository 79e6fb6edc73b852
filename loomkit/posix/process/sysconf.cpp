// sysconf: the threads options and limits are loomkit's to answer; every
// other name goes to the C library's.
//
// loomkit has threads with the thread-safe C library functions, caller
// stacks and stack sizes, priority scheduling, priority inheritance and
// protection (robust mutexes with either too), per-thread CPU-time clocks,
// and semaphores; it has no process-shared objects and no sporadic server.

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include "base/export.h"
#include "base/settings.h"
#include "core/scheduler.h"

extern "C" long __sysconf(int name);  // the C library's, under its other name

namespace {
constexpr long supported = 200809L;  // the POSIX.1-2008 value of an option
constexpr long unsupported = -1;
}  // namespace

extern "C" LOOMKIT_EXPORT long sysconf(int name) noexcept {
  switch (name) {
    case _SC_THREADS:
    case _SC_THREAD_SAFE_FUNCTIONS:
    case _SC_THREAD_ATTR_STACKADDR:
    case _SC_THREAD_ATTR_STACKSIZE:
    case _SC_THREAD_PRIORITY_SCHEDULING:
    case _SC_THREAD_PRIO_INHERIT:
    case _SC_THREAD_PRIO_PROTECT:
    case _SC_THREAD_ROBUST_PRIO_INHERIT:
    case _SC_THREAD_ROBUST_PRIO_PROTECT:
    case _SC_THREAD_CPUTIME:
    case _SC_SEMAPHORES:
    case _SC_THREAD_PROCESS_SHARED:
      return supported;
    case _SC_THREAD_SPORADIC_SERVER:
      return unsupported;
    case _SC_THREAD_DESTRUCTOR_ITERATIONS:
      return PTHREAD_DESTRUCTOR_ITERATIONS;
    case _SC_THREAD_KEYS_MAX:
      return PTHREAD_KEYS_MAX;
    case _SC_THREAD_THREADS_MAX:
      loomkit::ensure_started();  // LOOMKIT_MAX_THREADS is read at start
      return static_cast<long>(loomkit::settings().max_threads);
    default:
      return __sysconf(name);
  }
}
