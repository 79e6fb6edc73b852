// sigaltstack, on the alternate stacks services/signals/alt_stack.cpp keeps
// per thread.

#include <signal.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdint>

#include "arch/raw_syscall.h"
#include "base/export.h"
#include "core/scheduler.h"
#include "services/signals/alt_stack.h"

using namespace loomkit;

// Each loomkit thread has its own alternate stack; the kernel has the running
// thread's. The kernel checks a new one as it would for any thread.
extern "C" LOOMKIT_EXPORT int sigaltstack(const stack_t* ss, stack_t* old) noexcept {
  if (!runtime_started()) return static_cast<int>(as_libc(raw_syscall(SYS_sigaltstack, ss, old)));
  Thread* self = current;
  auto sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  stack_t wanted{};
  if (ss) wanted = *ss;
  if (old) {
    *old = {};
    if (has_own_alt_stack(self)) {
      old->ss_sp = self->alt_stack.base;
      old->ss_size = self->alt_stack.size;
      old->ss_flags = (self->alt_stack.flags & ss_autodisarm) |
                      (on_own_alt_stack(self, sp) ? SS_ONSTACK : 0);
    } else {
      old->ss_flags = SS_DISABLE;
    }
  }
  if (!ss) return 0;
  if (on_own_alt_stack(self, sp)) {
    errno = EPERM;
    return -1;
  }
  if (int error = set_own_alt_stack(self, wanted)) {
    errno = error;
    return -1;
  }
  return 0;
}
