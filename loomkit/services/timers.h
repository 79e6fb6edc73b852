// SIGEV_THREAD notifications of POSIX timers and message queues, run on
// loomkit threads.
#pragma once

#include <signal.h>
#include <time.h>

namespace loomkit {

// The C library's timer_create, for loomkit's own timer (the tick), which
// the program's timer_create refuses.
int create_kernel_timer(clockid_t clock, sigevent* event, timer_t* id);

// Set by the tick handler when a notification has fired.
extern volatile bool notifications_due;
// The tick handler got loomkit's signal with this cookie (signal context).
void notification_fired(const void* cookie);
// Starts a thread for each notification that fired. Where threads may be
// created: loomkit's state whole, no signal handler running.
void run_notifications();

}  // namespace loomkit
