// The program's POSIX timers and SIGEV_THREAD notifications, as the rest of
// the runtime sees them.
#pragma once

namespace loomkit {

// Whether a POSIX timer of the program's is armed (for the deadlock report).
bool posix_timer_armed();

// In a fork's child: no timer, no notification, no notifier.
void forget_notifications_after_fork();

}  // namespace loomkit
