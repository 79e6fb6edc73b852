// The tick: one process timer (timer_create, CLOCK_MONOTONIC) that sends
// loomkit's own real-time signal every quantum while it is armed, and a
// retry tick sooner when a tick had to put work off. What the tick does is
// preemption's (preempt.cpp); when it must be armed is the scheduler's.

#include "core/tick.h"

#include <dlfcn.h>
#include <signal.h>
#include <time.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/check.h"
#include "base/clock.h"
#include "base/raw_io.h"
#include "base/settings.h"
#include "base/stats.h"

namespace loomkit {

int tick_signal = 0;
bool ticking = false;
bool ticks_far = false;

int create_kernel_timer(clockid_t clock, sigevent* event, timer_t* id) {
  using create_fn = int (*)(clockid_t, sigevent*, timer_t*);
  static auto create = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "timer_create"));
  if (!create) fatal("cannot find the C library's timer_create");
  return create(clock, event, id);
}

volatile bool retrying = false;

namespace {

timer_t timer;
bool timer_made = false;
long tick_ns = 0;
long retry_ns = 0;

// When the timer, as last set, fires first (monotonic ns; 0: it is off),
// and how often after that (0: once).
std::int64_t first_tick_at = 0;
long tick_every = 0;

timespec as_timespec(std::int64_t ns) { return {ns / 1'000'000'000, ns % 1'000'000'000}; }

// The first tick after `first_ns`, then every `every_ns` (0: none).
// loomkit: signal context
void set_timer(long first_ns, long every_ns) {
  itimerspec spec{as_timespec(every_ns), as_timespec(first_ns)};
  int saved = errno;
  timer_settime(timer, 0, &spec, nullptr);
  errno = saved;
  ++stats.timer_sets;
  first_tick_at = first_ns ? monotonic_ns() + first_ns : 0;
  tick_every = every_ns;
  ticks_far = false;
}
// loomkit: signal context
void set_timer(long ns) { set_timer(ns, ns); }

// The kernel refused the timer (a limit of pending signals, `ulimit -i`, or
// a filter on timer_create): no thread is time-sliced then, and a sleeper
// wakes only when the others block or yield. A quantum the program's
// settings asked for explicitly is not given up in silence: the program
// stops, as for a malformed setting.
void no_timer(int error) {
  static bool said = false;
  if (said) return;
  said = true;
  if (settings().quantum_given && settings().quantum_us != 0) {
    raw_print("loomkit: LOOMKIT_QUANTUM_US asks for time slices, but the system refused loomkit "
              "its timer (");
    raw_print(strerrordesc_np(error));
    raw_print(")\n");
    _exit(bad_setting_status);
  }
  raw_print("loomkit: the system refused loomkit its timer (");
  raw_print(strerrordesc_np(error));
  raw_print("): threads will not be time-sliced, and a sleeper wakes only when the others block "
            "or yield\n");
}

void make_timer() {
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = tick_signal;
  timer_made = create_kernel_timer(CLOCK_MONOTONIC, &event, &timer) == 0;
  if (!timer_made) no_timer(errno);
}

}  // namespace

void start_tick_timer() {
  // Without preemption the ticks only serve deadlines; 2 ms bounds how late
  // a sleeper wakes while others keep yielding.
  std::uint32_t us = preemption_on() ? settings().quantum_us : 2000;
  tick_ns = static_cast<long>(us) * 1000;
  retry_ns = tick_ns < 50'000 ? tick_ns : 50'000;
  make_timer();
}

// loomkit: signal context
bool tick_timer_made() { return timer_made; }

void end_retry() {
  retrying = false;
  set_timer(ticking ? tick_ns : 0);
}

// loomkit: signal context
bool preemption_on() { return settings().quantum_us != 0; }

void restart_ticks_after_fork() {
  // The child has no timer of its parent's (timers are not inherited), and
  // the kernel cleared its pending signals: a fresh timer, not armed.
  ticking = false;
  ticks_far = false;
  first_tick_at = 0;
  make_timer();
}

// loomkit: signal context
void arm_ticks() {
  if (!timer_made) return;
  ticking = true;
  retrying = false;
  set_timer(tick_ns);
}

void stop_ticking() {
  if (!ticking && !retrying) return;
  ticking = false;
  retrying = false;
  set_timer(0);
}

namespace {

// The default timer slack: a wait may end this much after its deadline.
constexpr std::int64_t wait_slack_ns = 50'000;

// Whether the timer, as set, fires before `t`.
// loomkit: signal context
bool tick_before(std::int64_t t) {
  if (!first_tick_at) return false;
  std::int64_t now = monotonic_ns(), next = first_tick_at;
  if (next <= now) {
    if (!tick_every) return false;  // the one tick has come
    next += (now - next) / tick_every * tick_every + tick_every;
  }
  return next < t;
}

}  // namespace

// loomkit: signal context
void tick_within_quantum() {
  if (ticking && ticks_far && tick_before(monotonic_ns() + tick_ns + wait_slack_ns)) {
    ticks_far = false;
    return;
  }
  arm_ticks();
}

void quiet_until(std::int64_t deadline) {
  if (!ticking || retrying || deadline == INT64_MAX) {
    stop_ticking();
    return;
  }
  ticks_far = true;
  if (!tick_before(deadline + wait_slack_ns)) return;
  std::int64_t first = deadline + tick_ns;
  itimerspec spec{as_timespec(tick_ns), as_timespec(first)};
  int saved = errno;
  timer_settime(timer, TIMER_ABSTIME, &spec, nullptr);
  errno = saved;
  ++stats.timer_sets;
  first_tick_at = first;
  tick_every = tick_ns;
}

// One retry tick at a time, armed again by each tick that has to put work
// off: a retry never comes before the last one was handled, however slowly
// the kernel delivers them, so ticks cannot pile up on a thread's stack.
// loomkit: signal context
void request_retry() {
  if (!timer_made) return;
  retrying = true;
  set_timer(retry_ns, ticking ? tick_ns : 0);
}

}  // namespace loomkit
