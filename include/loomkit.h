/* loomkit.h: what the suite uses beyond standard POSIX threads.
 *
 * Both backends implement this header: loomkit itself (libloomkit.so) and
 * the native shim over the host's threads library (libloomkit-native.so).
 * Everything else comes from the host's <pthread.h>, with the host's types,
 * constants and errno values; programs compare results with the names
 * (EDEADLK, EPERM, ETIMEDOUT, ...), never with raw numbers.
 */
#ifndef LOOMKIT_H
#define LOOMKIT_H

/* glibc declares pthread_yield deprecated and renames it to sched_yield;
 * here it is a call of its own, so the host's declaration is moved out of
 * the way. Include this header before anything that includes <pthread.h>. */
#define pthread_yield loomkit_host_pthread_yield_
#include <pthread.h>
#undef pthread_yield
#include <sched.h>

/* A scheduling policy for threads that mostly wait on input and output.
 * The host defines no such policy; the value clashes with none of its own. */
#define SCHED_IO 16

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the threads runtime. Harmless and idempotent: every service also
 * works without it. Returns 0. */
int pthread_init(void);

/* Gives the processor to every other ready thread before the caller goes
 * on. Both backends also make sched_yield do this. */
int pthread_yield(void);

/* A scheduling point of the program's own: under a schedule loomkit chooses
 * (LOOMKIT_SCHEDULE), another thread may run here; otherwise it does
 * nothing. The native backend's does nothing. */
void loomkit_schedule_point(void);

#ifdef __cplusplus
}

/* Detaches the thread whose handle is stored at *thread. Next to the POSIX
 * form, which takes the handle by value. */
int pthread_detach(pthread_t* thread);
#endif

#endif /* LOOMKIT_H */
