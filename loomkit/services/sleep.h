// Sleeping that parks only the caller: the one sleep every sleeping call is
// built on (sleep, usleep, nanosleep, clock_nanosleep; thrd_sleep too).
#pragma once

#include <time.h>

#include <cstdint>

namespace loomkit {

// Sleeps until the monotonic deadline. Returns 0 once it has passed, or
// EINTR when a signal's handler ran first (whatever its SA_RESTART says, as
// on Linux); then *left, if given, is the time that was left. loomkit's tick
// never ends a sleep. A cancellation point.
int sleep_until(std::int64_t deadline, timespec* left = nullptr);

}  // namespace loomkit
