// Sleeping parks only the calling thread on the deadline set.

#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "cancel.h"
#include "export.h"
#include "scheduler.h"
#include "time_util.h"
#include "internal_calls.h"

using namespace loomkit;

namespace {

// Returns only once the deadline is reached: a wake before it runs test_cancel and, if that
// returns, parks again on the same deadline, so the total wait does not grow.
void sleep_until(std::int64_t deadline) {
  test_cancel();
  // A deadline already reached skips parking but still yields, so a loop of zero-length sleeps
  // gives other threads a turn.
  if (deadline <= monotonic_ns()) {
    yield_current();
    return;
  }
  // Only the deadline, or a cancel, wakes a sleeper.
  while (park(nullptr, WaitKind::sleep, nullptr, deadline)) test_cancel();
}

}  // namespace

extern "C" {

LOOMKIT_EXPORT unsigned sleep(unsigned seconds) {
  sleep_until(deadline_after(timespec{static_cast<time_t>(seconds), 0}));
  return 0;
}

LOOMKIT_EXPORT int usleep(useconds_t us) {
  // Split so that the nanoseconds stay below one second: 2'500'000 us becomes 2 s and 500'000'000
  // ns.
  sleep_until(deadline_after(timespec{static_cast<time_t>(us / 1'000'000),
                                      static_cast<long>(us % 1'000'000) * 1000}));
  return 0;
}

LOOMKIT_EXPORT int nanosleep(const struct timespec* interval, struct timespec* remaining) {
  if (!valid_timespec(interval) || interval->tv_sec < 0) {
    errno = EINVAL;
    return -1;
  }
  sleep_until(deadline_after(*interval));
  if (remaining) *remaining = timespec{0, 0};
  return 0;
}

LOOMKIT_EXPORT int clock_nanosleep(clockid_t clock, int flags, const struct timespec* at,
                                   struct timespec* remaining) {
  // Errors are returned as the result here, with errno left alone, unlike nanosleep.
  if (!valid_timespec(at)) return EINVAL;
  if (!usable_clock(clock)) return ENOTSUP;
  if (flags & TIMER_ABSTIME) {
    // An absolute sleep leaves `remaining` untouched.
    sleep_until(deadline_from_absolute(clock, *at));
  } else {
    if (at->tv_sec < 0) return EINVAL;
    sleep_until(deadline_after(*at));
    if (remaining) *remaining = timespec{0, 0};
  }
  return 0;
}

}  // extern "C"

LOOMKIT_DEFINE_INTERNAL(clock_nanosleep);
