// Stack overflow: a thread that runs past its stack hits the guard page
// below it (or, on a stack the program provides, whatever lies below). The
// fault handler (actions.cpp) runs on an alternate stack (the thread's own
// alternate stack if it has one, else loomkit's fault stack: alt_stack.cpp),
// says which thread overflowed, and lets the fault end the process as it
// would have.

#include "services/signals/overflow.h"

#include <ucontext.h>

#include <cstdint>
#include <cstdio>

#include "arch/signal_context.h"
#include "base/raw_io.h"
#include "core/scheduler.h"

namespace loomkit {

namespace {

// A stack the program provides has no guard of loomkit's: an overrun is
// seen only when it reaches memory the thread may not write (a guard the
// program placed below its stack, or nothing mapped there); one that runs
// into writable memory goes unnoticed. A fault is taken for an overrun when
// it lies in the 64 KiB below the stack, or the stack pointer is below it.
// loomkit: signal context
bool overran_provided(const Stack& stack, const void* addr, const void* context) {
  if (!stack.provided()) return false;
  auto a = reinterpret_cast<std::uintptr_t>(addr);
  auto base = reinterpret_cast<std::uintptr_t>(stack.base);
  if (a < base && base - a <= 64 * 1024) return true;
  return context_sp(context) < base;
}

}  // namespace

// loomkit: signal context
void report_overflow(const siginfo_t* info, const void* context) {
  const Thread* t = current;
  char line[480];
  int n = 0;
  if (in_guard(t->stack, info->si_addr)) {
    n = std::snprintf(line, sizeof line,
                      "loomkit: thread %u overflowed its stack of %zu bytes (fault at %p, "
                      "in the guard page); give it a larger stack with "
                      "pthread_attr_setstacksize, or set LOOMKIT_STACK_SIZE\n",
                      t->index + 1, t->stack.size, info->si_addr);
  } else if (overran_provided(t->stack, info->si_addr, context)) {
    n = std::snprintf(line, sizeof line,
                      "loomkit: thread %u overran the stack its creator provided, %zu bytes at %p "
                      "(fault at %p); loomkit puts no guard page below a stack the program "
                      "provides, so only an overrun into memory the thread may not write is "
                      "caught: give it a larger stack\n",
                      t->index + 1, t->stack.size, static_cast<void*>(t->stack.base), info->si_addr);
  }
  if (n > 0) raw_print(line);
}

}  // namespace loomkit
