/*
 * Prints the last message of a process in which no thread can run, then ends it. The report walks
 * the thread list and writes one line to standard error for each blocked thread, choosing the
 * wording by the thread's wait kind. What a thread's wait object points to depends on that kind,
 * so the kind must be tested before the object is cast.
 */
#include "deadlock.h"

#include <unistd.h>

#include <cstdio>

#include "mutex.h"
#include "mutex_protocols.h"
#include "registry.h"
#include "scheduler.h"
#include "stdio_locks.h"

namespace loomkit {

namespace {

// Indexes count from zero and reports from one: index 0 prints as thread 1.
unsigned number_of(const Thread* t) { return t->index + 1; }

void describe(const Thread* t) {
  // Leaves the line open; each case below has to finish it with a newline.
  std::fprintf(stderr, "  thread %u%s: ", number_of(t), t == &initial_thread ? " (initial)" : "");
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
      // Only the normal kind gets here: relock() answers EDEADLK for an error-checking mutex and
      // counts or refuses a recursive one, without parking.
      if (owner == id_of(t))
        note = " itself (a PTHREAD_MUTEX_NORMAL mutex, locked again by its owner)";
      else if (!holder || holder->state == ThreadState::ended)
        note = ", which has ended";
      // The number comes from the low 32 bits of the owner's id, not from `holder`, which may be
      // null here.
      std::fprintf(stderr, "waits for mutex %p, held by thread %u%s\n", t->wait_object,
                   static_cast<unsigned>(static_cast<std::uint32_t>(owner)) + 1, note);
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
      // No holder found is reported as a holder that has ended.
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
    default:
      std::fprintf(stderr, "blocked\n");
      break;
  }
}

}  // namespace

void report_deadlock() {
  // _exit() does not flush stdio buffers, so output the program has already printed would be lost
  // without this.
  std::fflush(stdout);
  std::fprintf(stderr, "loomkit: deadlock: no thread can ever run again\n");
  for_each_thread([](Thread* t) {
    if (t->state == ThreadState::blocked) describe(t);
  });
  if (exiting) std::fprintf(stderr, "  (a thread blocked while the process was exiting)\n");
  // Skips atexit handlers and static destructors, which could block again with no thread left to
  // wake them.
  _exit(deadlock_status);
}

}  // namespace loomkit
