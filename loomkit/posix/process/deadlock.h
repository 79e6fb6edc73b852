// The report printed when no thread can ever run again.
#pragma once

#include "core/thread.h"

namespace loomkit {

inline constexpr int deadlock_status = 70;

// Names each blocked thread and what it waits for on standard error, then
// ends the process with deadlock_status.
[[noreturn]] void report_deadlock();

// Whether something outside the threads could still wake one: an armed
// alarm or interval timer, an armed POSIX timer, or a signal with a handler
// (or a thread in sigwait) that some thread would take.
bool wake_may_come();
// No thread can run, yet a wake may come: says so once (unless a timer is
// armed, which will end the wait anyway) and lets the process wait, as on
// the host. stall_ended(): a thread ran again.
void report_stall();
void stall_ended();

// Whether a POSIX timer of the program's is armed (timers.cpp).
bool posix_timer_armed();

// A wait with no deadline inside a signal handler: nothing could end it.
[[noreturn]] void report_wait_in_handler(WaitKind kind, const void* object);
// sigsuspend inside a signal handler while other threads live: none of them
// can run to send the signal, which only another process can. Says so once.
void report_suspend_in_handler();

}  // namespace loomkit
