// Yielding. glibc's headers turn pthread_yield into sched_yield, so both
// names yield the calling loomkit thread.

#include <sched.h>

#include "export.h"
#include "scheduler.h"

extern "C" {

LOOMKIT_EXPORT int sched_yield(void) noexcept {
  loomkit::yield_current();
  return 0;
}

LOOMKIT_EXPORT int pthread_yield(void) noexcept {
  loomkit::yield_current();
  return 0;
}

}  // extern "C"
