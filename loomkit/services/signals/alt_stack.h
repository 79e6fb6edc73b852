// Alternate signal stacks per loomkit thread.
//
// The kernel has one alternate stack for the one kernel thread. It is the
// running thread's own while that thread has one, and otherwise loomkit's
// fault stack, where the stack-overflow report runs (overflow.cpp) and which
// the kernel disarms while a handler runs on it (SS_AUTODISARM), so that a
// signal arriving meanwhile never lands on top of that handler's frame.
#pragma once

#include <signal.h>

#include <cstdint>

#include "core/thread.h"

namespace loomkit {

// The kernel's SS_AUTODISARM (Linux 4.7), which the C library's headers
// leave out.
inline constexpr int ss_autodisarm = static_cast<int>(1u << 31);

// Maps the fault stack and gives it to the kernel (once, at start).
void start_fault_stack();

// Whether t has set an alternate stack of its own.
bool has_own_alt_stack(const Thread* t);
// Whether `sp` lies on loomkit's fault stack, or on t's alternate stack.
bool on_fault_stack(std::uintptr_t sp);
bool on_own_alt_stack(const Thread* t, std::uintptr_t sp);

// Gives the kernel t's alternate stack (or the fault stack) unless it has
// it already.
void sync_alt_stack(const Thread* t);
// The kernel's alternate stack is no longer known (a handler that ran on an
// SS_AUTODISARM stack was left without returning): set it again.
void forget_alt_stack();

// What the kernel has now (SS_AUTODISARM disarms it while a handler runs
// on it), and that again: a thread that waits inside a handler takes the
// kernel's alternate stack with it while others run.
AltStack kernel_alt_stack();
void put_kernel_alt_stack(const AltStack& a);

// The running thread's new alternate stack (SS_DISABLE: none), once the
// kernel has checked it as it would for any thread. Returns 0, or the
// kernel's error with nothing changed.
int set_own_alt_stack(Thread* self, const stack_t& wanted);

}  // namespace loomkit
