// Per-thread processor time.
//
// The kernel measures the processor time of its one thread, which runs every
// loomkit thread in turn. Until a program first asks for a thread's CPU time
// a switch pays one test of a flag. From then on each switch reads the time-
// stamp counter (a few ns; the kernel's own clock costs a system call) and
// adds the leaving thread's time on the processor to its unsettled ticks.
// Settling shares the kernel thread's CPU time since the last settling among
// the threads that ran meanwhile, in proportion to their ticks: the threads'
// times add up exactly to the process's. Ticks and CPU time part where the
// kernel thread did not run (the scheduler's idle waits, which count for
// nobody; a system call that blocked; the kernel running other processes),
// so a settling comes at every read and at the first switch once a settling
// is more than about 50 us old: a thread is charged for another's time only
// within such a window, and the system call costs at most a few percent.
// The time used before the first ask is the initial thread's while it is the
// only thread the process has run (then it is exact), and nobody's once
// others have run: it cannot be told apart, and a thread's clock never
// counts time from before the thread existed.
//
// A loomkit thread's clock id is shaped like the kernel's per-thread CPU
// clocks, for the thread's id of loomkit's shape (thread_ids.h), above any
// the kernel hands out; it carries the thread's slot and the low bits of its
// generation.
// loomkit's clock_gettime and clock_getres answer for those ids and for
// CLOCK_THREAD_CPUTIME_ID, and send every other clock to the host's (the
// vDSO's own entry when the process has one, else the C library's).

#include "core/cpu_clock.h"

#include <signal.h>
#include <sys/syscall.h>

#include <cerrno>

#include "arch/cycle_counter.h"
#include "arch/raw_syscall.h"
#include "base/clock.h"
#include "base/export.h"
#include "base/private_memory.h"
#include "base/stats.h"
#include "core/hooks.h"
#include "core/registry.h"
#include "core/scheduler_state.h"
#include "core/tick.h"
#include "core/thread_ids.h"

namespace loomkit {

bool cpu_clocks_on = false;

namespace {

// A thread's processor time: ns settled so far, and time-stamp counter ticks
// on the processor since the last settling. By slot; made at the first ask.
struct CpuTime {
  std::int64_t ns;
  std::uint64_t unsettled;
  Thread* next_unsettled;  // the list of threads with unsettled ticks
  bool listed;
  std::int64_t deadline = no_deadline;  // of its CPU-time timers
};
CpuTime* times = nullptr;
std::uint32_t times_size = 0;

CpuTime& time_of(const Thread* t) { return times[t->index]; }

std::int64_t kernel_mark;  // the kernel thread's CPU time at the last settling
std::uint64_t settled_tsc;  // the counter then
std::uint64_t tsc_mark;     // the counter when the current interval began
// Between 33 and 100 us for counters of 1 to 3 GHz.
constexpr std::uint64_t settle_after_ticks = 100'000;
std::uint64_t gone_ticks;   // unsettled ticks of threads that have ended
Thread* unsettled = nullptr;

std::int64_t kernel_thread_cpu_ns() {
  timespec ts;
  host_clock_read(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// ---- clock ids ----

constexpr std::int32_t per_thread_sched = 6;  // the kernel's CPUCLOCK_PERTHREAD | CPUCLOCK_SCHED


// Adds the time since tsc_mark to t's unsettled ticks.
void add_interval(Thread* t) {
  std::uint64_t now = cycle_count();
  auto ticks = static_cast<std::int64_t>(now - tsc_mark);
  tsc_mark = now;
  if (ticks <= 0) return;  // a counter that went back: skip the interval
  CpuTime& c = time_of(t);
  c.unsettled += static_cast<std::uint64_t>(ticks);
  if (!c.listed) {
    c.listed = true;
    c.next_unsettled = unsettled;
    unsettled = t;
  }
}

void settle() {
  add_interval(current);
  settled_tsc = tsc_mark;
  std::int64_t now = kernel_thread_cpu_ns();
  std::int64_t used = now - kernel_mark;
  kernel_mark = now;
  unsigned __int128 ticks = gone_ticks;
  for (Thread* t = unsettled; t; t = time_of(t).next_unsettled) ticks += time_of(t).unsettled;
  for (Thread* t = unsettled; t;) {
    CpuTime& c = time_of(t);
    if (ticks && used > 0)
      c.ns += static_cast<std::int64_t>(static_cast<unsigned __int128>(used) * c.unsettled / ticks);
    t = c.next_unsettled;
    c = CpuTime{c.ns, 0, nullptr, false, c.deadline};
  }
  unsettled = nullptr;
  gone_ticks = 0;
}

// ---- deadlines ----

unsigned deadlines_set = 0;  // threads with a deadline
bool alarm_made = false;
bool alarm_armed = false;
int alarm_id = -1;  // the kernel's timer id
constexpr char alarm_cookie = 0;

bool make_alarm() {
  if (alarm_made) return true;
  sigevent e{};
  e.sigev_notify = SIGEV_SIGNAL;
  e.sigev_signo = tick_signal;
  e.sigev_value.sival_ptr = const_cast<char*>(&alarm_cookie);
  int id = -1;
  if (raw_syscall(SYS_timer_create, CLOCK_THREAD_CPUTIME_ID, &e, &id) < 0) return false;
  alarm_id = id;
  alarm_made = true;
  return true;
}

// The kernel timer after `ns` of the kernel thread's CPU time (0: disarmed).
void set_alarm(std::int64_t ns) {
  if (!alarm_made || (ns == 0 && !alarm_armed)) return;
  itimerspec spec{};
  spec.it_value = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  raw_syscall(SYS_timer_settime, alarm_id, 0, &spec, nullptr);
  alarm_armed = ns != 0;
}

void deadline_passed() {
  cpu_deadline_due = true;
  notifications_due = true;
  tick_due = true;
  request_retry();  // a safe point soon, even with nothing else ticking
}

// Aims the alarm at t's deadline; t's time is settled.
void aim_at(Thread* t) {
  std::int64_t deadline = time_of(t).deadline;
  if (deadline == no_deadline) {
    set_alarm(0);
    return;
  }
  std::int64_t left = deadline - time_of(t).ns;
  if (left <= 0) {
    set_alarm(0);
    deadline_passed();
    return;
  }
  set_alarm(left);
}

}  // namespace

volatile bool cpu_deadline_due = false;

const void* cpu_alarm_cookie() { return &alarm_cookie; }

bool set_cpu_deadline(Thread* t, std::int64_t ns) {
  if (ns != no_deadline && !make_alarm()) return false;
  CpuTime& c = time_of(t);
  if ((c.deadline == no_deadline) != (ns == no_deadline)) deadlines_set += ns == no_deadline ? -1u : 1u;
  c.deadline = ns;
  if (t == current) aim_cpu_alarm();
  return true;
}

void aim_cpu_alarm() {
  if (!deadlines_set && !alarm_armed) return;
  settle();
  aim_at(current);
}

void forget_cpu_deadlines_after_fork() {
  for (std::uint32_t i = 0; i < times_size; ++i) times[i].deadline = no_deadline;
  deadlines_set = 0;
  alarm_made = alarm_armed = false;
  alarm_id = -1;
  cpu_deadline_due = false;
}

// False when there is no memory for the times: nothing is kept then.
bool start_cpu_clocks() {
  if (!cpu_time_room(slot_count())) return false;
  kernel_mark = kernel_thread_cpu_ns();
  if (stats.threads_created == 0) time_of(current).ns = kernel_mark;
  tsc_mark = settled_tsc = cycle_count();
  cpu_clocks_on = true;
  return true;
}

// -1 when the times cannot be kept.
std::int64_t cpu_ns_of(const Thread* t) {
  if (!cpu_clocks_on && !start_cpu_clocks()) return -1;
  settle();
  return time_of(t).ns;
}

void charge_cpu_time(Thread* leaving, Thread* arriving) {
  add_interval(leaving);
  if (LOOMKIT_UNLIKELY(deadlines_set || alarm_armed)) {
    settle();
    if (time_of(leaving).ns >= time_of(leaving).deadline) deadline_passed();
    aim_at(arriving);
    return;
  }
  if (tsc_mark - settled_tsc >= settle_after_ticks) settle();
}

void charge_ended(Thread* self, Thread* arriving) {
  add_interval(self);
  gone_ticks += time_of(self).unsettled;
  time_of(self).unsettled = 0;
  // An ended thread's clock stands still: its timers never fire.
  if (time_of(self).deadline != no_deadline) {
    time_of(self).deadline = no_deadline;
    --deadlines_set;
  }
  if (LOOMKIT_UNLIKELY(deadlines_set || alarm_armed)) {
    settle();
    aim_at(arriving);
  }
}

bool cpu_time_room(std::uint32_t slots) {
  if (slots <= times_size) return true;
  std::uint32_t size = times_size ? times_size : 1024;
  while (size < slots) size *= 2;
  auto grown = static_cast<CpuTime*>(private_resize(times, times_size * sizeof(CpuTime), size * sizeof(CpuTime)));
  if (!grown) return false;
  for (std::uint32_t i = times_size; i < size; ++i) grown[i] = CpuTime{0, 0, nullptr, false, no_deadline};
  // The list links threads, not entries: nothing in it moved.
  times = grown;
  times_size = size;
  return true;
}

// The slot may still be listed with unsettled ticks from its last thread:
// none are left, and it stays listed.
void cpu_time_starts(Thread* t) {
  CpuTime& c = time_of(t);
  c.ns = 0;
  c.unsettled = 0;
}

void pause_cpu_time() { add_interval(current); }

void resume_cpu_time() { tsc_mark = cycle_count(); }

clockid_t clock_of(const Thread* t) {
  return static_cast<clockid_t>(~loomkit_id_of(t) << 3 | per_thread_sched);
}

Thread* cpu_clock_thread(clockid_t clock) {
  if (clock == CLOCK_THREAD_CPUTIME_ID) return current;
  if (clock >= 0 || (clock & 7) != per_thread_sched) return nullptr;
  auto id = ~static_cast<std::uint32_t>(clock >> 3);
  // Made from the kernel thread's id: the clock of the thread that holds it.
  if (id == static_cast<std::uint32_t>(kernel_tid())) return thread_of_tid(kernel_tid());
  return thread_of_loomkit_id(id);
}

}  // namespace loomkit
