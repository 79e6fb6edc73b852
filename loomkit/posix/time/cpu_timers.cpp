// Timers on loomkit threads' CPU-time clocks.
//
// The kernel's timer on CLOCK_THREAD_CPUTIME_ID would count the CPU time of
// its one thread, that is of every loomkit thread together, and it knows
// nothing of the ids pthread_getcpuclockid gives out. These timers count the
// time loomkit charges to their thread (core/cpu_clock.cpp): each thread's
// earliest expiry is its CPU deadline there, which a kernel timer on the
// kernel thread's CPU time watches while that thread runs, and a switch
// checks for the thread that leaves. The tick's work then fires them here:
// a signal for the process (SIGEV_SIGNAL), as the kernel sends a timer's, a
// signal for the thread named (SIGEV_THREAD_ID; none once it has ended, as
// on the host), or a SIGEV_THREAD notification. A timer whose thread has ended never fires.
// CLOCK_PROCESS_CPUTIME_ID timers stay the kernel's: the kernel thread's
// time is the process's.

#include "posix/time/cpu_timers.h"

#include <cerrno>
#include <cstdint>

#include "base/signal_set.h"
#include "base/time_util.h"
#include "core/cpu_clock.h"
#include "core/scheduler.h"
#include "core/thread_ids.h"
#include "services/signals/delivery.h"

namespace loomkit {

namespace {

struct CpuTimer {
  bool used;
  clockid_t clock;           // the thread's own clock id, never CLOCK_THREAD_CPUTIME_ID
  int notify;                // SIGEV_SIGNAL, SIGEV_THREAD_ID, SIGEV_NONE or SIGEV_THREAD
  int signo;
  pid_t tid;                 // SIGEV_THREAD_ID: the thread its signal is for
  sigval value;
  std::uint32_t notification;  // SIGEV_THREAD: its slot (timers.cpp)
  std::int64_t expiry;         // in the thread's CPU ns; no_deadline: disarmed
  std::int64_t interval;
  int overrun;
  std::uint16_t generation;
};
constexpr std::uint32_t max_timers = 256;
CpuTimer timers[max_timers];

// An id: a tag the kernel's small non-negative ids never carry, the slot's
// generation and the slot.
constexpr std::uintptr_t tag = std::uintptr_t{0xc7u} << 56;
constexpr std::uintptr_t tag_mask = std::uintptr_t{0xffu} << 56;

timer_t id_of(std::uint32_t slot) {
  return reinterpret_cast<timer_t>(tag | std::uintptr_t{timers[slot].generation} << 16 | slot);
}

CpuTimer* timer_of(timer_t id) {
  auto v = reinterpret_cast<std::uintptr_t>(id);
  if ((v & tag_mask) != tag) return nullptr;
  std::uint32_t slot = v & 0xffff;
  if (slot >= max_timers) return nullptr;
  CpuTimer& t = timers[slot];
  return t.used && t.generation == ((v >> 16) & 0xffff) ? &t : nullptr;
}

std::int64_t ns_of(const timespec& ts) { return to_ns(ts); }
timespec timespec_of(std::int64_t ns) {
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// The thread's deadline: the earliest expiry among its armed timers. False
// when the kernel timer that watches deadlines cannot be made.
bool update_deadline(clockid_t clock) {
  Thread* t = cpu_clock_thread(clock);
  if (!t) return true;
  std::int64_t earliest = no_deadline;
  for (const CpuTimer& c : timers)
    if (c.used && c.clock == clock && c.expiry < earliest) earliest = c.expiry;
  return set_cpu_deadline(t, earliest);
}

void notify(CpuTimer& c, std::uint32_t slot, void (*fires)(std::uint32_t)) {
  if (c.notify == SIGEV_THREAD) {
    fires(c.notification);
    return;
  }
  if (c.notify != SIGEV_SIGNAL && c.notify != SIGEV_THREAD_ID) return;
  Thread* to = nullptr;
  if (c.notify == SIGEV_THREAD_ID && !(to = thread_of_tid(c.tid))) return;  // it has ended
  siginfo_t info{};
  info.si_signo = c.signo;
  info.si_code = SI_TIMER;
  info.si_timerid = static_cast<int>(slot);
  info.si_overrun = c.overrun;
  info.si_value = c.value;
  route(info, to, false);
}

}  // namespace

bool is_cpu_timer(timer_t id) { return (reinterpret_cast<std::uintptr_t>(id) & tag_mask) == tag; }

int cpu_timer_create(Thread* t, const sigevent* sev, std::uint32_t notification, timer_t* id) {
  if (cpu_ns_of(t) < 0) return EAGAIN;  // the times cannot be kept
  int how = sev ? sev->sigev_notify : SIGEV_SIGNAL;
  if (how != SIGEV_SIGNAL && how != SIGEV_THREAD_ID && how != SIGEV_NONE && how != SIGEV_THREAD)
    return EINVAL;
  if ((how == SIGEV_SIGNAL || how == SIGEV_THREAD_ID) && sev && !valid_signal(sev->sigev_signo))
    return EINVAL;
  if (how == SIGEV_THREAD_ID && !thread_of_tid(sev->_sigev_un._tid)) return EINVAL;
  for (std::uint32_t i = 0; i < max_timers; ++i) {
    CpuTimer& c = timers[i];
    if (c.used) continue;
    ++c.generation;
    c.used = true;
    c.clock = clock_of(t);
    c.notify = how;
    c.signo = sev ? sev->sigev_signo : SIGALRM;
    c.tid = how == SIGEV_THREAD_ID ? sev->_sigev_un._tid : 0;
    // Without a sigevent the value is the timer's id, as the kernel gives.
    if (sev)
      c.value = sev->sigev_value;
    else
      c.value.sival_int = static_cast<int>(i);
    c.notification = notification;
    c.expiry = no_deadline;
    c.interval = 0;
    c.overrun = 0;
    *id = id_of(i);
    return 0;
  }
  return EAGAIN;
}

int cpu_timer_settime(timer_t id, int flags, const itimerspec* value, itimerspec* old) {
  CpuTimer* c = timer_of(id);
  if (!c) return EINVAL;
  if (!value || !valid_timespec(&value->it_value) || !valid_timespec(&value->it_interval) ||
      value->it_value.tv_sec < 0 || value->it_interval.tv_sec < 0)
    return EINVAL;
  if (old && cpu_timer_gettime(id, old) != 0) return EINVAL;
  Thread* t = cpu_clock_thread(c->clock);
  std::int64_t at = ns_of(value->it_value);
  if (at == 0) {
    c->expiry = no_deadline;
  } else if (!t) {
    c->expiry = no_deadline;  // a clock that stands still: the timer never fires
  } else {
    c->expiry = flags & TIMER_ABSTIME ? at : add_saturating(cpu_ns_of(t), at);
    if (c->expiry < 1) c->expiry = 1;
  }
  c->interval = ns_of(value->it_interval);
  c->overrun = 0;
  if (!update_deadline(c->clock)) {
    c->expiry = no_deadline;
    return EAGAIN;
  }
  return 0;
}

int cpu_timer_gettime(timer_t id, itimerspec* value) {
  CpuTimer* c = timer_of(id);
  if (!c) return EINVAL;
  *value = {};
  value->it_interval = timespec_of(c->interval);
  Thread* t = cpu_clock_thread(c->clock);
  if (c->expiry != no_deadline && t) {
    std::int64_t left = c->expiry - cpu_ns_of(t);
    value->it_value = timespec_of(left > 0 ? left : 1);
  }
  return 0;
}

int cpu_timer_getoverrun(timer_t id) {
  CpuTimer* c = timer_of(id);
  return c ? c->overrun : -EINVAL;
}

int cpu_timer_delete(timer_t id, std::int64_t* notification) {
  CpuTimer* c = timer_of(id);
  if (!c) return EINVAL;
  *notification = c->notify == SIGEV_THREAD ? std::int64_t{c->notification} : -1;
  c->used = false;
  c->expiry = no_deadline;
  update_deadline(c->clock);
  return 0;
}

void fire_cpu_timers(void (*fires)(std::uint32_t)) {
  cpu_deadline_due = false;
  for (std::uint32_t i = 0; i < max_timers; ++i) {
    CpuTimer& c = timers[i];
    if (!c.used || c.expiry == no_deadline) continue;
    Thread* t = cpu_clock_thread(c.clock);
    if (!t) continue;
    std::int64_t now = cpu_ns_of(t);
    if (now < c.expiry) continue;
    c.overrun = 0;
    if (c.interval > 0) {
      std::int64_t late = (now - c.expiry) / c.interval;
      c.overrun = late > INT32_MAX ? INT32_MAX : static_cast<int>(late);
      c.expiry = add_saturating(c.expiry, (late + 1) * c.interval);
    } else {
      c.expiry = no_deadline;
    }
    notify(c, i, fires);
    update_deadline(c.clock);
  }
  aim_cpu_alarm();
}

void forget_cpu_timers_after_fork() {
  for (CpuTimer& c : timers) {
    c.used = false;
    c.expiry = no_deadline;
  }
  forget_cpu_deadlines_after_fork();
}

}  // namespace loomkit
