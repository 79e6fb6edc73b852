#include "posix/process/deadlock.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "arch/raw_syscall.h"
#include "core/registry.h"
#include "core/scheduler.h"
#include "posix/libc/stdio_locks.h"
#include "posix/sync/mutex_layout.h"
#include "posix/time/timers.h"
#include "services/signals/actions.h"
#include "services/signals/delivery.h"
#include "services/signals/masks.h"

namespace loomkit {

namespace {

unsigned number_of(const Thread* t) { return t->index + 1; }

const char* label(const Thread* t) {
  if (t == exiting_thread) return t == &initial_thread ? " (initial, running exit)" : " (running exit)";
  return t == &initial_thread ? " (initial)" : "";
}

void describe(const Thread* t) {
  std::fprintf(stderr, "  thread %u%s: ", number_of(t), label(t));
  switch (t->wait_kind) {
    case WaitKind::mutex: {
      auto m = static_cast<const Mutex*>(t->wait_object);
      ThreadId owner = m->owner;
      if (!names_thread(owner)) {
        std::fprintf(stderr, "waits for mutex %p\n", t->wait_object);
        break;
      }
      const Thread* holder = find_thread(owner);
      const char* note = "";
      if (owner == id_of(t))
        note = " itself (a PTHREAD_MUTEX_NORMAL mutex, locked again by its owner)";
      else if (!holder || holder->state == ThreadState::ended)
        note = ", which has ended";
      std::fprintf(stderr, "waits for mutex %p, held by thread %u%s\n", t->wait_object,
                   static_cast<unsigned>(static_cast<std::uint32_t>(owner)), note);  // slot + 1
      break;
    }
    case WaitKind::cond:
      std::fprintf(stderr, "waits on condition variable %p, which nobody can signal\n",
                   t->wait_object);
      break;
    case WaitKind::join:
      std::fprintf(stderr, "joins thread %u\n",
                   number_of(static_cast<const Thread*>(t->wait_object)));
      break;
    case WaitKind::read_lock:
    case WaitKind::write_lock:
      std::fprintf(stderr, "waits to %s read-write lock %p\n",
                   t->wait_kind == WaitKind::read_lock ? "read" : "write", t->wait_object);
      break;
    case WaitKind::barrier:
      std::fprintf(stderr, "waits at barrier %p\n", t->wait_object);
      break;
    case WaitKind::semaphore:
      std::fprintf(stderr, "waits on semaphore %p\n", t->wait_object);
      break;
    case WaitKind::futex:
      std::fprintf(stderr, "waits on futex %p\n", t->wait_object);
      break;
    case WaitKind::read:
    case WaitKind::write:
    case WaitKind::connect:
      // Only in a fork's child: its parent's I/O waits are not its own.
      std::fprintf(stderr, "waits to %s descriptor %d, in the parent process\n",
                   t->wait_kind == WaitKind::read ? "read from" : t->wait_kind == WaitKind::write ? "write to" : "connect",
                   t->wait_fd);
      break;
    case WaitKind::poll:
    case WaitKind::child:
    case WaitKind::file_io:
    case WaitKind::aio:
      std::fprintf(stderr, "waits for I/O, in the parent process\n");
      break;
    case WaitKind::stream:
      if (const Thread* holder = stream_holder(t->wait_object))
        std::fprintf(stderr, "waits for stream %p (flockfile), held by thread %u\n", t->wait_object,
                     number_of(holder));
      else
        std::fprintf(stderr, "waits for stream %p (flockfile), held by a thread that has ended\n",
                     t->wait_object);
      break;
    case WaitKind::other:
      std::fprintf(stderr, "waits for another thread to finish an initialisation (%p)\n",
                   t->wait_object);
      break;
    case WaitKind::signal:
      std::fprintf(stderr, "waits for a signal (sigwait)\n");
      break;
    case WaitKind::handler:
      std::fprintf(stderr, "waits for a signal handler to run (pause, sigsuspend)\n");
      break;
    default:
      std::fprintf(stderr, "blocked\n");
      break;
  }
}

// The runtime's own notifier is left out: it waits for what only a timer
// could bring, which the report accounts for.
void describe_blocked() {
  for_each_thread([](Thread* t) {
    if (t->state == ThreadState::blocked && t->wait_kind != WaitKind::notification) describe(t);
  });
}

bool alarm_armed() {
  itimerval real{};
  return getitimer(ITIMER_REAL, &real) == 0 && (real.it_value.tv_sec || real.it_value.tv_usec);
}

bool reported_stall = false;

}  // namespace

void report_deadlock() {
  std::fflush(stdout);
  std::fprintf(stderr, "loomkit: deadlock: no thread can ever run again\n");
  describe_blocked();
  _exit(deadlock_status);
}

bool wake_may_come() {
  return alarm_armed() || posix_timer_armed() || (handled_signals() & ~blocked_by_all()) ||
         awaited_signals;
}

namespace {

// Whether the process has a child: its end (or stop) sends SIGCHLD.
bool has_children() {
  siginfo_t info{};
  return raw_syscall(SYS_waitid, P_ALL, 0, reinterpret_cast<long>(&info),
                     WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT | __WALL, 0) == 0;
}

}  // namespace

void report_stall() {
  if (reported_stall) return;
  reported_stall = true;
  if (alarm_armed() || posix_timer_armed()) return;  // the timer will end it
  // A child will end, or stop: a debugger or a shell waits so for SIGCHLD.
  if (has_children()) return;
  std::fflush(stdout);
  std::fprintf(stderr,
               "loomkit: deadlock unless a signal comes: no thread can run until a signal "
               "handler or sigwait ends a wait; waiting for one\n");
  describe_blocked();
}

void stall_ended() { reported_stall = false; }

void report_suspend_in_handler() {
  static bool reported = false;
  if (reported || alarm_armed() || posix_timer_armed()) return;
  unsigned others = 0;
  for_each_thread([&](Thread* t) { others += t != current && t->state != ThreadState::ended; });
  if (!others) return;
  reported = true;
  std::fflush(stdout);
  std::fprintf(stderr,
               "loomkit: thread %u waits for a signal inside a signal handler (sigsuspend) that "
               "cannot let other threads run (it interrupted code that may hold a C library lock, "
               "or runs over loomkit's fault stack), so no other thread can send it: waiting for "
               "one from outside the process\n",
               number_of(current));
}

void report_wait_in_handler(WaitKind kind, const void* object) {
  Thread* self = current;
  std::fflush(stdout);
  std::fprintf(stderr,
               "loomkit: deadlock: thread %u waits inside a signal handler for what only "
               "another thread could give, and the handler cannot let other threads run (it "
               "interrupted code that may hold a C library lock, or runs over loomkit's fault "
               "stack)\n",
               number_of(self));
  self->wait_kind = kind;
  self->wait_object = object;
  describe(self);
  _exit(deadlock_status);
}

}  // namespace loomkit
