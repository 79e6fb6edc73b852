/*
 * Keeps the kernel thread's single alternate signal stack matched to the loomkit thread that runs.
 * A record of what was last installed lets sync_alt_stack, called on a switch, skip the system
 * call when nothing differs. Code that changes the kernel's stack by another path must clear
 * installed_known, or a later sync trusts a stale record.
 */
#include "services/signals/alt_stack.h"

#include <sys/mman.h>
#include <sys/syscall.h>

#include "arch/raw_syscall.h"
#include "core/hooks.h"

namespace loomkit {

namespace {

constexpr std::size_t fault_stack_size = 64 * 1024;
char* fault_base = nullptr;
int fault_flags = ss_autodisarm;

// What the kernel has now (known: the kernel has `installed`).
AltStack installed;
bool installed_known = false;
bool any_own = false;  // some thread has set an alternate stack of its own

// loomkit: signal context
long kernel_set(const AltStack& a) {
  stack_t ss{};
  ss.ss_sp = a.base;
  ss.ss_size = a.size;
  ss.ss_flags = a.flags;
  return raw_syscall(SYS_sigaltstack, &ss, nullptr);
}

AltStack fault_stack() { return {fault_base, fault_stack_size, fault_flags}; }

// loomkit: signal context
void install(const AltStack& a) {
  // A refused call leaves the record unknown, so the next sync tries again.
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
  // The call above only probes the flag; this one sends the settled flags and records them.
  install(fault_stack());
}

// loomkit: signal context
bool on_fault_stack(std::uintptr_t sp) {
  auto low = reinterpret_cast<std::uintptr_t>(fault_base);
  // The null test matters when the mapping failed: low would be 0 and small addresses would match.
  return fault_base && sp >= low && sp < low + fault_stack_size;
}

bool has_own_alt_stack(const Thread* t) { return !(t->alt_stack.flags & SS_DISABLE); }

// loomkit: signal context
bool on_own_alt_stack(const Thread* t, std::uintptr_t sp) {
  if (!has_own_alt_stack(t)) return false;
  auto low = reinterpret_cast<std::uintptr_t>(t->alt_stack.base);
  return sp >= low && sp < low + t->alt_stack.size;
}

// loomkit: signal context
void sync_alt_stack(const Thread* t) {
  // Until some thread sets its own stack, every thread wants the fault stack.
  if (!any_own && installed_known) return;
  AltStack want = has_own_alt_stack(t) ? t->alt_stack : fault_stack();
  if (installed_known && want.base == installed.base && want.size == installed.size &&
      want.flags == installed.flags)
    return;
  if (want.base) install(want);
}

// loomkit: signal context
void forget_alt_stack() { installed_known = false; }

AltStack kernel_alt_stack() {
  stack_t now{};
  raw_syscall(SYS_sigaltstack, nullptr, &now);
  if (now.ss_flags & SS_DISABLE) return AltStack{};
  // Drops SS_ONSTACK, a status bit, so that the result can be compared and installed again.
  return {now.ss_sp, now.ss_size, now.ss_flags & ss_autodisarm};
}

void put_kernel_alt_stack(const AltStack& a) {
  if (installed_known && a.base == installed.base && a.size == installed.size &&
      a.flags == installed.flags)
    return;
  install(a);
}

int set_own_alt_stack(Thread* self, const stack_t& wanted) {
  long r = raw_syscall(SYS_sigaltstack, &wanted, nullptr);
  // The call above bypassed install, so the record is stale even on success.
  installed_known = false;
  if (r < 0) {
    sync_alt_stack(self);
    return static_cast<int>(-r);
  }
  if (wanted.ss_flags & SS_DISABLE)
    self->alt_stack = AltStack{};
  else
    self->alt_stack = {wanted.ss_sp, wanted.ss_size, wanted.ss_flags & ss_autodisarm};
  any_own = true;
  // Makes later thread switches go through arrive_with_signals, which syncs the stack.
  signals_in_play = true;
  sync_alt_stack(self);
  return 0;
}

}  // namespace loomkit

