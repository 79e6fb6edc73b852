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
void charge_cpu_time(Thread* leaving);
void charge_ended(Thread* self);
void pause_cpu_time();
void resume_cpu_time();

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
