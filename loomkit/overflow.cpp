// Stack overflow: a thread that runs past its stack hits the guard page
// below it. The fault handler runs on an alternate stack (the thread's own is
// exhausted), says which thread overflowed, and lets the fault end the
// process as it would have.

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lifecycle.h"
#include "raw_io.h"
#include "scheduler.h"

namespace loomkit {

namespace {

void on_fault(int signo, siginfo_t* info, void*) {
  const Thread* t = current;
  if (in_guard(t->stack, info->si_addr)) {
    char line[320];
    int n = std::snprintf(line, sizeof line,
                          "loomkit: thread %u overflowed its stack of %zu bytes (fault at %p, "
                          "in the guard page); give it a larger stack with "
                          "pthread_attr_setstacksize, or set LOOMKIT_STACK_SIZE\n",
                          t->index + 1, t->stack.size, info->si_addr);
    if (n > 0) raw_print(line);
  }
  // Returning re-runs the faulting instruction under the default action.
  signal(signo, SIG_DFL);
}

}  // namespace

void start_overflow_guard() {
  constexpr std::size_t size = 64 * 1024;
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t alt{};
  alt.ss_sp = mem;
  alt.ss_size = size;
  if (sigaltstack(&alt, nullptr) != 0) return;
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGBUS, &action, nullptr);
}

}  // namespace loomkit
