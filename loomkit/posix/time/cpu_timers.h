// POSIX timers on a loomkit thread's CPU-time clock (CLOCK_THREAD_CPUTIME_ID,
// pthread_getcpuclockid), which the kernel cannot serve: it sees one thread.
#pragma once

#include <signal.h>
#include <time.h>

#include <cstdint>

#include "core/thread.h"

namespace loomkit {

// Whether `id` names one of these timers (the kernel's ids never have its
// shape).
bool is_cpu_timer(timer_t id);

// The calls, each returning 0 or an errno value (getoverrun: the count, or
// -errno). A SIGEV_THREAD timer's notification is timers.cpp's: create is
// given its slot, and delete says which slot to give back (none: -1).
int cpu_timer_create(Thread* t, const sigevent* sev, std::uint32_t notification, timer_t* id);
int cpu_timer_settime(timer_t id, int flags, const itimerspec* value, itimerspec* old);
int cpu_timer_gettime(timer_t id, itimerspec* value);
int cpu_timer_getoverrun(timer_t id);
int cpu_timer_delete(timer_t id, std::int64_t* notification);

// Fires every timer whose thread's CPU time has reached its expiry (the
// tick's work, when cpu_deadline_due is set: wake_notifier); a SIGEV_THREAD
// one through `fires`, with its notification's slot.
void fire_cpu_timers(void (*fires)(std::uint32_t notification));

// In a fork's child: none (a child inherits no timer).
void forget_cpu_timers_after_fork();

}  // namespace loomkit
