// Start-up and the end of the process.
//
// The runtime starts from a constructor when the library is loaded, and
// again lazily from any call that needs it (ensure_started), so that every
// service works before pthread_init and even from other libraries'
// constructors. From the moment the process begins to end (exit() from any
// thread, or main returning) no switch happens any more.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "alt_stack.h"
#include "export.h"
#include "io_engine.h"
#include "lifecycle.h"
#include "preempt.h"
#include "raw_io.h"
#include "registry.h"
#include "scheduler.h"
#include "settings.h"
#include "signal_actions.h"
#include "signals.h"
#include "stats.h"
#include "tls_block.h"

namespace loomkit {

void fatal(const char* what) {
  raw_print("loomkit: fatal: ");
  raw_print(what);
  raw_print("\n");
  std::abort();
}

void start_runtime() {
  load_settings();
  start_tls_blocks(&initial_thread);
  start_signal_actions();
  start_fault_stack();
  start_stack_pool();
  start_preemption();
  start_signal_masks();
  // An explicit LOOMKIT_IO=uring fails here, clearly, if the ring cannot be had.
  if (settings().io == IoChoice::uring) io_backend();
  if (settings().stats) std::atexit(print_stats);
}

namespace {

__attribute__((constructor)) void start_at_load() { ensure_started(); }

void begin_exit() {
  exiting = true;
  stop_ticking();
}

using main_fn = int (*)(int, char**, char**);
main_fn program_main;

// main's return value goes to exit() inside libc, past our exit(): this
// wrapper marks the start of the end first.
int main_then_exit(int argc, char** argv, char** envp) {
  int status = program_main(argc, argv, envp);
  begin_exit();
  return status;
}

}  // namespace
}  // namespace loomkit

using namespace loomkit;

extern "C" {

LOOMKIT_EXPORT int pthread_init(void) {
  ensure_started();
  return 0;
}

LOOMKIT_EXPORT void exit(int status) noexcept {
  using exit_fn = void (*)(int);
  static exit_fn real_exit = reinterpret_cast<exit_fn>(dlsym(RTLD_NEXT, "exit"));
  begin_exit();
  if (!real_exit) fatal("cannot find the C library's exit");
  real_exit(status);
  __builtin_unreachable();
}

using start_main_fn = int (*)(main_fn, int, char**, void (*)(), void (*)(), void (*)(), void*);

LOOMKIT_EXPORT int __libc_start_main(main_fn main, int argc, char** argv, void (*init)(),
                                     void (*fini)(), void (*rtld_fini)(), void* stack_end) {
  auto real = reinterpret_cast<start_main_fn>(dlsym(RTLD_NEXT, "__libc_start_main"));
  if (!real) fatal("cannot find the C library's __libc_start_main");
  program_main = main;
  return real(main_then_exit, argc, argv, init, fini, rtld_fini, stack_end);
}

}  // extern "C"
