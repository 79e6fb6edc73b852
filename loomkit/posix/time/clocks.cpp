// loomkit's clock calls: clock_gettime and clock_getres, which answer for the
// loomkit threads' CPU-time clocks and pass every other clock to the host's,
// pthread_getcpuclockid, and time (the C library's reads the vDSO past
// clock_gettime, which would miss virtual time).

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <cerrno>

#include "base/clock.h"
#include "base/export.h"
#include "core/cpu_clock.h"
#include "core/registry.h"

namespace {

int fail(int error) {
  errno = error;
  return -1;
}

}  // namespace

using namespace loomkit;

extern "C" {

// Hot: every clock but the CPU-time ones goes straight to the host's.
LOOMKIT_EXPORT int clock_gettime(clockid_t clock, struct timespec* ts) noexcept {
  if (LOOMKIT_LIKELY(clock >= 0 && clock != CLOCK_THREAD_CPUTIME_ID)) return host_clock_gettime(clock, ts);
  Thread* t = cpu_clock_thread(clock);
  if (!t) return host_clock_gettime(clock, ts);
  if (t->state == ThreadState::ended) return fail(EINVAL);  // as for a kernel thread that has exited
  std::int64_t ns = cpu_ns_of(t);
  if (ns < 0) return fail(ENOMEM);
  ts->tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts->tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return 0;
}

LOOMKIT_EXPORT int clock_getres(clockid_t clock, struct timespec* res) noexcept {
  if (Thread* t = cpu_clock_thread(clock)) {
    if (t->state == ThreadState::ended) return fail(EINVAL);
    if (res) *res = timespec{0, 1};  // read from the kernel's nanosecond clock
    return 0;
  }
  static auto host = reinterpret_cast<int (*)(clockid_t, timespec*)>(dlsym(RTLD_NEXT, "clock_getres"));
  if (!host) return fail(EINVAL);
  return host(clock, res);
}

LOOMKIT_EXPORT time_t time(time_t* out) noexcept {
  timespec now;
  host_clock_gettime(CLOCK_REALTIME, &now);
  if (out) *out = now.tv_sec;
  return now.tv_sec;
}

// As the host answers: ESRCH also for a thread that has ended.
LOOMKIT_EXPORT int pthread_getcpuclockid(pthread_t handle, clockid_t* clock) noexcept {
  Thread* t = find_thread(handle);
  if (!t || t->state == ThreadState::ended) return ESRCH;
  if (!cpu_clocks_on && !start_cpu_clocks()) return ENOMEM;
  *clock = clock_of(t);
  return 0;
}

}  // extern "C"
