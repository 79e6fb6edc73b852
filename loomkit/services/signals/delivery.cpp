// Delivery of signals to loomkit threads.
//
// Who gets a signal:
//  - thread-directed ones (pthread_kill, raise, pthread_sigqueue, tgkill of
//    the process's own thread, faults, and the signals of timers and
//    descriptors that name a thread: named_threads.h) go to their thread;
//  - process-directed ones (kill or sigqueue of the process's own pid,
//    alarm and the other timers, terminal signals, signals from other
//    processes) go to a thread waiting for them in sigwait, else to the
//    running thread if it does not block them, else to another thread that
//    does not, else they wait pending (below).
// A thread that blocks a signal sent to it keeps it in its own pending set,
// which starts empty; a process-directed signal that every thread blocks is
// left to the kernel, pending for the process (sent there once more if it
// came through loomkit).
//
// What the kernel holds is what a signalfd reads and polls. So while a
// thread runs, the signals of its own pending set that every thread blocks
// are lent to the kernel thread (queued to it with their siginfo) and taken
// back when another thread arrives (lend_pending); a thread parked in an I/O
// wait that is sent a signal it blocks tries its call again
// (retry_io_wait), so that its read or poll of a signalfd sees it.
//
// A thread that takes a signal while it is blocked in a wait is woken
// (wake_for_signal); it runs the handler when it next runs, and its wait then
// returns EINTR or goes on, as that wait does on Linux.
//
// The kernel holds back what the running thread blocks. When another thread
// would take such a signal (it does not block it, or waits for it), each
// tick takes it out of the kernel (drain_held_signals) and it is routed here;
// when the process is idle, the idle wait unblocks every signal some thread
// would take (scheduler.cpp).
//
// A switch into a thread, once signals are in play, gives the kernel that
// thread's mask and alternate stack and runs the handlers that wait for it
// (arrive_with_signals).
//
// A handler that cannot run where the signal came in runs later through the
// kernel: loomkit queues the signal to its own kernel thread once more
// (rt_tgsigqueueinfo) and the wrapper, told to expect it, runs the handler.

#include "services/signals/delivery.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "arch/raw_syscall.h"
#include "base/stats.h"
#include "core/registry.h"
#include "core/schedule.h"
#include "core/scheduler.h"
#include "core/tick.h"
#include "services/signals/alt_stack.h"
#include "services/signals/masks.h"
#include "services/signals/named_threads.h"

namespace loomkit {

struct QueuedSignal {
  QueuedSignal* next;
  siginfo_t info;
};

PendingSignals process_pending{};
ThreadQueue signal_waiters{};
std::uint64_t awaited_signals = 0;
volatile std::uint64_t held_wanted = 0;

namespace {
// The signals of one thread's own pending set lent to the kernel while it
// runs: which numbers, and how many instances (real-time ones queue).
Thread* lent_to = nullptr;
std::uint64_t lent_bits = 0;
unsigned lent_count = 0;
}  // namespace

namespace {

// Real-time signals queue; standard ones are pending once at most.
bool realtime(int signo) { return signo >= 32; }

// Queued siginfo records, taken from chunks mapped as needed (never from
// malloc: a handler may be sending while the program is inside it). The cap
// stands for the kernel's RLIMIT_SIGPENDING.
constexpr std::size_t record_chunk = 64 * 1024;
constexpr std::size_t max_records = 65536;
QueuedSignal* free_records = nullptr;
std::size_t records_made = 0;

QueuedSignal* new_record() {
  if (!free_records) {
    if (records_made >= max_records) return nullptr;
    void* mem = mmap(nullptr, record_chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return nullptr;
    auto r = static_cast<QueuedSignal*>(mem);
    std::size_t n = record_chunk / sizeof(QueuedSignal);
    for (std::size_t i = 0; i < n; ++i) r[i].next = i + 1 < n ? &r[i + 1] : nullptr;
    free_records = r;
    records_made += n;
  }
  QueuedSignal* r = free_records;
  free_records = r->next;
  r->next = nullptr;
  return r;
}

void free_record(QueuedSignal* r) {
  r->next = free_records;
  free_records = r;
}

bool queue_signal(PendingSignals& p, const siginfo_t& info) {
  int s = info.si_signo;
  if (!realtime(s) && (p.bits & signal_bit(s))) return true;  // merged with the one pending
  QueuedSignal* r = new_record();
  if (!r) {
    if (realtime(s)) return false;
    p.bits |= signal_bit(s);  // pending without its siginfo
    return true;
  }
  r->info = info;
  if (p.tail)
    p.tail->next = r;
  else
    p.head = r;
  p.tail = r;
  p.bits |= signal_bit(s);
  return true;
}

// Unlinks the first record of signo (null if there is none).
QueuedSignal* unlink_first(PendingSignals& p, int signo) {
  QueuedSignal* prev = nullptr;
  for (QueuedSignal* r = p.head; r; prev = r, r = r->next) {
    if (r->info.si_signo != signo) continue;
    (prev ? prev->next : p.head) = r->next;
    if (p.tail == r) p.tail = prev;
    return r;
  }
  return nullptr;
}

bool has_record(const PendingSignals& p, int signo) {
  for (QueuedSignal* r = p.head; r; r = r->next)
    if (r->info.si_signo == signo) return true;
  return false;
}

// Puts a signal taken from p back where it was, first of its number.
void put_back(PendingSignals& p, const siginfo_t& info) {
  int s = info.si_signo;
  if (!realtime(s) && (p.bits & signal_bit(s))) return;
  p.bits |= signal_bit(s);
  QueuedSignal* r = new_record();
  if (!r) return;  // standard: pending without its siginfo (a real-time one was just freed)
  r->info = info;
  r->next = p.head;
  p.head = r;
  if (!p.tail) p.tail = r;
}

void take_signal(PendingSignals& p, int signo, siginfo_t* out) {
  if (QueuedSignal* r = unlink_first(p, signo)) {
    *out = r->info;
    free_record(r);
  } else {
    *out = sent_info(signo, SI_KERNEL, nullptr);
  }
  if (!realtime(signo) || !has_record(p, signo)) p.bits &= ~signal_bit(signo);
}

void drop_signal(PendingSignals& p, int signo) {
  while (QueuedSignal* r = unlink_first(p, signo)) free_record(r);
  p.bits &= ~signal_bit(signo);
}

void drop_all(PendingSignals& p) {
  while (QueuedSignal* r = p.head) {
    p.head = r->next;
    free_record(r);
  }
  p = {};
}

// Signals that arrived where loomkit could not act on them (its own code,
// a thread off the processor, the idle wait), for the next safe point.
// Written only by signal handlers (the wrapper, whose mask holds everything
// else back, and the tick), read only where no handler is half way through
// writing: a slot is claimed with one atomic add.
struct Arrival {
  siginfo_t info;
  Thread* target;  // thread-directed: the thread that was running
};
constexpr unsigned arrival_slots = 1024;  // 128 KiB, resident only as far as a burst reaches
constexpr unsigned arrival_slack = 8;  // for writers that nest
Arrival arrivals[arrival_slots];
unsigned arrivals_head = 0;
unsigned arrivals_tail = 0;
std::uint64_t arrivals_lost = 0;  // standard signals that found no slot

// Signals loomkit has asked the kernel to deliver (inject), by number; and
// the standard ones among them, which the kernel would merge if sent twice.
std::uint16_t injected[max_signal + 1];
std::uint64_t injected_standard = 0;
unsigned injected_total = 0;

// False when the kernel would not queue it (its own limit of pending
// signals, which other processes share): the caller keeps it pending.
bool inject(const siginfo_t& info) {
  int s = info.si_signo;
  ++injected[s];
  ++injected_total;
  if (!realtime(s)) injected_standard |= signal_bit(s);
  siginfo_t copy = info;
  if (raw_syscall(SYS_rt_tgsigqueueinfo, own_pid(), own_tid(), s, &copy) >= 0) return true;
  take_injected(s);
  return false;
}

Thread* waiter_for(int signo, const Thread* target) {
  for (Thread* t = signal_waiters.head; t; t = t->next)
    if ((t->wait_signals & signal_bit(signo)) && (!target || t == target)) return t;
  return nullptr;
}

void finish_wait(Thread* w, const siginfo_t& info) {
  *w->wait_info = info;
  signal_waiters.remove(w);
  unpark(w);
  recount_awaited();
}

bool alive(const Thread* t) { return t->state != ThreadState::ended && t->state != ThreadState::free; }

// The thread a process-directed signal goes to: the running one if it does
// not block it, else any other that does not; null when all block it.
Thread* choose_target(int signo) {
  Thread* self = current;
  std::uint64_t b = signal_bit(signo);
  if (alive(self) && !(self->signal_mask & b)) return self;
  if (!accepted_by_another(signo, self)) return nullptr;
  Thread* found = nullptr;
  for_each_thread([&](Thread* t) {
    if (!found && t != self && alive(t) && !(t->signal_mask & b)) found = t;
  });
  return found;
}

std::uint64_t deliverable_bits(const Thread* t) {
  return (t->pending.bits | process_pending.bits) & ~t->signal_mask & ~tick_bit();
}

// A process-directed signal every thread blocks, left pending in the kernel
// as one from outside would be (the kernel mask blocks it too); false when
// the kernel would not queue it (its limit), and loomkit keeps it.
bool pend_in_kernel(const siginfo_t& info) {
  siginfo_t copy = info;
  return raw_syscall(SYS_rt_sigqueueinfo, own_pid(), info.si_signo, &copy) >= 0;
}

// Takes back from the kernel what lend_pending lent, into the pending set of
// the thread it belongs to (dropped when that thread has ended). What a
// signalfd read meanwhile is gone; a standard signal also pending for the
// process may come back in its place (the kernel takes the thread's first).
void take_back_lent(bool drop) {
  Thread* owner = lent_to;
  sigset_t set = to_set(lent_bits);
  timespec zero{0, 0};
  siginfo_t info;
  for (unsigned n = lent_count; n > 0; --n) {
    if (raw_syscall(SYS_rt_sigtimedwait, &set, &info, &zero, sizeof(std::uint64_t)) <= 0) break;
    if (!drop) queue_signal(owner->pending, info);
  }
  lent_to = nullptr;
  lent_bits = 0;
  lent_count = 0;
}

// Lends t's pending signals that all block to the kernel thread, queued to it
// as thread-directed ones: t is the running thread, and a signalfd it reads
// or polls sees what the kernel holds. Those the kernel would not queue stay.
void lend_pending(Thread* t) {
  if (lent_to && lent_to != t) take_back_lent(false);
  // Only what every thread blocks, as a signalfd's signals are: the kernel
  // never hands such a signal to loomkit's wrapper, where it would pass for
  // the process's (and the idle wait keeps it blocked).
  std::uint64_t lend = t->pending.bits & t->signal_mask & blocked_by_all() & ~tick_bit();
  if (!lend) return;
  for (std::uint64_t b = lend; b; b &= b - 1) {
    int s = lowest_signal(b);
    while (t->pending.bits & signal_bit(s)) {
      siginfo_t info;
      take_signal(t->pending, s, &info);
      if (raw_syscall(SYS_rt_tgsigqueueinfo, own_pid(), own_tid(), s, &info) < 0) {
        put_back(t->pending, info);
        break;
      }
      lent_to = t;
      lent_bits |= signal_bit(s);
      ++lent_count;
    }
  }
}

}  // namespace

long own_pid() { return raw_syscall(SYS_getpid); }
long own_tid() { return raw_syscall(SYS_gettid); }

siginfo_t sent_info(int signo, int code, const sigval* value) {
  siginfo_t si{};
  si.si_signo = signo;
  si.si_code = code;
  si.si_pid = static_cast<pid_t>(own_pid());
  si.si_uid = static_cast<uid_t>(raw_syscall(SYS_getuid));
  if (value) si.si_value = *value;
  return si;
}

// loomkit: signal context, a gate: called there only at a safe point, whose rules hold below
Routed route(const siginfo_t& info, Thread* target, bool may_run_here, bool* queued) {
  if (queued) *queued = true;
  int s = info.si_signo;
  if (target && !alive(target)) return Routed::done;
  if (awaited_signals & signal_bit(s)) {
    if (Thread* w = waiter_for(s, target)) {
      finish_wait(w, info);
      return Routed::done;
    }
  }
  Action a = action_of(s);
  if (a.is_ignore()) return Routed::done;
  Thread* t = target ? target : choose_target(s);
  PendingSignals* held = !t ? &process_pending
                         : (t->signal_mask & signal_bit(s)) ? &t->pending
                                                            : nullptr;
  if (held == &process_pending && (kernel_mask & signal_bit(s)) && pend_in_kernel(info)) return Routed::done;
  if (held) {
    bool ok = queue_signal(*held, info);
    if (queued) *queued = ok;
    signals_in_play = true;
    if (held != &process_pending) {
      // Not inside a handler, whose mask is the thread's only until it
      // returns: the signal waits in its set, to run after it.
      if (t == current && t->state == ThreadState::running && !handlers_active) {
        lend_pending(t);  // a signalfd read next sees it
        recheck_held_signals();
      } else if (t->state == ThreadState::blocked) {
        retry_io_wait(t);
      }
    }
    return Routed::done;
  }
  if (a.is_default()) {
    if (!ignored_by_default(s)) take_default_action(info);
    return Routed::done;
  }
  if (t == current && t->state == ThreadState::running && may_run_here) return Routed::run_here;
  bool ok = queue_signal(t->pending, info);
  if (queued) *queued = ok;
  signals_in_play = true;
  if (t->state == ThreadState::blocked)
    wake_for_signal(t, (a.flags & SA_RESTART) != 0);
  else if (t == current)
    tick_due = true;  // delivered at the next safe point
  return Routed::done;
}

bool has_deliverable(const Thread* t) { return deliverable_bits(t) != 0; }

void deliver_pending(Thread* self, int at_most) {
  for (; at_most > 0; --at_most) {
    std::uint64_t ready = deliverable_bits(self) & ~injected_standard;
    if (!ready) return;
    int s = lowest_signal(ready);
    siginfo_t info;
    PendingSignals& from = (self->pending.bits & signal_bit(s)) ? self->pending : process_pending;
    take_signal(from, s, &info);
    Action a = action_of(s);
    if (a.is_handler()) {
      if (!inject(info)) {
        put_back(from, info);  // the next delivery point tries again
        ++stats.signals_retried;
        return;
      }
    } else if (a.is_default() && !ignored_by_default(s))
      take_default_action(info);
  }
}

void deliver_now(Thread* self) {
  if (arrivals_waiting()) process_arrivals();
  if (self->state == ThreadState::running && has_deliverable(self) && !self->handlers_held)
    deliver_pending(self);
}

// loomkit: signal context
void defer_arrival(const siginfo_t& info, Thread* target) {
  unsigned tail = __atomic_load_n(&arrivals_tail, __ATOMIC_RELAXED);
  if (tail - arrivals_head >= arrival_slots - arrival_slack) {
    // Full: a standard signal is kept by number (the kernel too keeps one
    // of each), a real-time one is lost, as the kernel loses one beyond its
    // queue's limit.
    if (!realtime(info.si_signo))
      __atomic_fetch_or(&arrivals_lost, signal_bit(info.si_signo), __ATOMIC_RELAXED);
    else
      __atomic_fetch_add(&stats.signals_lost, 1, __ATOMIC_RELAXED);
    return;
  }
  unsigned slot = __atomic_fetch_add(&arrivals_tail, 1u, __ATOMIC_RELAXED);
  arrivals[slot % arrival_slots] = {info, target};
}

// loomkit: signal context
bool arrivals_waiting() {
  return __atomic_load_n(&arrivals_tail, __ATOMIC_RELAXED) != arrivals_head ||
         __atomic_load_n(&arrivals_lost, __ATOMIC_RELAXED) != 0;
}

void process_arrivals() {
  while (arrivals_head != __atomic_load_n(&arrivals_tail, __ATOMIC_RELAXED)) {
    Arrival a = arrivals[arrivals_head % arrival_slots];
    ++arrivals_head;
    if (!a.target && threads_named) {  // taken from the kernel (drain_held_signals)
      bool named;
      a.target = named_thread(&a.info, &named);
      if (named && !a.target) continue;  // for a thread that has ended
    }
    route(a.info, a.target, false);
  }
  for (std::uint64_t lost = __atomic_exchange_n(&arrivals_lost, 0, __ATOMIC_RELAXED); lost;
       lost &= lost - 1)
    route(sent_info(lowest_signal(lost), SI_KERNEL, nullptr), nullptr, false);
}

// loomkit: signal context
bool take_injected(int signo) {
  if (!injected[signo]) return false;
  --injected_total;
  if (--injected[signo] == 0) injected_standard &= ~signal_bit(signo);
  return true;
}

bool injections_outstanding() { return injected_total != 0; }

void forget_injected(int signo) {
  injected_total -= injected[signo];
  injected[signo] = 0;
  injected_standard &= ~signal_bit(signo);
}

void take_default_action(const siginfo_t& info) {
  int s = info.si_signo;
  if (ignored_by_default(s)) return;
  if (!stopped_by_default(s)) end_schedule(true);  // it ends the process
  act_by_default(info);
  // Back here after a stop and SIGCONT.
  raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kernel_mask, nullptr, sizeof kernel_mask);
  kernel_restore(s);
}

bool take_pending(Thread* t, std::uint64_t set, siginfo_t* out) {
  set &= ~tick_bit();
  if (std::uint64_t own = t->pending.bits & set) {
    take_signal(t->pending, lowest_signal(own), out);
    return true;
  }
  if (std::uint64_t shared = process_pending.bits & set) {
    take_signal(process_pending, lowest_signal(shared), out);
    return true;
  }
  // What the kernel holds back (blocked while the running thread ran).
  sigset_t kernel_set = to_set(set);
  timespec zero{0, 0};
  return raw_syscall(SYS_rt_sigtimedwait, &kernel_set, out, &zero, sizeof(std::uint64_t)) > 0;
}

void drop_pending(int signo) {
  drop_signal(process_pending, signo);
  for_each_thread([&](Thread* t) {
    if (t->pending.bits & signal_bit(signo)) drop_signal(t->pending, signo);
  });
}

void thread_signals_end(Thread* t) {
  if (lent_to == t) take_back_lent(true);
  thread_mask_ends(t);
  if (t->pending.bits) drop_all(t->pending);
}

std::uint64_t pending_for(const Thread* t) {
  std::uint64_t kernel = 0;
  raw_syscall(SYS_rt_sigpending, &kernel, sizeof kernel);
  return (t->pending.bits | process_pending.bits | kernel) & t->signal_mask & ~tick_bit();
}

void forget_signals_in_child() {
  drop_all(process_pending);
  for_each_thread([](Thread* t) {
    if (t->pending.bits) drop_all(t->pending);
  });
  arrivals_head = __atomic_load_n(&arrivals_tail, __ATOMIC_RELAXED);
  arrivals_lost = 0;
  for (int s = 0; s <= max_signal; ++s) injected[s] = 0;
  injected_standard = 0;
  injected_total = 0;
  held_wanted = 0;
  lent_to = nullptr;  // the kernel gives a child nothing pending
  lent_bits = 0;
  lent_count = 0;
  recount_awaited();  // the waiters that were other threads are gone
  forget_timer_threads();
}

void set_action(int signo, const Action& a) {
  record_action(signo, a);
  forget_injected(signo);
  kernel_restore(signo);
  if (discarded(signo)) drop_pending(signo);
  recheck_held_signals();
}

void arrive_with_signals(Thread* t) {
  // What the last thread lent goes back before t's mask can unblock it.
  if (lent_to && lent_to != t) take_back_lent(false);
  std::uint64_t k = t->signal_mask & ~tick_bit();
  if (k != kernel_mask) set_kernel_mask(k);
  // Back inside its handlers: the kernel's alternate stack as it left it.
  if (t->handlers_saved)
    return_to_handlers(t);
  else
    sync_alt_stack(t);
  if (lent_to || (t->pending.bits & t->signal_mask)) lend_pending(t);
  recheck_held_signals();
  if (has_deliverable(t) && !t->handlers_held) deliver_pending(t);
}

void recount_awaited() {
  std::uint64_t bits = 0;
  for (Thread* t = signal_waiters.head; t; t = t->next) bits |= t->wait_signals;
  for (std::uint64_t fresh = bits & ~awaited_signals; fresh; fresh &= fresh - 1) {
    int s = lowest_signal(fresh);
    if (action_of(s).is_default()) wire_signal(s);
  }
  awaited_signals = bits;
  recheck_held_signals();
}

// loomkit: signal context
void recheck_held_signals() {
  Thread* self = current;
  std::uint64_t held = self->signal_mask & ~tick_bit();
  // What the running thread lent the kernel is its own, for no other.
  if (lent_to == self) held &= ~lent_bits;
  std::uint64_t want = held & awaited_signals;
  for (std::uint64_t b = held & ~want; b; b &= b - 1) {
    int s = lowest_signal(b);
    if (!discarded(s) && accepted_by_another(s, self)) want |= signal_bit(s);
  }
  held_wanted = want;
  if (want) need_ticks();
}

// loomkit: signal context
void drain_held_signals() {
  std::uint64_t want = held_wanted;
  if (!want) return;
  sigset_t set = to_set(want);
  timespec zero{0, 0};
  siginfo_t info;
  while (raw_syscall(SYS_rt_sigtimedwait, &set, &info, &zero, sizeof(std::uint64_t)) > 0)
    defer_arrival(info, nullptr);
}

}  // namespace loomkit
