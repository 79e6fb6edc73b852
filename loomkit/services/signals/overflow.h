// The report when a thread overruns its stack.
#pragma once

#include <signal.h>

namespace loomkit {

// Says which thread overflowed when the fault lies in the running thread's
// guard page (or just below a stack the program provided; `context`: the
// fault's ucontext).
void report_overflow(const siginfo_t* info, const void* context);

}  // namespace loomkit
