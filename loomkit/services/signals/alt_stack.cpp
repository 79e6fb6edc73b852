#include "services/signals/alt_stack.h"

#include <sys/mman.h>
#include <sys/syscall.h>

#include <cerrno>

#include "base/export.h"
#include "arch/raw_syscall.h"
#include "core/scheduler.h"
#include "services/signals/masks.h"

namespace loomkit {

namespace {

constexpr std::size_t fault_stack_size = 64 * 1024;
char* fault_base = nullptr;
int fault_flags = ss_autodisarm;

// What the kernel has now (known: the kernel has `installed`).
AltStack installed;
bool installed_known = false;
bool any_own = false;  // some thread has set an alternate stack of its own

bool own(const Thread* t) { return !(t->alt_stack.flags & SS_DISABLE); }

long kernel_set(const AltStack& a) {
  stack_t ss{};
  ss.ss_sp = a.base;
  ss.ss_size = a.size;
  ss.ss_flags = a.flags;
  return raw_syscall(SYS_sigaltstack, &ss, nullptr);
}

AltStack fault_stack() { return {fault_base, fault_stack_size, fault_flags}; }

void install(const AltStack& a) {
  installed_known = kernel_set(a) == 0;
  installed = a;
}

}  // namespace

void start_fault_stack() {
  void* mem = mmap(nullptr, fault_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (mem == MAP_FAILED) return;
  fault_base = static_cast<char*>(mem);
  // ss_autodisarm needs Linux 4.7; without it the stack still serves the
  // overflow report.
  if (kernel_set(fault_stack()) != 0) fault_flags = 0;
  install(fault_stack());
}

bool on_fault_stack(std::uintptr_t sp) {
  auto low = reinterpret_cast<std::uintptr_t>(fault_base);
  return fault_base && sp >= low && sp < low + fault_stack_size;
}

bool on_own_alt_stack(const Thread* t, std::uintptr_t sp) {
  if (!own(t)) return false;
  auto low = reinterpret_cast<std::uintptr_t>(t->alt_stack.base);
  return sp >= low && sp < low + t->alt_stack.size;
}

void sync_alt_stack(const Thread* t) {
  if (!any_own && installed_known) return;
  AltStack want = own(t) ? t->alt_stack : fault_stack();
  if (installed_known && want.base == installed.base && want.size == installed.size &&
      want.flags == installed.flags)
    return;
  if (want.base) install(want);
}

void forget_alt_stack() { installed_known = false; }

}  // namespace loomkit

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
    if (own(self)) {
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
  long r = raw_syscall(SYS_sigaltstack, &wanted, nullptr);
  installed_known = false;
  if (r < 0) {
    sync_alt_stack(self);
    errno = static_cast<int>(-r);
    return -1;
  }
  if (wanted.ss_flags & SS_DISABLE)
    self->alt_stack = AltStack{};
  else
    self->alt_stack = {wanted.ss_sp, wanted.ss_size, wanted.ss_flags & ss_autodisarm};
  any_own = true;
  signals_in_play = true;
  sync_alt_stack(self);
  return 0;
}
