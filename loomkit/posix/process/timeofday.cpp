// gettimeofday, so that a failpoint can make it fail (it cannot fail for
// real here). Reads CLOCK_REALTIME, as the C library's does.

#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "base/export.h"
#include "base/failpoints.h"

using namespace loomkit;

extern "C" LOOMKIT_EXPORT int gettimeofday(struct timeval* tv, void* tz) noexcept {
  if (int r = failpoint(Call::gettimeofday); r != no_failure) {
    if (r == 0) return 0;
    errno = r;
    return -1;
  }
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tv->tv_sec = now.tv_sec;
  tv->tv_usec = now.tv_nsec / 1000;
  if (tz) std::memset(tz, 0, sizeof(struct timezone));
  return 0;
}
