// The report printed when no thread can ever run again.
#pragma once

#include "core/hooks.h"
#include "core/thread.h"

namespace loomkit {

inline constexpr int deadlock_status = 70;

// sigsuspend inside a signal handler that cannot hand over (invariant 11)
// while other threads live: none of them can run to send the signal, which
// only another process can. Says so once.
void report_suspend_in_handler();

}  // namespace loomkit
