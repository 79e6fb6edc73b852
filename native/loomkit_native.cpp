// The suite's extensions over the host's own threads library.
#include "loomkit.h"

extern "C" int pthread_init(void) { return 0; }

// glibc still exports pthread_yield, but only as a deprecated alias; the
// suite's programs get the same behaviour under either name.
extern "C" int pthread_yield(void) { return sched_yield(); }

// The host's threads switch where the kernel decides: no point of ours.
extern "C" void loomkit_schedule_point(void) {}

int pthread_detach(pthread_t* thread) { return pthread_detach(*thread); }
