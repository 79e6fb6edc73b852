/* Thread-local counters in C: the GNU __thread keyword and C11's
 * _Thread_local, one initialised, one not. */
#include "tls_c_counters.h"

static __thread int gnu_counter = 10;
static _Thread_local long c11_counter;

void c_tls_add(int by) {
  gnu_counter += by;
  c11_counter += by;
}

int c_tls_gnu(void) { return gnu_counter; }
long c_tls_c11(void) { return c11_counter; }
