// Yielding. glibc's headers turn pthread_yield into sched_yield, so both
// names yield the calling loomkit thread. sched_yield also gives up the
// processor itself when no other loomkit thread is ready: two processes
// taking turns on one processor with it must not starve each other. The
// suite's pthread_yield (include/loomkit.h keeps the two names apart) stays
// a call that only switches threads. loomkit_schedule_point is a
// scheduling point the program asks for (core/schedule.h).

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "base/export.h"
#include "core/scheduler.h"
#include "core/unsafe_code.h"
#include "posix/libc/internal_calls.h"

namespace {

int kernel_yield() { return static_cast<int>(syscall(SYS_sched_yield)); }

// A sanitizer's runtime calls sched_yield with its own locks held (its leak
// check waits so, at exit, for the tracer it started): from there it is the
// kernel's yield, never a switch to a thread that could ask for those locks.
[[gnu::noinline]] int yield_unless_from_sanitizer(const void* caller) {
  if (loomkit::in_sanitizer_runtime(reinterpret_cast<std::uintptr_t>(caller))) return kernel_yield();
  if (loomkit::run_queue.empty() && !(loomkit::tick_due | loomkit::schedule_chosen))
    return kernel_yield();
  return loomkit::yield_current();
}

}  // namespace

extern "C" {

LOOMKIT_EXPORT int sched_yield(void) noexcept {
  if (LOOMKIT_UNLIKELY(loomkit::sanitizer_runtime_loaded))
    return yield_unless_from_sanitizer(__builtin_return_address(0));
  // A due tick may make a sleeper ready: the switch then goes to it. A
  // chosen schedule counts every yield.
  if (loomkit::run_queue.empty() && !(loomkit::tick_due | loomkit::schedule_chosen))
    return kernel_yield();
  return loomkit::yield_current();
}

// A tail call: no frame of its own between the caller and the switch.
LOOMKIT_EXPORT int pthread_yield(void) noexcept { return loomkit::yield_current(); }

LOOMKIT_EXPORT void loomkit_schedule_point(void) noexcept { loomkit::schedule_point(); }

}  // extern "C"

LOOMKIT_DEFINE_INTERNAL(sched_yield);
