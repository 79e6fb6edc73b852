// Yielding. glibc's headers turn pthread_yield into sched_yield, so both
// names yield the calling loomkit thread.

#include <sched.h>

#include "export.h"
#include "scheduler.h"

extern "C" {

// Tail calls: no frame of their own between the caller and the switch.
LOOMKIT_EXPORT int sched_yield(void) noexcept { return loomkit::yield_current(); }

LOOMKIT_EXPORT int pthread_yield(void) noexcept { return loomkit::yield_current(); }

}  // extern "C"
