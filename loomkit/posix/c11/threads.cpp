// C11 threads: thrd_*. A C11 thread is a loomkit thread whose start routine
// returns an int; the int travels as the thread's pointer-sized result.

#include <threads.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/export.h"
#include "core/registry.h"
#include "core/scheduler.h"
#include "posix/c11/result.h"
#include "posix/libc/internal_calls.h"
#include "posix/threads/thread_unwind.h"

using namespace loomkit;

static_assert(sizeof(thrd_t) == sizeof(pthread_t));

namespace {

struct C11Start {
  thrd_start_t routine;
  void* arg;
};

void* run_c11_routine(void* p) {
  C11Start start = *static_cast<C11Start*>(p);
  std::free(p);
  return reinterpret_cast<void*>(static_cast<std::intptr_t>(start.routine(start.arg)));
}

}  // namespace

extern "C" {

LOOMKIT_EXPORT int thrd_create(thrd_t* thr, thrd_start_t routine, void* arg) noexcept {
  auto start = static_cast<C11Start*>(std::malloc(sizeof(C11Start)));
  if (!start) return thrd_nomem;
  *start = {routine, arg};
  int r = loomkit_pthread_create(thr, nullptr, run_c11_routine, start);
  if (r) std::free(start);
  return c11_result(r);
}

LOOMKIT_EXPORT int thrd_join(thrd_t thr, int* res) {
  void* result;
  int r = loomkit_pthread_join(thr, &result);
  if (r == 0 && res) *res = static_cast<int>(reinterpret_cast<std::intptr_t>(result));
  return c11_result(r);
}

LOOMKIT_EXPORT int thrd_detach(thrd_t thr) noexcept { return c11_result(loomkit_pthread_detach(thr)); }

LOOMKIT_EXPORT void thrd_exit(int res) {
  unwind_and_exit(reinterpret_cast<void*>(static_cast<std::intptr_t>(res)));
}

LOOMKIT_EXPORT thrd_t thrd_current(void) noexcept { return handle_of(current); }

LOOMKIT_EXPORT int thrd_equal(thrd_t a, thrd_t b) noexcept { return a == b; }

LOOMKIT_EXPORT void thrd_yield(void) noexcept { loomkit_sched_yield(); }

// 0 once the time has passed, -1 when a signal cut the sleep short, -2 for
// any other failure (a negative or malformed duration).
LOOMKIT_EXPORT int thrd_sleep(const struct timespec* duration, struct timespec* remaining) {
  switch (loomkit_clock_nanosleep(CLOCK_REALTIME, 0, duration, remaining)) {
    case 0: return 0;
    case EINTR: return -1;
    default: return -2;
  }
}

}  // extern "C"
