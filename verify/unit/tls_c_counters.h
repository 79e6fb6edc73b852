#ifndef TLS_C_COUNTERS_H
#define TLS_C_COUNTERS_H
#ifdef __cplusplus
extern "C" {
#endif
/* Adds to both of the calling thread's counters. */
void c_tls_add(int by);
/* The calling thread's counters: the __thread one starts at 10, the
 * _Thread_local one at 0. */
int c_tls_gnu(void);
long c_tls_c11(void);
#ifdef __cplusplus
}
#endif
#endif
