// fork and _Fork: the child goes on with the calling thread alone (vfork:
// vfork.cpp).
//
// The C library's fork runs the handlers registered with pthread_atfork
// around the copy: the prepare handlers in reverse order of registration,
// then the child's (or the parent's) in order. loomkit's child work must be
// the first child handler: until it has run, the child still holds the
// parent's threads as ready, and a handler that yields, sleeps or waits
// would run one of them. A library may register before loomkit starts (its
// constructor runs first, preloaded or linked), so loomkit defines
// __register_atfork: since glibc 2.28 a binary's pthread_atfork is a stub
// linked into it that calls __register_atfork with the handle of its own
// object. The first call, whoever makes it, puts loomkit's child work ahead
// of the caller's handlers; the runtime's start puts it there if nobody has
// called yet. pthread_atfork stays the C library's: loomkit's would take the
// stub's place in anything linked with loomkit, and would not know the
// caller's handle, by which the C library drops the handlers of an object
// that is unloaded. A binary built before 2.28 calls the C library's
// pthread_atfork straight, so one that registers before loomkit starts
// still runs first.
//
// The program's child handlers then find one thread and a working
// scheduler, and may create threads, lock, wait and sleep. The program's
// prepare handlers run before the copy with every thread still running (one
// that blocks parks as anywhere else).
//
// Handlers stay in the C library's one list: a list of loomkit's own would
// run them twice, or would need loomkit to copy the process itself and so
// lose the C library's own work in fork, and it would have to drop the
// handlers of a library that is unloaded, which the C library does.
//
// The instant of the copy is safe for loomkit's state: fork is called by a
// running thread, every other thread is parked at a switch point, and a tick
// that lands in loomkit or libc code only marks a switch pending (the
// safe-point rule), so no queue is half-updated.
//
// _Fork copies without running handlers; the child work is done all the
// same.

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>

#include "base/check.h"
#include "base/export.h"
#include "core/scheduler.h"
#include "core/thread_ids.h"
#include "core/tick.h"
#include "posix/libc/stdio_locks.h"
#include "posix/process/lifecycle.h"
#include "posix/sync/pshared_mutex.h"
#include "posix/threads/thread_keys.h"
#include "posix/time/timers.h"
#include "services/io/engine.h"
#include "services/pshared_wait.h"
#include "services/raw_calls.h"
#include "services/signals/delivery.h"

namespace loomkit {

extern "C" void* __dso_handle __attribute__((visibility("hidden")));

namespace {

using AtforkFn = void (*)();
using RegisterFn = int (*)(AtforkFn, AtforkFn, AtforkFn, void*);

RegisterFn c_register_atfork = nullptr;
bool child_work_registered = false;

void child_after_fork() {
  ++fork_generation;
  io_forget_after_fork();
  // Another process: its own kernel tid, none of the parent's robust
  // mutexes held, no robust list registered with the kernel yet.
  forget_process_after_fork();
  kernel_tid_moves_to(current);
  forget_robust_list_after_fork();
  // Thread-specific values of the dropped threads are lost, as on the host:
  // no destructor runs.
  keep_only_current_thread(forget_key_values);
  release_stream_locks_after_fork();
  // The kernel gave the child no pending signals; neither has its thread.
  forget_signals_in_child();
  restart_ticks_after_fork();
  restart_raw_calls_after_fork();
  forget_notifications_after_fork();
}

// Puts loomkit's child work in the C library's list once, ahead of every
// other handler. 0, or the C library's error (it could not grow its list).
int register_child_work() {
  if (child_work_registered) return 0;
  if (!c_register_atfork) {
    c_register_atfork = reinterpret_cast<RegisterFn>(dlsym(RTLD_NEXT, "__register_atfork"));
    if (!c_register_atfork) fatal("cannot find the C library's __register_atfork");
  }
  int error = c_register_atfork(nullptr, nullptr, child_after_fork, &__dso_handle);
  child_work_registered = error == 0;
  return error;
}

}  // namespace

unsigned fork_generation = 0;

void start_fork_handling() {
  if (register_child_work() != 0) fatal("cannot register loomkit's work after fork");
}

}  // namespace loomkit

using namespace loomkit;

extern "C" {

// Every other handler goes after loomkit's, and is refused if loomkit's
// could not be registered.
LOOMKIT_EXPORT int __register_atfork(AtforkFn prepare, AtforkFn parent, AtforkFn child,
                                     void* dso_handle) noexcept {
  if (int error = register_child_work()) return error;
  return c_register_atfork(prepare, parent, child, dso_handle);
}

LOOMKIT_EXPORT pid_t _Fork(void) noexcept {
  using fork_fn = pid_t (*)();
  static fork_fn real_fork = reinterpret_cast<fork_fn>(dlsym(RTLD_NEXT, "_Fork"));
  if (!real_fork) fatal("cannot find the C library's _Fork");
  ensure_started();
  pid_t pid = real_fork();
  if (pid == 0) {
    int saved = errno;
    child_after_fork();
    errno = saved;
  }
  return pid;
}

}  // extern "C"
