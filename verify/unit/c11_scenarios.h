#ifndef C11_SCENARIOS_H
#define C11_SCENARIOS_H
#ifdef __cplusplus
extern "C" {
#endif
/* Scenarios written in C11 against <threads.h>, for c11_threads_test.cpp. */

/* Three threads take turns through a mutex and a condition variable, each
 * appending its letter twice; the results their joins return are stored in
 * results[3]. Returns the letters in the order they were appended. */
const char* c11_turns(int results[3]);

/* A thread sets a value under a key whose destructor sets it again each
 * time. Returns how often the destructor ran. */
int c11_destructor_rounds(void);

/* Four threads reach call_once while the first is still inside the routine
 * (it yields). Returns how often the routine ran; *saw_unfinished is set when
 * any call_once returned before the routine had finished. */
int c11_once_while_running(int* saw_unfinished);
#ifdef __cplusplus
}
#endif
#endif
