// Sleeping parks only the calling thread on the deadline set.

#include "services/sleep.h"

#include <cerrno>

#include "base/time_util.h"
#include "core/scheduler.h"
#include "services/cancel_point.h"

namespace loomkit {

int sleep_until(std::int64_t deadline, timespec* left) {
  test_cancel();
  if (deadline <= monotonic_ns()) {
    yield_current();
    return 0;
  }
  for (;;) {
    Wake w = park(nullptr, WaitKind::sleep, nullptr, deadline);
    if (w == Wake::deadline) return 0;
    if (w == Wake::signal) {
      if (left) *left = time_left(deadline);
      return EINTR;
    }
    test_cancel();  // only a cancel unparks a sleeper
  }
}

}  // namespace loomkit
