// Processor time per loomkit thread, behind the CPU-time clocks
// (CLOCK_THREAD_CPUTIME_ID, pthread_getcpuclockid: posix/time/clocks.cpp).
#pragma once

#include <time.h>

#include <cstdint>

#include "core/thread.h"

namespace loomkit {

// Off until a program first asks for a thread's CPU time; from then on the
// scheduler calls these: at every switch for the thread that leaves (for a
// thread that has ended, the second), and around its idle waits.
extern bool cpu_clocks_on;
void charge_cpu_time(Thread* leaving, Thread* arriving);
void charge_ended(Thread* self, Thread* arriving);
void pause_cpu_time();
void resume_cpu_time();

// Deadlines on threads' CPU time, for the timers on their clocks
// (posix/time/cpu_timers.cpp): the earliest expiry of t's timers, in t's CPU
// ns (no_deadline: none). While the running thread has one, a kernel timer
// on the kernel thread's CPU time is aimed at it, and sends loomkit's tick
// with cpu_alarm_cookie(); a switch aims it at the arriving thread, and a
// thread that leaves past its deadline is noticed there too. Either way
// cpu_deadline_due and notifications_due are set, and the tick's work
// (wake_notifier) fires what is due. False when the kernel timer cannot be
// made.
bool set_cpu_deadline(Thread* t, std::int64_t ns);
extern volatile bool cpu_deadline_due;
const void* cpu_alarm_cookie();
// Aims the kernel timer at the running thread's deadline again.
void aim_cpu_alarm();
// In a fork's child: no deadline, and no kernel timer (the child has none).
void forget_cpu_deadlines_after_fork();

// For pthread_create once the times are kept (they live in a table by slot,
// made at the first ask, so that a control block carries none of it): room
// for `slots` slots (false when memory runs out), and a new thread's time,
// which starts at 0.
bool cpu_time_room(std::uint32_t slots);
void cpu_time_starts(Thread* t);

// Starts keeping every thread's time (false when there is no memory for the
// times: nothing is kept then); a thread's time so far (-1 when the times
// cannot be kept); the clock id of a thread's CPU-time clock.
bool start_cpu_clocks();
std::int64_t cpu_ns_of(const Thread* t);
clockid_t clock_of(const Thread* t);

// The loomkit thread whose CPU-time clock `clock` is (CLOCK_THREAD_CPUTIME_ID:
// the caller), or null when it names no loomkit thread.
Thread* cpu_clock_thread(clockid_t clock);

}  // namespace loomkit
