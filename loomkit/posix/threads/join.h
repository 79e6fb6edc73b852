// Joining a thread, for pthread_join and its variants with a deadline or
// without waiting (join_np.cpp).
#pragma once

#include <pthread.h>
#include <time.h>

namespace loomkit {

// Joins the thread `handle` names: 0 with its result stored in *result (if
// not null), or ESRCH, EDEADLK, EINVAL. With `at`, waits at most until that
// absolute time on `clock` (CLOCK_REALTIME or CLOCK_MONOTONIC): ETIMEDOUT
// then, and EINVAL for a malformed time, which is only looked at when the
// thread has not ended yet. `cancellable`: a cancellation point.
int join_thread(pthread_t handle, void** result, const timespec* at, clockid_t clock,
                bool cancellable);

}  // namespace loomkit
