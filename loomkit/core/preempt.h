// Preemption of threads that never yield: the tick's handler and its
// safe-point rule (preempt.cpp).
#pragma once

namespace loomkit {

// Collects the code a tick may not interrupt with a switch, installs the
// tick's handler and creates the timer (once, at start).
void start_preemption();

}  // namespace loomkit
