// What a thread leaves in its thread-local storage block when it ends, with a
// block per thread (tls_block.h), before its keys' destructors run: the C
// library's order.
//
//  - thread_local destructors, registered with __cxa_thread_atexit_impl in a
//    list the C library keeps in the thread's own TLS, run by the C
//    library's __call_tls_dtors (most recently registered first), which also
//    lets a library whose destructors ran be unloaded again;
//    std::notify_all_at_thread_exit and promise::set_value_at_thread_exit
//    are built on them.
//  - dlerror's record of the thread's last dynamic-linking error, which the
//    C library frees only when one of its own threads ends: asking dlerror
//    for it marks it read, asking again frees it.
// With one block for all threads, thread_local variables are shared and
// their destructors run once, at exit, as the C library runs them.

#include "core/thread_atexit.h"

#include <dlfcn.h>

#include <cstdlib>

namespace loomkit {

namespace {

void (*call_tls_dtors)() = nullptr;
void** dlerror_record = nullptr;  // in the initial thread's block
char* initial_tp = nullptr;

}  // namespace

bool find_thread_exit_support(char* tp, const char*& missing) {
  call_tls_dtors = reinterpret_cast<void (*)()>(dlvsym(RTLD_DEFAULT, "__call_tls_dtors", "GLIBC_PRIVATE"));
  if (!call_tls_dtors) missing = "__call_tls_dtors";
  // dlerror's record is a variable of the C library's static TLS: at the
  // same offset from every block's thread pointer. Without it, a record is
  // lost now and then (a few bytes), nothing worse.
  dlerror_record = static_cast<void**>(dlvsym(RTLD_DEFAULT, "__libc_dlerror_result", "GLIBC_PRIVATE"));
  initial_tp = tp;
  return call_tls_dtors != nullptr;
}

void run_thread_exit_handlers(char* tp) {
  call_tls_dtors();
  if (!dlerror_record) return;
  void** record = reinterpret_cast<void**>(tp + (reinterpret_cast<char*>(dlerror_record) - initial_tp));
  if (*record) dlerror();  // marks an error read (or clears a failed allocation's)
  if (*record) dlerror();  // frees a read error
  if (*record) {
    // What is left holds no error, and nothing else of its own.
    std::free(*record);
    *record = nullptr;
  }
}

}  // namespace loomkit
