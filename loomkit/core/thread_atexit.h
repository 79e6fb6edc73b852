// What runs in a thread's own thread-local storage block when it ends,
// before its keys' destructors: thread_local destructors and the C
// library's per-thread leftovers (thread_atexit.cpp). For own blocks only.
#pragma once

namespace loomkit {

// Resolves the C library's entry points, `tp` being the initial thread's
// thread pointer; false when one is missing, with its name in `missing`.
bool find_thread_exit_support(char* tp, const char*& missing);

// Runs in the ending thread, on its own block (thread pointer `tp`).
void run_thread_exit_handlers(char* tp);

}  // namespace loomkit
