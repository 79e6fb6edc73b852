// Process-shared mutexes.
//
// The lock word has the kernel's robust-futex format: the holding process's
// kernel thread id (every loomkit thread of a process runs on that one
// kernel thread), FUTEX_WAITERS while another thread may be waiting, and
// FUTEX_OWNER_DIED. Which thread of that process holds it is in `holder`,
// a ThreadId: a relock or an unlock is the holder's when the word names this
// process and `holder` this thread. Only the holder writes `holder` and
// `depth`, and it clears `holder` before it frees the word, so no stale
// value can make another thread of this process look like the holder.
//
// A lock takes a free word with a compare-and-swap; a locker that finds it
// held sets FUTEX_WAITERS and waits on the word (pshared_wait.h). An unlock
// frees the word and, if FUTEX_WAITERS was set, wakes one waiter, which
// takes the word with FUTEX_WAITERS set again (others may still wait).
//
// Robust mutexes: the death of a holding process has to be learnt from the
// kernel, which alone sees it whatever the cause (a signal, _exit, exec) and
// acts at the moment of death, so a later process that reuses the pid is
// never taken for the holder. Each process registers a robust list with
// set_robust_list, linking every robust shared mutex its threads hold; when
// the process ends, the kernel marks each of those whose word still names it
// FUTEX_OWNER_DIED (clearing the id) and wakes a waiter. (Watching the
// holder's pid instead would need polling, and be fooled by pid reuse.) A
// loomkit thread that ends holding one is treated the same way by loomkit.
// The next locker gets EOWNERDEAD, the mutex is inconsistent until
// pthread_mutex_consistent, and an unlock without it makes the mutex
// unrecoverable (ENOTRECOVERABLE for every lock). The kernel follows at most
// 2048 links: a process holding more robust mutexes at once has the rest
// treated as non-robust at its death.
//
// Priority protocols are not offered for shared mutexes (init refuses them
// with ENOTSUP): a holder's priority means nothing to another process.

#include "posix/sync/pshared_mutex.h"

#include <pthread.h>
#include <sys/syscall.h>

#include <cerrno>

#include "arch/raw_syscall.h"
#include "base/time_util.h"
#include "core/scheduler.h"
#include "posix/sync/mutex_owner.h"
#include "services/pshared_wait.h"

namespace loomkit {

namespace {

SharedMutex* as_shared(Mutex* m) { return reinterpret_cast<SharedMutex*>(m); }
const SharedMutex* as_shared(const Mutex* m) { return reinterpret_cast<const SharedMutex*>(m); }

constexpr std::uint32_t tid_mask = FUTEX_TID_MASK;

// This process's robust list; the kernel reads it when the process ends.
robust_list_head robust_head{{&robust_head.list},
                             static_cast<long>(offsetof(SharedMutex, word)) -
                                 static_cast<long>(offsetof(SharedMutex, link)),
                             nullptr};
std::uint32_t registered_for = 0;  // the process whose kernel thread has it

void register_robust_list() {
  std::uint32_t tid = process_tid();
  if (LOOMKIT_LIKELY(registered_for == tid)) return;
  raw_syscall(SYS_set_robust_list, reinterpret_cast<long>(&robust_head), sizeof robust_head);
  registered_for = tid;
}

SharedMutex* of_link(robust_list* link) {
  return reinterpret_cast<SharedMutex*>(reinterpret_cast<char*>(link) - offsetof(SharedMutex, link));
}

void link_held(SharedMutex* m) {
  m->link.next = robust_head.list.next;
  robust_head.list.next = &m->link;
}

void unlink_held(SharedMutex* m) {
  for (robust_list* p = &robust_head.list; p->next != &robust_head.list; p = p->next)
    if (p->next == &m->link) {
      p->next = m->link.next;
      m->link.next = nullptr;
      return;
    }
}

bool robust(const SharedMutex* m) { return load(m->protocol) & protocol_robust; }

bool held_by_me(const SharedMutex* m, const Thread* t) {
  return (load(m->word) & tid_mask) == process_tid() && load(m->holder) == id_of(t);
}

// The word is free (no holder named): this thread takes it.
bool try_take(SharedMutex* m, std::uint32_t seen, bool waited, int& result) {
  std::uint32_t mine = process_tid() | ((waited || (seen & FUTEX_WAITERS)) ? FUTEX_WAITERS : 0);
  if (!compare_swap(m->word, seen, mine)) return false;
  store(m->holder, id_of(current));
  m->depth = 0;
  result = 0;
  if (robust(m)) {
    link_held(m);
    robust_head.list_op_pending = nullptr;
    if (seen & FUTEX_OWNER_DIED) {
      __atomic_or_fetch(&m->protocol, protocol_inconsistent, __ATOMIC_SEQ_CST);
      result = EOWNERDEAD;
    }
  }
  return true;
}

void give_up_pending(const SharedMutex* m) {
  if (robust(m)) robust_head.list_op_pending = nullptr;
}

// Frees the word for the next locker; `died`: the holder ended.
void release(SharedMutex* m, bool died) {
  if (robust(m)) {
    robust_head.list_op_pending = &m->link;
    unlink_held(m);
  }
  bool unusable = !died && (load(m->protocol) & protocol_inconsistent);
  if (unusable) __atomic_or_fetch(&m->protocol, protocol_unrecoverable, __ATOMIC_SEQ_CST);
  store(m->holder, ThreadId{0});
  m->depth = 0;
  // As the kernel does for a process that ends: FUTEX_WAITERS stays, for
  // the next taker to see.
  std::uint32_t old = load(m->word);
  while (!compare_swap(m->word, old, died ? FUTEX_OWNER_DIED | (old & FUTEX_WAITERS) : 0u)) {
  }
  robust_head.list_op_pending = nullptr;
  if (unusable)
    shared_wake(m, &m->word, all_waiters, some_waiters);
  else if (old & FUTEX_WAITERS)
    shared_wake(m, &m->word, 1, some_waiters);
}

}  // namespace

void forget_robust_list_after_fork() {
  // The child holds none of its parent's mutexes: their words name the
  // parent. The kernel gave the child no robust list.
  robust_head.list.next = &robust_head.list;
  robust_head.list_op_pending = nullptr;
  registered_for = 0;
}

bool shared_mutex_held(const Mutex* m, const Thread* t) { return held_by_me(as_shared(m), t); }

int init_shared_mutex(Mutex* mm, const MutexAttr& a) {
  if (a.protocol != PTHREAD_PRIO_NONE) return ENOTSUP;
  SharedMutex* m = as_shared(mm);
  *m = SharedMutex{};
  m->marker = owner_none;
  m->kind = kind_from(a);
  m->protocol = protocol_shared | (a.robust ? protocol_robust : 0);
  return 0;
}

int lock_shared_mutex(Mutex* mm, std::int64_t deadline, bool try_only) {
  SharedMutex* m = as_shared(mm);
  Thread* self = current;
  if (load(m->protocol) & protocol_unrecoverable) return ENOTRECOVERABLE;
  if (held_by_me(m, self)) {
    if (try_only && m->kind != kind_recursive) return EBUSY;
    if (int r = relock_by_owner(mm); r >= 0) return r;
    // The normal kind waits for itself, as a private one does; nobody can
    // end that wait but its deadline, and the deadlock report names it.
    while (park(nullptr, WaitKind::mutex, m, deadline) != Wake::deadline) {
    }
    return ETIMEDOUT;
  }
  bool is_robust = robust(m);
  if (is_robust) {
    register_robust_list();
    robust_head.list_op_pending = &m->link;
  }
  bool waited = false;
  for (;;) {
    std::uint32_t w = load(m->word);
    if ((w & tid_mask) == 0) {
      int result;
      if (try_take(m, w, waited, result)) return result;
      continue;
    }
    if (try_only) {
      give_up_pending(m);
      return EBUSY;
    }
    if (!(w & FUTEX_WAITERS)) {
      if (!compare_swap(m->word, w, w | FUTEX_WAITERS)) continue;
      w |= FUTEX_WAITERS;
    }
    waited = true;
    // A signal's handler does not end the wait: it goes on.
    if (shared_wait(m, &m->word, w, deadline, WaitKind::mutex) == Wake::deadline) {
      give_up_pending(m);
      return ETIMEDOUT;
    }
    if (load(m->protocol) & protocol_unrecoverable) {
      give_up_pending(m);
      return ENOTRECOVERABLE;
    }
  }
}

int unlock_shared_mutex(Mutex* mm) {
  SharedMutex* m = as_shared(mm);
  if (!held_by_me(m, current)) {
    // The normal kind does not check (a free one stays free).
    if (checks_owner(m->kind) || robust(m)) return EPERM;
    if ((load(m->word) & tid_mask) == 0) return 0;
  } else if (m->depth) {
    --m->depth;
    return 0;
  }
  release(m, false);
  return 0;
}

int clocklock_shared_mutex(Mutex* m, clockid_t clock, const timespec* at) {
  // A mutex that can be taken at once is taken whatever the deadline says.
  int r = lock_shared_mutex(m, no_deadline, true);
  if (r != EBUSY) return r;
  if (!valid_timespec(at)) return EINVAL;
  return lock_shared_mutex(m, deadline_from_absolute(clock, *at), false);
}

int make_shared_mutex_consistent(Mutex* mm) {
  SharedMutex* m = as_shared(mm);
  std::uint32_t p = load(m->protocol);
  if (!(p & protocol_robust) || !(p & protocol_inconsistent) || !held_by_me(m, current)) return EINVAL;
  __atomic_and_fetch(&m->protocol, ~protocol_inconsistent, __ATOMIC_SEQ_CST);
  return 0;
}

void abandon_shared_mutexes(Thread* t) {
  if (robust_head.list.next == &robust_head.list) return;
  ThreadId id = id_of(t);
  for (robust_list* p = robust_head.list.next; p != &robust_head.list;) {
    SharedMutex* m = of_link(p);
    p = p->next;
    if (load(m->holder) == id) release(m, true);
  }
}

}  // namespace loomkit
