// The report when a thread overruns its stack.
#pragma once

#include <signal.h>

namespace loomkit {

// Says which thread overflowed when the fault lies in the running thread's
// guard page (or just below a stack the program provided; `context`: the
// fault's ucontext).
void report_overflow(const siginfo_t* info, const void* context);

// The kernel's handler for SIGSEGV and SIGBUS while the program has none: on
// an alternate stack (the thread's own is exhausted), it reports an overflow
// and lets the fault end the process as it would have.
void on_fault(int signo, siginfo_t* info, void* context);

}  // namespace loomkit
