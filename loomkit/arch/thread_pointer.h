// The thread pointer (%fs on x86-64), which locates a thread's
// thread-local storage block.
#pragma once

#include <asm/prctl.h>
#include <sys/auxv.h>
#include <sys/syscall.h>

#include "arch/raw_syscall.h"

#ifndef HWCAP2_FSGSBASE
#define HWCAP2_FSGSBASE (1 << 1)  // asm/hwcap2.h, which older headers lack
#endif

#if !defined(__x86_64__)
#error "a port provides its thread pointer here"
#endif

namespace loomkit {

inline void* thread_pointer() {
  void* tp;
  asm("mov %%fs:0, %0" : "=r"(tp));
  return tp;
}

// Whether the processor and kernel let user code move the thread pointer
// itself (wrfsbase: FSGSBASE), without a system call.
inline bool thread_pointer_instructions() { return getauxval(AT_HWCAP2) & HWCAP2_FSGSBASE; }

inline void write_thread_pointer(void* tp) { asm volatile("wrfsbase %0" : : "r"(tp) : "memory"); }

inline void write_thread_pointer_by_system_call(void* tp) {
  raw_syscall(SYS_arch_prctl, ARCH_SET_FS, tp);
}

}  // namespace loomkit
