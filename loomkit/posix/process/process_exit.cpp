// The end of the process: exit, quick_exit and a return from main.
//
// exit runs the atexit handlers, the program's static destructors and the
// libraries' fini functions on the thread that called it, and those may
// block: a destructor that joins a pool's worker, a handler that takes a
// lock a worker holds. So scheduling goes on while they run, with one
// rule (scheduler.cpp, invariant 7): the exiting thread is never
// time-sliced and runs first whenever it is ready; the other threads (of
// its priority level and below) run only while it is blocked or yields. An
// exit whose handlers never block thus ends the process at once, with no
// other thread running after it began. Threads still alive when the
// handlers are done end with the process.
//
// exit from another thread while one is under way (its handler blocked)
// goes on as the C library lets it: that thread runs the handlers still to
// run and ends the process, and it is the exiting thread from then on. exit
// again from a handler, on the same thread, is the C library's to finish.
// _exit and _Exit end the process at once, as always; under a chosen
// schedule they write its summary line and complete its log first, the
// run's record, as every other end of the process does.


#include <sys/syscall.h>

#include <cstdlib>

#include "arch/raw_syscall.h"
#include "base/export.h"
#include "base/next_definition.h"
#include "core/schedule.h"
#include "core/scheduler.h"

namespace loomkit {

namespace {

void begin_exit() {
  ensure_started();
  end_schedule();  // exit's handlers run under fifo's rules
  exiting_thread = current;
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

// A vfork child's memory is its parent's: it writes no record of its own.
[[noreturn]] void exit_now(int status) {
  if (LOOMKIT_LIKELY(!vfork_child)) end_schedule(true);
  raw_syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

}  // namespace
}  // namespace loomkit

using namespace loomkit;

extern "C" {

LOOMKIT_EXPORT void exit(int status) noexcept {
  // A vfork child's handlers and streams are its parent's: it ends at once.
  if (LOOMKIT_UNLIKELY(vfork_child)) _exit(status);
  using exit_fn = void (*)(int);
  static exit_fn real_exit = next_definition<exit_fn>("exit");
  begin_exit();
  real_exit(status);
  __builtin_unreachable();
}

LOOMKIT_EXPORT void quick_exit(int status) noexcept {
  using exit_fn = void (*)(int);
  static exit_fn real_quick_exit = next_definition<exit_fn>("quick_exit");
  begin_exit();
  real_quick_exit(status);
  __builtin_unreachable();
}

LOOMKIT_EXPORT void _exit(int status) noexcept { exit_now(status); }

LOOMKIT_EXPORT void _Exit(int status) noexcept { exit_now(status); }

using start_main_fn = int (*)(main_fn, int, char**, void (*)(), void (*)(), void (*)(), void*);

LOOMKIT_EXPORT int __libc_start_main(main_fn main, int argc, char** argv, void (*init)(),
                                     void (*fini)(), void (*rtld_fini)(), void* stack_end) {
  auto real = next_definition<start_main_fn>("__libc_start_main");
  program_main = main;
  return real(main_then_exit, argc, argv, init, fini, rtld_fini, stack_end);
}

}  // extern "C"
