// pthread_sigqueue: a signal with a value, for one loomkit thread. As with
// pthread_kill, a signal for another thread waits until that thread runs;
// it is then queued to the process (whose one kernel thread is running the
// target, with the target's mask) with its value, so the handler sees
// SI_QUEUE and the value. A real-time signal queues every instance; a
// standard one only the first while it is pending, as the kernel does.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "export.h"
#include "registry.h"
#include "scheduler.h"
#include "signals.h"

namespace loomkit {

namespace {

struct Queued {
  pthread_t target;
  int signo;
  sigval value;
  Queued* next;
};

Queued* first = nullptr;  // in the order they were sent

constexpr int max_signal = 64;

std::uint64_t bit(int signo) { return std::uint64_t{1} << (signo - 1); }

int queue_to_process(int signo, sigval value) {
  return sigqueue(getpid(), signo, value) == 0 ? 0 : errno;
}

// Signals queued for threads that have ended since die with them.
void drop_stale() {
  for (Queued** p = &first; *p;) {
    Thread* t = find_thread((*p)->target);
    if (!t || t->state == ThreadState::ended) {
      Queued* gone = *p;
      *p = gone->next;
      std::free(gone);
    } else {
      p = &(*p)->next;
    }
  }
}

}  // namespace

bool deliver_queued(Thread* t, int signo) {
  if (!first) return false;
  pthread_t target = handle_of(t);
  bool any = false;
  for (Queued** p = &first; *p;) {
    Queued* q = *p;
    if (q->target == target && q->signo == signo) {
      *p = q->next;
      queue_to_process(signo, q->value);
      std::free(q);
      any = true;
    } else {
      p = &q->next;
    }
  }
  return any;
}

}  // namespace loomkit

using namespace loomkit;

extern "C" LOOMKIT_EXPORT int pthread_sigqueue(pthread_t handle, int signo, const union sigval value) noexcept {
  Thread* t = find_thread(handle);
  if (!t || t->state == ThreadState::ended) return ESRCH;
  if (signo < 0 || signo > max_signal) return EINVAL;
  if (signo == 0) return 0;
  if (t == current) return queue_to_process(signo, value);
  drop_stale();
  Queued** end = &first;
  for (; *end; end = &(*end)->next)
    if ((*end)->target == handle && (*end)->signo == signo && signo < SIGRTMIN) return 0;
  auto q = static_cast<Queued*>(std::malloc(sizeof(Queued)));
  if (!q) return EAGAIN;
  *q = Queued{handle, signo, value, nullptr};
  *end = q;
  t->pending_signals |= bit(signo);
  signals_in_play = true;
  return 0;
}
