#ifndef CANCEL_C_CLEANUP_H
#define CANCEL_C_CLEANUP_H
#ifdef __cplusplus
extern "C" {
#endif
/* Runs three threads that use cleanup handlers and returns the letters the
 * handlers noted, in order; the out parameters get the joins' results. */
const char* c_cleanup_trace(void** exit_value, void** cancel_value, void** pop_value);
#ifdef __cplusplus
}
#endif
#endif
