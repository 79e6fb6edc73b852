#ifndef CANCEL_C_CLEANUP_H
#define CANCEL_C_CLEANUP_H
#ifdef __cplusplus
extern "C" {
#endif
/* Runs three threads that use cleanup handlers and returns the letters the
 * handlers noted, in order; the out parameters get the joins' results. */
const char* c_cleanup_trace(void** exit_value, void** cancel_value, void** pop_value);

/* pthread_cleanup_push_defer_np / pop_restore_np in C without exceptions
 * (cancel_c_defer.c): *type_inside gets the cancellation type between them,
 * *type_after the type after them, for a thread that made itself
 * asynchronous; *cancel_value the result of a thread cancelled inside.
 * Returns the letters the handlers noted. */
const char* c_defer_trace(int* type_inside, int* type_after, void** cancel_value);

/* Cleanup handlers in C built with -fexceptions and without optimisation
 * (cancel_c_frames.c), where pthread_cleanup_push makes a frame whose
 * handler __pthread_cleanup_routine runs. Returns the letters noted. */
const char* c_frames_trace(void** exit_value);

/* A thread of asynchronous cancellation type, inside a cleanup handler,
 * that spins in its own code (how 0), calling strlen (1) or getpid (2),
 * sched_yield now and then with `yields`, until cancelled from outside.
 * Returns whether it ended with PTHREAD_CANCELED and its handler ran. */
int c_async_cancel_of_a_spinner(int how, int yields);
#ifdef __cplusplus
}
#endif
#endif
