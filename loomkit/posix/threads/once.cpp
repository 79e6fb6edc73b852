// pthread_once. A second caller that arrives while the first is still in
// the init routine (preempted, or blocked in it) parks until it is done; it
// never spins or waits in the kernel, which would stall every thread.
//
// An init routine that does not return (it throws, or its thread is
// cancelled or exits) leaves the once as it found it, for the next caller
// to try again. So does one whose thread did not survive a fork: the once
// says in which generation of forks it began, and in a child it runs again,
// as the C library's does. This file is built with exceptions, so that the reset runs
// while such an unwinding passes through.

#include <pthread.h>

#include "base/export.h"
#include "core/scheduler.h"
#include "posix/libc/internal_calls.h"
#include "posix/process/lifecycle.h"

using namespace loomkit;

namespace {

// pthread_once_t is an int: 0 never run (PTHREAD_ONCE_INIT), 2 done, or an
// odd number while running: 1 | the fork generation it began in << 2.
constexpr int not_run = 0, done = 2;
ThreadQueue once_waiters;

int running_now() { return static_cast<int>(1 | (fork_generation & 0x1fffffff) << 2); }

// Ends a run of the init routine: done, or back to not run when it unwound.
struct Attempt {
  pthread_once_t* once;
  int outcome = not_run;
  ~Attempt() {
    *once = outcome;
    unpark_all_waiting_on(once_waiters, once);
  }
};

}  // namespace

extern "C" LOOMKIT_EXPORT int pthread_once(pthread_once_t* once, void (*init)(void)) {
  schedule_point();
  while (*once != done) {
    if (*once != running_now()) {  // never run, or begun before a fork
      *once = running_now();
      Attempt attempt{once};
      init();
      attempt.outcome = done;
      break;
    }
    park(&once_waiters, WaitKind::other, once);
  }
  return 0;
}

LOOMKIT_DEFINE_INTERNAL(pthread_once);
