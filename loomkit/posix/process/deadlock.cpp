/*
 * Writes the last words of a run whose threads can no longer make progress, and tells whether
 * something outside them could still end a wait. The reports share one routine that turns a
 * thread's recorded wait kind and object into a line of text, so those two fields must agree
 * before it is called. The whole-process report walks the blocked threads; the vfork and
 * signal-handler reports fill in the fields of the running thread and describe that one alone.
 * Each report ends its process with deadlock_status and does not return.
 */
#include "posix/process/deadlock.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>


#include "arch/raw_syscall.h"
#include "base/raw_io.h"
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

// Printed numbers start at 1, so index 0 is thread 1. The low half of a mutex's owner carries the
// same slot + 1, which keeps both ways of naming a thread in step.
unsigned number_of(const Thread* t) { return t->index + 1; }

const char* label(const Thread* t) {
  // Tested first because the initial thread may also be the exiting one, and then needs the
  // combined label.
  if (t == exiting_thread) return t == &initial_thread ? " (initial, running exit)" : " (running exit)";
  return t == &initial_thread ? " (initial)" : "";
}

// The opening text has no newline: every case of the switch must finish the line, and so must a
// new one. The kind also decides what wait_object is cast to (a Mutex, a Thread), so a mismatched
// pair would read the wrong type.
void describe(const Thread* t) {
  raw_say("  thread %u%s: ", number_of(t), label(t));
  switch (t->wait_kind) {
    case WaitKind::mutex: {
      auto m = static_cast<const Mutex*>(t->wait_object);
      ThreadId owner = m->owner;
      if (!names_thread(owner)) {
        raw_say("waits for mutex %p\n", t->wait_object);
        break;
      }
      const Thread* holder = find_thread(owner);
      const char* note = "";
      // Self-ownership is settled before the holder is looked at, and a null holder before its
      // state is read. An owner whose thread can't be found counts as ended.
      if (owner == id_of(t))
        note = " itself (a PTHREAD_MUTEX_NORMAL mutex, locked again by its owner)";
      else if (!holder || holder->state == ThreadState::ended)
        note = ", which has ended";
      // The number comes from the owner value, not from holder, which may be null here.
      raw_say("waits for mutex %p, held by thread %u%s\n", t->wait_object,
                   static_cast<unsigned>(static_cast<std::uint32_t>(owner)), note);  // slot + 1
      break;
    }
    case WaitKind::cond:
      raw_say("waits on condition variable %p, which nobody can signal\n",
                   t->wait_object);
      break;
    case WaitKind::join:
      raw_say("joins thread %u\n",
                   number_of(static_cast<const Thread*>(t->wait_object)));
      break;
    case WaitKind::read_lock:
    case WaitKind::write_lock:
      raw_say("waits to %s read-write lock %p\n",
                   t->wait_kind == WaitKind::read_lock ? "read" : "write", t->wait_object);
      break;
    case WaitKind::barrier:
      raw_say("waits at barrier %p\n", t->wait_object);
      break;
    case WaitKind::semaphore:
      raw_say("waits on semaphore %p\n", t->wait_object);
      break;
    case WaitKind::futex:
      raw_say("waits on futex %p\n", t->wait_object);
      break;
    case WaitKind::read:
    case WaitKind::write:
    case WaitKind::connect:
      // Only in a fork's child: its parent's I/O waits are not its own.
      raw_say("waits to %s descriptor %d, in the parent process\n",
                   t->wait_kind == WaitKind::read ? "read from" : t->wait_kind == WaitKind::write ? "write to" : "connect",
                   t->wait_fd);
      break;
    case WaitKind::poll:
    case WaitKind::child:
    case WaitKind::file_io:
    case WaitKind::aio:
      raw_say("waits for I/O, in the parent process\n");
      break;
    case WaitKind::stream:
      if (const Thread* holder = stream_holder(t->wait_object))
        raw_say("waits for stream %p (flockfile), held by thread %u\n", t->wait_object,
                     number_of(holder));
      else
        raw_say("waits for stream %p (flockfile), held by a thread that has ended\n",
                     t->wait_object);
      break;
    case WaitKind::other:
      raw_say("waits for another thread to finish an initialisation (%p)\n",
                   t->wait_object);
      break;
    case WaitKind::signal:
      raw_say("waits for a signal (sigwait)\n");
      break;
    case WaitKind::handler:
      raw_say("waits for a signal handler to run (pause, sigsuspend)\n");
      break;
    // Takes the kinds without a case, such as notification, so that the line is still completed.
    default:
      raw_say("blocked\n");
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
  // A disarmed timer reads as zero in both fields, so both are tested: 0 s and 500000 us left is
  // still armed. A failed getitimer counts as no alarm.
  return getitimer(ITIMER_REAL, &real) == 0 && (real.it_value.tv_sec || real.it_value.tv_usec);
}

// pause or sigsuspend: a signal from outside may end it, or the process
// (with no handler), or stop it for a tracer; the host waits too.
bool waits_for_a_signal() {
  bool any = false;
  for_each_thread([&](Thread* t) {
    any = any || (t->state == ThreadState::blocked && t->wait_kind == WaitKind::handler);
  });
  return any;
}

}  // namespace

// Ends through _exit, so no atexit handler or static destructor runs; one that waited for a
// blocked thread would hang again.
void report_deadlock() {
  raw_say("loomkit: deadlock: no thread can ever run again\n");
  describe_blocked();
  end_schedule();
  _exit(deadlock_status);
}

// One source is enough. A handled signal counts only if it is outside the blocked_by_all mask:
// handled bits 0110 with blocked bits 0010 leave 0100, so a wake may come.
bool wake_may_come() {
  return alarm_armed() || posix_timer_armed() || (handled_signals() & ~blocked_by_all()) ||
         awaited_signals || waits_for_a_signal();
}

// Unlike the other two reports, this one leaves the schedule alone: it belongs to the parent,
// which resumes once the child is gone.
void report_wait_in_vfork_child(WaitKind kind, const void* object) {
  raw_say("loomkit: a child of vfork waits for what only another thread could give; it runs on its "
      "parent's memory and may only exec or _exit\n");
  current->wait_kind = kind;  // the parent's memory, but the child ends here
  current->wait_object = object;
  describe(current);
  raw_syscall(SYS_exit, deadlock_status);
  __builtin_unreachable();
}

void report_wait_in_handler(WaitKind kind, const void* object) {
  Thread* self = current;
  raw_say("loomkit: deadlock: thread %u waits inside a signal handler for what only another thread "
      "could give, and the handler cannot let other threads run (it interrupted code that may "
      "hold a C library lock, or runs over loomkit's fault stack)\n",
      number_of(self));
  // The thread is still running, not parked, so its wait is recorded by hand for describe to read.
  self->wait_kind = kind;
  self->wait_object = object;
  describe(self);
  end_schedule();
  _exit(deadlock_status);
}

}  // namespace loomkit
