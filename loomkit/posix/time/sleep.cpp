// The sleeping calls: each parks only its caller (services/sleep.h).

#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "base/export.h"
#include "base/time_util.h"
#include "core/cpu_clock.h"
#include "core/scheduler.h"
#include "posix/libc/internal_calls.h"
#include "services/sleep.h"

namespace loomkit {

namespace {

// Whether a sleep can be measured on `clock`: 0, or the host's answer for a
// clock nobody sleeps on. The caller's own CPU-time clock and unknown clocks
// are EINVAL; the coarse and raw clocks ENOTSUP, as on the host. So are the
// alarm clocks (a sleep here never wakes a suspended system) and the other
// CPU-time clocks, which the host could sleep on: POSIX lets a system
// refuse them with ENOTSUP.
int sleep_refusal(clockid_t clock) {
  switch (clock) {
    case CLOCK_REALTIME:
    case CLOCK_MONOTONIC:
    case CLOCK_BOOTTIME:
    case CLOCK_TAI:
      return 0;
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_REALTIME_COARSE:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_REALTIME_ALARM:
    case CLOCK_BOOTTIME_ALARM:
    case CLOCK_PROCESS_CPUTIME_ID:
      return ENOTSUP;
    default:
      break;
  }
  if (Thread* t = cpu_clock_thread(clock)) return t == current ? EINVAL : ENOTSUP;
  // Dynamic ids (other processes' and kernel threads' CPU clocks, clock
  // devices), when the kernel knows them; the kernel thread's own CPU clock
  // is the caller's.
  if (clock < 0 && clock_getres(clock, nullptr) == 0) {
    constexpr clockid_t per_thread = 4;
    pid_t pid = ~(clock >> 3);
    if ((clock & per_thread) && (clock & 3) != 3 && (pid == 0 || pid == gettid())) return EINVAL;
    return ENOTSUP;
  }
  return EINVAL;
}

}  // namespace

}  // namespace loomkit

using namespace loomkit;

extern "C" {

// The whole seconds not slept, when a handler cut the sleep short.
LOOMKIT_EXPORT unsigned sleep(unsigned seconds) {
  timespec left{};
  if (sleep_until(deadline_after(timespec{static_cast<time_t>(seconds), 0}), &left) == EINTR)
    return static_cast<unsigned>(left.tv_sec);
  return 0;
}

LOOMKIT_EXPORT int usleep(useconds_t us) {
  if (sleep_until(deadline_after(timespec{static_cast<time_t>(us / 1'000'000),
                                          static_cast<long>(us % 1'000'000) * 1000})) == 0)
    return 0;
  errno = EINTR;
  return -1;
}

LOOMKIT_EXPORT int nanosleep(const struct timespec* interval, struct timespec* remaining) {
  if (!valid_timespec(interval) || interval->tv_sec < 0) {
    errno = EINVAL;
    return -1;
  }
  timespec left{};
  if (sleep_until(deadline_after(*interval), &left) == EINTR) {
    if (remaining) *remaining = left;
    errno = EINTR;
    return -1;
  }
  if (remaining) *remaining = timespec{0, 0};
  return 0;
}

LOOMKIT_EXPORT int clock_nanosleep(clockid_t clock, int flags, const struct timespec* at,
                                   struct timespec* remaining) {
  if (int refused = sleep_refusal(clock)) return refused;
  if (!valid_timespec(at)) return EINVAL;
  if (flags & TIMER_ABSTIME) return sleep_until(deadline_from_absolute(clock, *at));
  if (at->tv_sec < 0) return EINVAL;
  timespec left{};
  int r = sleep_until(deadline_after(*at), &left);
  if (remaining) *remaining = r == EINTR ? left : timespec{0, 0};
  return r;
}

}  // extern "C"

LOOMKIT_DEFINE_INTERNAL(clock_nanosleep);
LOOMKIT_DEFINE_INTERNAL(nanosleep);
